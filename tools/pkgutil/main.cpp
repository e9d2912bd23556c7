// pkgutil: there are no package receipts here; forgetting one does nothing.
int main() { return 0; }

// lsregister: there is no Launch Services database here; registering or
// unregistering a bundle does nothing.
int main() { return 0; }

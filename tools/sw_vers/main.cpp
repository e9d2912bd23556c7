// sw_vers: the system version this platform answers as. Every release the
// system supports has the file events it needs, so it reads as the first one.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "-productVersion") == 0) {
    std::puts("14.0");
    return 0;
  }
  if (argc == 1) {
    std::puts("ProductName:\t\tmacOS\nProductVersion:\t\t14.0\nBuildVersion:\t\t23A344");
    return 0;
  }
  std::fprintf(stderr, "usage: sw_vers [-productName|-productVersion|-buildVersion]\n");
  return 1;
}

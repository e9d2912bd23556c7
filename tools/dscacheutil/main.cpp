// dscacheutil: there is no directory-service cache here; -flushcache does
// nothing and succeeds.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "-flushcache") == 0) return 0;
  fprintf(stderr, "usage: dscacheutil -flushcache\n");
  return 64;
}

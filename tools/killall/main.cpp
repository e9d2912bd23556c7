// killall, only as the system uses it: "-HUP mDNSResponder" asks the DNS
// responder to drop its cache. There is no such responder here, so it does
// nothing and succeeds. It never signals a process: any other use is refused.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "-HUP") == 0 && strcmp(argv[2], "mDNSResponder") == 0) return 0;
  fprintf(stderr, "No matching processes were found\n");
  return 1;
}

// tccutil: the one privacy switch this platform has is Full Disk Access, the
// event logger stand-in's flag file. Resetting it for a client removes the
// flag; nothing else is kept.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"

int main(int argc, char** argv) {
  if (argc < 3 || std::strcmp(argv[1], "reset") != 0) {
    std::fprintf(stderr, "Usage: tccutil reset SERVICE [BUNDLE_ID]\n");
    return 64;
  }
  const std::string service = argv[2];
  if (service != "SystemPolicyAllFiles" && service != "All") {
    std::printf("Successfully reset %s\n", service.c_str());
    return 0;
  }
  const std::string flag = qvl::platform::FullDiskAccessFlag();
  if (unlink(flag.c_str()) != 0 && errno != ENOENT) {
    std::fprintf(stderr, "tccutil: Failed to reset %s: %s\n", service.c_str(), std::strerror(errno));
    return 1;
  }
  if (argc > 3) std::printf("Successfully reset %s approval status for %s\n", service.c_str(), argv[3]);
  else std::printf("Successfully reset %s\n", service.c_str());
  return 0;
}

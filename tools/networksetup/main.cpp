// networksetup for this system: the network services are the links of the
// caller's network namespace, loopback left out, in the order of their index.
//
//   networksetup -listallnetworkservices
//   networksetup -setnetworkserviceenabled <name> on|off
//
// A service is disabled when its link is administratively down ("*" before
// its name in the listing); switching it sets the link up or down.
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Service {
  unsigned index;
  std::string name;
};

std::vector<Service> Links() {
  std::vector<Service> out;
  if (struct if_nameindex* all = if_nameindex()) {
    for (struct if_nameindex* p = all; p->if_index != 0; ++p)
      if (std::string(p->if_name) != "lo") out.push_back(Service{p->if_index, p->if_name});
    if_freenameindex(all);
  }
  return out;
}

// The link's flags through a datagram socket of this namespace.
bool Flags(int fd, const std::string& name, ifreq& r) {
  memset(&r, 0, sizeof r);
  if (name.size() >= IFNAMSIZ) return false;
  memcpy(r.ifr_name, name.data(), name.size());
  return ioctl(fd, SIOCGIFFLAGS, &r) == 0;
}

int List() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    perror("** Error");
    return 1;
  }
  printf("An asterisk (*) denotes that a network service is disabled.\n");
  for (const auto& l : Links()) {
    ifreq r;
    if (!Flags(fd, l.name, r)) continue;  // gone meanwhile
    printf("%s%s\n", (r.ifr_flags & IFF_UP) ? "" : "*", l.name.c_str());
  }
  close(fd);
  return 0;
}

int Switch(const std::string& name, bool on) {
  bool known = false;
  for (const auto& l : Links()) known = known || l.name == name;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq r;
  if (!known || fd < 0 || !Flags(fd, name, r)) {
    printf("%s is not a recognized network service.\n", name.c_str());
    if (fd >= 0) close(fd);
    return 1;
  }
  if (on) r.ifr_flags |= IFF_UP;
  else r.ifr_flags &= ~IFF_UP;
  const int rc = ioctl(fd, SIOCSIFFLAGS, &r);
  const int err = errno;
  close(fd);
  if (rc != 0) {
    printf("** Error: %s\n", strerror(err));
    return 1;
  }
  return 0;
}

int Usage() {
  fprintf(stderr,
          "Usage: networksetup -listallnetworkservices\n"
          "       networksetup -setnetworkserviceenabled <networkservice> <on off>\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "-listallnetworkservices") return List();
  if (args.size() == 3 && args[0] == "-setnetworkserviceenabled" && (args[2] == "on" || args[2] == "off"))
    return Switch(args[1], args[2] == "on");
  return Usage();
}

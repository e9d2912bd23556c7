// scutil --dns: the resolver file (QVL_RESOLV_CONF, default /etc/resolv.conf)
// printed in macOS's layout: one default resolver with its search domains and
// name servers, then the same servers as a scoped resolver of the loopback
// interface. QVL_SCUTIL_FIXTURE names a file whose text is printed between
// the two sections (more resolvers, such as a VPN's supplemental one).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string Env(const char* name, const char* def) {
  const char* v = getenv(name);
  return v && *v ? v : def;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) != "--dns") {
    fprintf(stderr, "usage: scutil --dns\n");
    return 64;
  }
  std::ifstream in(Env("QVL_RESOLV_CONF", "/etc/resolv.conf"));
  std::vector<std::string> servers, search;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    words >> key;
    if (key == "nameserver" && words >> value) servers.push_back(value);
    if (key == "search" || key == "domain") {
      search.clear();
      while (words >> value) search.push_back(value);
    }
  }
  std::string out = "DNS configuration\n\n";
  if (!servers.empty()) {
    out += "resolver #1\n";
    for (size_t i = 0; i < search.size(); ++i) out += "  search domain[" + std::to_string(i) + "] : " + search[i] + "\n";
    for (size_t i = 0; i < servers.size(); ++i) out += "  nameserver[" + std::to_string(i) + "] : " + servers[i] + "\n";
    out += "  flags    : Request A records, Request AAAA records\n  reach    : 0x00000002 (Reachable)\n\n";
  }
  if (const char* fixture = getenv("QVL_SCUTIL_FIXTURE"); fixture && *fixture) {
    std::ifstream f(fixture);
    std::stringstream ss;
    ss << f.rdbuf();
    out += ss.str();
  }
  out += "DNS configuration (for scoped queries)\n\n";
  if (!servers.empty()) {
    out += "resolver #1\n";
    for (size_t i = 0; i < servers.size(); ++i) out += "  nameserver[" + std::to_string(i) + "] : " + servers[i] + "\n";
    out += "  if_index : 1 (lo)\n  flags    : Scoped, Request A records, Request AAAA records\n"
           "  reach    : 0x00000002 (Reachable)\n";
  }
  fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

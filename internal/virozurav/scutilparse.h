// Reading `scutil --dns` output into resolvers. Free of the rest of the
// tree, so that the fuzzer builds it with clang alone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qvl::virozurav::detail {

struct macResolver {
  std::string domain;  // lower case, no dots at the ends; "" when none
  std::vector<std::string> servers;
  int port = 0;
  bool supplemental = false, scoped = false, mdns = false;
  bool ours() const;
};

// The resolvers in the order printed. A line over 64 KiB ends the parsing.
std::vector<macResolver> parseScutilDNS(std::string_view out);
std::vector<std::string> splitList(std::string_view s);

}  // namespace qvl::virozurav::detail

/*
 * Turns the text of scutil --dns into a list of resolvers, in one pass over its lines. Two pieces
 * of state carry from line to line: whether the section is scoped, and whether a resolver is open
 * to receive settings. Unknown keys and lines without a colon are passed over, so odd input yields
 * fewer details, not an error.
 */
#include "virozurav/scutilparse.h"

namespace qvl::virozurav::detail {

namespace {
std::string_view Trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

// One match is enough, even if other servers are listed beside it.
bool macResolver::ours() const {
  for (const auto& s : servers)
    if (s == "127.113.118.108") return true;
  return false;
}

// Empty input still gives one empty item, and "Supplemental, Request A records" gives two trimmed
// ones.
std::vector<std::string> splitList(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    const auto comma = s.find(',');
    out.emplace_back(Trim(s.substr(0, comma)));
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

std::vector<macResolver> parseScutilDNS(std::string_view out) {
  std::vector<macResolver> rs;
  bool scoped = false, current = false;
  while (!out.empty()) {
    const auto nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    // A line above 65536 bytes ends the reading; resolvers found so far are still returned.
    if (line.size() > 64 * 1024) break;
    line = Trim(line);
    if (line.starts_with("DNS configuration")) {
      // Closes the open resolver, so settings after a heading can't land on the last one of the
      // previous section.
      current = false;
      scoped = line.find("scoped") != std::string_view::npos || line.find("service-specific") != std::string_view::npos;
      continue;
    }
    if (line.starts_with("resolver #")) {
      rs.push_back({});
      rs.back().scoped = scoped;
      current = true;
      continue;
    }
    if (!current) continue;
    // Splitting at the first colon keeps the colons of an IPv6 address in the value.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = Trim(line.substr(0, colon)), value = Trim(line.substr(colon + 1));
    macResolver& r = rs.back();
    if (key == "domain") {
      // Corp.Test. becomes corp.test. A lone dot becomes empty, which later counts as having no
      // domain.
      std::string d(value);
      for (char& c : d)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      while (!d.empty() && d.front() == '.') d.erase(0, 1);
      while (!d.empty() && d.back() == '.') d.pop_back();
      r.domain = d;
    } else if (key.starts_with("nameserver[")) {
      r.servers.emplace_back(value);
    } else if (key == "port") {
      long v = 0;
      // Nine digits at most keeps the sum within a long. Text such as 70000 passes here, since the
      // port range is checked where addresses are built.
      bool ok = !value.empty() && value.size() <= 9;
      for (char c : value) {
        if (!ok || c < '0' || c > '9') {
          ok = false;
          break;
        }
        v = v * 10 + (c - '0');
      }
      r.port = ok ? static_cast<int>(v) : 0;
    } else if (key == "flags") {
      for (const auto& f : splitList(value))
        if (f == "Supplemental") r.supplemental = true;
    } else if (key == "options") {
      // Options are separated by blanks, not commas, and mdns must match as a whole word.
      size_t i = 0;
      while (i < value.size()) {
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
        size_t j = i;
        while (j < value.size() && value[j] != ' ' && value[j] != '\t') ++j;
        if (value.substr(i, j - i) == "mdns") r.mdns = true;
        i = j;
      }
    }
  }
  return rs;
}

}  // namespace qvl::virozurav::detail

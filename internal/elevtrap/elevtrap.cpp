/*
 * Finds where the program name ends in a command line by trying the closing quote, then ".exe",
 * then the first space.
 */
#include "elevtrap/elevtrap.h"

#include "base/text.h"

namespace qvl::elevtrap {

std::string Program(std::string_view command) {
  const std::string_view s = TrimSpace(command);
  if (s.empty()) return {};
  if (s.front() == '"') {
    const std::string_view rest = s.substr(1);
    const size_t close = rest.find('"');
    return std::string(close == std::string_view::npos ? rest : rest.substr(0, close));
  }
  // Only the search ignores case; the offset is applied to s, so "evil.EXE" comes back with its
  // own capitals.
  const std::string lower = ToLower(s);
  for (size_t at = lower.find(".exe"); at != std::string::npos; at = lower.find(".exe", at + 1)) {
    const size_t end = at + 4;
    if (end == lower.size() || lower[end] == ' ') return std::string(s.substr(0, end));
    break;  // only the first ".exe" counts
  }
  const size_t blank = s.find(' ');
  return std::string(blank == std::string_view::npos ? s : s.substr(0, blank));
}

}  // namespace qvl::elevtrap

// The raw-byte prefilter: the logger reports every open on the machine and
// almost no line concerns a watched path, so lines are searched for the bytes
// of the watched paths before any of them is parsed.
#include <string.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "eswatch/internal.h"

namespace qvl::eswatch::detail {

std::string JSONForm(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out += static_cast<char>(c);
    }
  }
  return out;
}

void AddForms(std::vector<std::string>& needles, std::string_view text) {
  if (text.empty()) return;
  std::string form = JSONForm(text);
  if (form.find('/') != std::string::npos) {
    std::string escaped;
    for (char c : form) {
      if (c == '/') escaped += '\\';
      escaped += c;
    }
    needles.push_back(std::move(form));
    needles.push_back(std::move(escaped));
    return;
  }
  needles.push_back(std::move(form));
}

Matcher::Matcher(std::vector<std::string> all) : needles(std::move(all)) {
  std::unordered_map<std::string_view, size_t> index;  // anchor -> its group
  std::vector<std::unordered_set<std::string_view>> seen;
  for (const std::string& n : needles) {
    if (n.empty()) continue;
    const std::string_view anchor(n.data(), std::min(n.size(), kAnchorMax));
    auto [it, fresh] = index.try_emplace(anchor, groups.size());
    if (fresh) {
      groups.push_back(Group{std::string(anchor), {}});
      seen.emplace_back();
    }
    const std::string_view rest = std::string_view(n).substr(anchor.size());
    if (seen[it->second].insert(rest).second) groups[it->second].rest.emplace_back(rest);
  }
}

bool Matcher::Match(std::string_view line) const {
  for (const Group& g : groups) {
    size_t from = 0;
    while (from < line.size()) {
      const void* hit = memmem(line.data() + from, line.size() - from, g.anchor.data(), g.anchor.size());
      if (!hit) break;
      const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - line.data());
      const std::string_view after = line.substr(at + g.anchor.size());
      for (const std::string& r : g.rest)
        if (after.starts_with(r)) return true;
      from = at + 1;
    }
  }
  return false;
}

bool IsExecLine(std::string_view line) {
  return line.find("\"event_type\":9,") != std::string_view::npos ||
         line.find("\"event_type\":9}") != std::string_view::npos;
}

}  // namespace qvl::eswatch::detail

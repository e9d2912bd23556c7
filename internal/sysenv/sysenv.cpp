/*
 * Works through the text in one left-to-right pass, dropping each handled stretch from the front
 * of `text`, so a substituted value goes straight to the output and is not scanned.
 */
#include "sysenv/sysenv.h"

#include "base/text.h"

namespace qvl::sysenv {

std::optional<std::string> Expand(std::string_view text, const std::map<std::string, std::string>& vars) {
  std::string out;
  for (;;) {
    size_t a = text.find('%');
    if (a == std::string_view::npos) {
      out += text;
      return out;
    }
    size_t b = text.find('%', a + 1);
    if (b == std::string_view::npos) {
      out += text;
      return out;
    }
    // "%%" gives an empty name, looked up like another.
    const std::string name(text.substr(a + 1, b - a - 1));
    const std::string* value = nullptr;
    if (auto it = vars.find(name); it != vars.end()) {
      value = &it->second;
    } else {
      // Among keys differing only in case, the first in map order wins.
      for (const auto& [k, v] : vars)
        if (EqualFold(k, name)) {
          value = &v;
          break;
        }
    }
    if (!value) return std::nullopt;
    out += text.substr(0, a);
    out += *value;
    text.remove_prefix(b + 1);
  }
}

}  // namespace qvl::sysenv

// Expanding %NAME% references from a table of variables.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qvl::sysenv {

// Every %NAME% replaced by its value (exact name first, then without regard
// to case); none when a reference names no variable. A lone "%" stays as it
// is; values are not expanded again.
std::optional<std::string> Expand(std::string_view text, const std::map<std::string, std::string>& vars);

}  // namespace qvl::sysenv

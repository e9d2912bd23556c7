// What only the package's own files and tests share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clientfix/clientfix.h"

namespace qvl::clientfix::detail {

// The text cut into statements the way the startup file's tiny grammar
// allows; none when it cannot be (an open string or comment, a brace, a
// backquote, an assignment to anything but module).
std::optional<std::vector<std::string>> statements(std::string_view text);
// A quoted path without its quotes and escapes; none for an escape other
// than \" \' \/ and \\.
std::optional<std::string> unquote(std::string_view quoted);
// The load is one of the known mod files.
bool bdAsar(std::string_view load, const std::vector<std::string>& mods);
// The web address is one of Discord's own (and no webhook).
bool discordOwn(std::string_view address);
// The folder holds an ordinary file of that name, letter case aside; the
// name found (the exact name preferred), or none.
std::optional<std::string> fileIn(const ReadDir& list, const std::string& dir, std::string_view name);
bool hasFile(const ReadDir& list, const std::string& dir, std::string_view name);

// The evidence copy of a reading: an existing folder with the same file and
// content, else a new one. Its path.
Result<std::string> keep(const Reading& r, const IO& io);

}  // namespace qvl::clientfix::detail

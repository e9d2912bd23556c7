// What the install package's own files and tests share.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace qvl::install::detail {

// The running program's absolute path.
Result<std::string> selfPath();
// The stand-in programs installed beside the system.
const std::vector<std::string>& standIns();
// The target of a symbolic link; nothing when the path is not one.
std::optional<std::string> readLink(const std::string& path);
// The names in a folder; nothing when it can't be read.
std::optional<std::vector<std::string>> listDir(const std::string& dir);
// The desktop app's install step.
Result<std::string> appStep();
// The desktop app's uninstall step.
Status removeApp();

}  // namespace qvl::install::detail

// What the install package's own files and tests share.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/state.h"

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
// The desktop app's uninstall step: closes the app, takes an own bundle away,
// the staging folder when empty, and the app's data in the person's home.
Status removeApp();
// Fine when nothing is at the bundle's path or it is this system's own app.
Status mineOrNone(const std::string& bundle);
// The staging folder in the support folder (root's, mode 0700).
Result<std::string> stagingDir();
// Signs the bundle ad hoc unless its program carries a real signature.
void signBundle(const std::string& bundle);
// Moves the bundle into the staging folder and deletes it there, or puts it
// back when it changed on the way.
Status takeAway(const std::string& bundle);
// Deletes the relative paths inside the home, never through a link.
Status removeAppData(const std::string& home, const std::vector<std::string>& rels);

// The planted decoys' IDs, those living inside a fake browser first (they go
// before the profile that holds them), each group in ID order.
std::vector<std::string> innerFirst(const config::State& s);

// Where systemd isn't the init system, a line in root's crontab (where cron
// is installed) or in /etc/rc.local runs `launchctl boot` at boot, so that
// the service comes back after a restart. Added once; says where ("" when
// systemd keeps the service). Links and files that aren't regular are
// refused.
Result<std::string> addBootStart();
// Takes away exactly the lines addBootStart added, and a file it made.
Status removeBootStart();
// The command those lines run.
std::string bootCommand();

}  // namespace qvl::install::detail

// The login check: a per-user launchd agent that warns the person at login
// and every hour when the background service isn't running. launchd runs it
// on its own, so it still speaks up when the system's own programs are gone.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace qvl::watchdog {

inline constexpr std::string_view kLabel = "com.brisvane.service.check";
inline constexpr std::string_view kPlist = "/Library/LaunchAgents/com.brisvane.service.check.plist";

// The macOS programs the check runs (see platform::Programs).
inline constexpr std::string_view kShell = "/bin/sh";
inline constexpr std::string_view kGrep = "/usr/bin/grep";
inline constexpr std::string_view kOsascript = "/usr/bin/osascript";
inline constexpr std::string_view kPs = "/bin/ps";

inline constexpr std::string_view kInstalled = "launchd checks QVL at login and every hour, and says if it isn't running";

// The agent's property list (under paths::Root).
std::string PlistPath();
// The shell script the agent runs, and the property list's full text.
std::string Script();
std::string PlistText();

// Installs the check unless it is present and current; true when it wrote
// it.
Result<bool> Ensure();
// Writes the check (when its text changed) and reloads it for the person at
// the screen; says what it does.
Result<std::string> Install();
// Unloads the check for everyone signed in and deletes it.
qvl::Status Remove();
// Whether it is installed, and a sentence saying so.
std::pair<bool, std::string> Status();

}  // namespace qvl::watchdog

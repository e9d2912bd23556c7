// The background service as a launchd daemon: its property list, the sealed
// app bundle it runs from (so that the Full Disk Access switch sticks to it),
// starting, stopping and removing it through launchctl, its status, the
// control signals it understands, the ready and watching files it writes,
// the person at the screen, and the Full Disk Access pane.
//
// Nothing is kept between calls: every function asks launchd and reads the
// files afresh.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qvl::svcctl {

// The daemon's label, also the bundle identifier and the ad-hoc signing
// identifier.
inline constexpr std::string_view kLabel = "com.brisvane.service";
inline constexpr std::string_view kDaemonPlist = "/Library/LaunchDaemons/com.brisvane.service.plist";
inline constexpr std::string_view kTarget = "system/com.brisvane.service";

// The macOS programs run here (see platform::Programs).
inline constexpr std::string_view kLaunchctl = "/bin/launchctl";
inline constexpr std::string_view kCodesign = "/usr/bin/codesign";
inline constexpr std::string_view kSudo = "/usr/bin/sudo";
inline constexpr std::string_view kOpen = "/usr/bin/open";

// The System Settings address of the Full Disk Access pane.
inline constexpr std::string_view kFullDiskAccessURL =
    "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_AllFiles";

// Where the daemon's files are (under paths::Root).
std::string DaemonPlist();
std::string Bundle();  // SupportDir + "/Brisvane.app"
std::string ReadyFile();
std::string WatchingFile();

// The daemon's status.
using State = std::string;
inline constexpr std::string_view kNotInstalled = "not installed";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kStarting = "starting";
inline constexpr std::string_view kStopped = "stopped";

// The control signals the service understands.
using Signal = int;
inline constexpr Signal kReload = 0;     // SIGHUP: reload settings, publish status, check health
inline constexpr Signal kCheck = 1;      // SIGUSR1: check health now
inline constexpr Signal kReconcile = 2;  // SIGUSR2: reconcile process holds with the state, publish

State Status();

// Writes the bundle's information list when the bundle doesn't verify,
// seals the bundle and writes the daemon property list for `program` (the
// installed executable), root-owned with mode 0644.
qvl::Status InstallOrUpdate(const std::string& program);

// The daemon property list's text for `program`.
std::string DaemonPlistText(const std::string& program);

// Makes sure the daemon runs and has reported itself ready (waiting up to
// 40 s).
qvl::Status Start();

// Unloads the daemon and waits (up to 30 s) for its process to end. Never
// fails once the unload went through or the job is gone.
qvl::Status Stop();

// Stop, then the daemon property list is removed.
qvl::Status Delete();

qvl::Status Send(Signal s);

// The running daemon has written its process ID into the watching file.
bool Watching();

// The program path registered in the daemon property list.
Result<std::string> Program();

// The person at the screen: the owner of the console device; nothing when
// it can't be examined.
std::optional<uint32_t> ConsoleUser();

// Opens the Full Disk Access pane in the session of the person at the
// screen.
qvl::Status OpenFullDiskAccess();

// ---- The service's side of the ready and watching files ----

// Removes both files (at start and at shutdown); a missing file is no error.
qvl::Status RemoveMarks();
// Writes this process's ID into the ready file (once the service is ready).
qvl::Status WriteReady();
// Writes this process's ID into the watching file (once the file watch has
// run for more than a second), and removes it when the watch stops.
qvl::Status WriteWatching();
qvl::Status RemoveWatching();

// ---- Shared with the login check ----

// Runs launchctl with the arguments. Its combined output, trimmed, goes to
// `out` whether or not it succeeds. Failures read "launchctl <args>: <first
// line of output>", or "launchctl <args>: <cause>" when there was none.
qvl::Status Launchctl(const std::vector<std::string>& args, std::string* out = nullptr);

// Text of a property list in the layout of Apple's tools: the standard
// header, one dict whose keys are indented by one tab and array items by
// two, the closing lines and a final newline.
class PlistText {
 public:
  // With `escape_quotes`, strings also write the double quote as an entity.
  explicit PlistText(bool escape_quotes = false) : quotes_(escape_quotes) {}
  PlistText& String(std::string_view key, std::string_view value);
  PlistText& Strings(std::string_view key, const std::vector<std::string>& values);
  PlistText& Bool(std::string_view key, bool value);
  PlistText& Integer(std::string_view key, long long value);
  std::string Text() const;

 private:
  bool quotes_;
  std::string body_;
  std::string escaped(std::string_view s) const;
};

// Gives the file to user 0 and group 0, retrying while interrupted; any
// other failure is passed over.
void GiveToRoot(const std::string& path);

}  // namespace qvl::svcctl

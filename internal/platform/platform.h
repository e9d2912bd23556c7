// What this platform is: the error of features that don't exist here yet,
// the constants decided once for the whole system, and the table of external
// programs the system runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qvl::platform {

// Recognised by identity through wrapping, never by its text.
inline const Error ErrNotSupported = Error::Sentinel("not supported on macOS yet");

// "<feature> is not supported on macOS yet", answering as ErrNotSupported.
Error Unsupported(std::string_view feature);

// A person is an account in the login range of /etc/login.defs (UID_MIN to
// UID_MAX, 1000 to 60000 when absent), never the nobody account 65534.
struct UIDRange {
  uint32_t min = 1000, max = 60000;
};
UIDRange ParseLoginDefs(std::string_view text);
UIDRange PersonUIDs();  // read once per process
bool IsPerson(uint32_t uid);

// Terminal devices.
inline constexpr std::string_view kTerminalPrefixes[] = {"/dev/tty", "/dev/pts/"};
bool IsTerminal(std::string_view path);

// The console device: its owner is the person at the screen.
inline std::function<std::string()> ConsoleDevice = [] { return std::string("/dev/console"); };

// macOS extended attribute N is user.N here.
inline constexpr std::string_view kXattrPrefix = "user.";
std::string Xattr(std::string_view mac_name);

// The loopback interface (lo0 on macOS).
inline constexpr std::string_view kLoopback = "lo";

// Device folders that reads of untrusted paths refuse: /dev, and here also
// /proc and /sys. True for the folder itself and anything under it.
bool IsDevicePath(std::string_view path);

// Where the stand-in programs built from tools/ are installed ("cmake
// --install" with the default prefix /usr/local), apart from every Debian
// tool.
inline constexpr std::string_view kStandInDir = "/usr/local/libexec/qvl";
inline std::string StandIn(std::string_view name) { return std::string(kStandInDir) + "/" + std::string(name); }

// Full Disk Access, which macOS grants in its privacy settings, is here the
// flag file "full-disk-access" in the event logger stand-in's state folder:
// $QVL_ESLOGGER_DIR when set and not empty, else /var/lib/qvl/eslogger. The
// logger refuses to run without it; the service asks whether it is there.
inline constexpr std::string_view kEsloggerDirVar = "QVL_ESLOGGER_DIR";
inline constexpr std::string_view kEsloggerDir = "/var/lib/qvl/eslogger";
std::string FullDiskAccessFlag();

// The event logger stand-in learns which files the watch cares about from a
// hint file beside the flag ("watched-paths", 0600, root's): fanotify names
// only a link's new name, and the logger keeps an index of these files to
// name the source of a link to any of them. The text is a header line, then
// each path ended by a zero byte (paths may hold line feeds).
std::string WatchHintFile();
inline constexpr std::string_view kWatchHintHeader = "qvl watched paths 1\n";
std::string MakeWatchHint(const std::vector<std::string>& paths);
// The paths; nothing when the text is not a whole hint.
std::optional<std::vector<std::string>> ParseWatchHint(std::string_view text);

// The external programs, by their macOS path; the value is the program run
// here (a stand-in from tools/ or the Debian tool). A hook: tests point it at
// the stand-ins in the build folder.
inline std::map<std::string, std::string, std::less<>> Programs = {
    {"/usr/bin/codesign", StandIn("codesign")},
    {"/usr/sbin/lsof", "/usr/bin/lsof"},
    {"/bin/launchctl", StandIn("launchctl")},
    {"/usr/sbin/dseditgroup", StandIn("dseditgroup")},
    {"/usr/bin/log", StandIn("log")},
    {"/usr/bin/eslogger", StandIn("eslogger")},
    {"/usr/bin/osascript", StandIn("osascript")},
    {"/usr/bin/open", StandIn("open")},
    {"/usr/bin/tmutil", StandIn("tmutil")},
    {"/sbin/mount_apfs", StandIn("mount_apfs")},
    {"/sbin/umount", "/usr/bin/umount"},
    {"/usr/sbin/scutil", StandIn("scutil")},
    {"/usr/bin/dscacheutil", StandIn("dscacheutil")},
    {"/usr/bin/killall", StandIn("killall")},
    {"/sbin/pfctl", StandIn("pfctl")},
    {"/usr/sbin/networksetup", StandIn("networksetup")},
    {"/usr/bin/sw_vers", StandIn("sw_vers")},
    {"/usr/bin/tccutil", StandIn("tccutil")},
    {"/usr/sbin/pkgutil", StandIn("pkgutil")},
    // No macOS counterpart: launchctl's jobs become systemd units where
    // systemd is the init system.
    {"/usr/bin/systemctl", "/usr/bin/systemctl"},
    {"/System/Library/Frameworks/CoreServices.framework/Frameworks/LaunchServices.framework/Support/lsregister",
     StandIn("lsregister")},
};

// systemd is the init system when this folder exists: it then starts the
// launchd stand-in's jobs at boot as units of its own.
inline constexpr std::string_view kSystemdMarker = "/run/systemd/system";

// Where programs stage what they collect. macOS's /private/tmp and
// /private/var/tmp are /tmp and /var/tmp here; the per-user temporary
// folders (a pattern) do not exist here and match nothing.
inline constexpr std::string_view kSharedTemp = "/tmp";
inline constexpr std::string_view kSharedVarTemp = "/var/tmp";
inline constexpr std::string_view kSharedUsers = "/Users/Shared";
inline constexpr std::string_view kUserTempPattern = "/private/var/folders/*/*/T";
// The folders whose programs start at every sign-in, as written on macOS.
inline constexpr std::string_view kLaunchAgents = "/Library/LaunchAgents";
inline constexpr std::string_view kLaunchDaemons = "/Library/LaunchDaemons";

// The program to run for a macOS path: its entry in Programs, else the path
// itself.
std::string Program(std::string_view mac_path);

// A path field of /proc/self/mountinfo with its octal escapes decoded (a
// blank is "\040").
std::string UnescapeMountPath(std::string_view field);

// One line of /proc/self/mountinfo.
struct MountEntry {
  unsigned major = 0, minor = 0;
  std::string root;   // the folder of the filesystem mounted here
  std::string point;  // where, octal escapes decoded
  std::string fstype;
  std::string super_options;  // the filesystem's own options ("rw,freezer")
  bool read_only = false;     // this mount is read-only
  // One of the comma-separated super options is `name`.
  bool HasSuperOption(std::string_view name) const;
};
// The lines of a mount table; malformed lines are passed over.
std::vector<MountEntry> ParseMountinfo(std::string_view text);
// This process's mount table (/proc/self/mountinfo); the one reader of it.
Result<std::vector<MountEntry>> MountTable();

}  // namespace qvl::platform

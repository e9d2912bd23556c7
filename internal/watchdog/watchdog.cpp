/*
 * Installs a launchd agent that warns the person at the screen when the background service isn't
 * running. Script writes the shell check, PlistText wraps it into the agent's plist, and Install
 * puts that file in place and reloads the agent for the console user. Ensure calls Install only
 * when the text on disk differs from what PlistText gives now. Remove unloads the agent for
 * signed-in accounts before deleting the file. The plist is the only state kept between calls.
 */
#include "watchdog/watchdog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/hooks.h"
#include "base/text.h"
#include "paths/paths.h"
#include "platform/platform.h"
#include "svcctl/svcctl.h"

namespace qvl::watchdog {

namespace {

// Accounts below this are the system's own.
constexpr uint32_t kFirstPerson = 500;

// In single quotes, each single quote inside written as '\''.
std::string singleQuoted(std::string_view s) {
  // Nothing can be escaped inside single quotes, so each one closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// A program's path as a shell word: as it is when nothing in it means
// anything to the shell.
std::string program(std::string_view mac_path) {
  const std::string p = platform::Program(mac_path);
  // An empty path isn't plain either: unquoted it would vanish from the command line, quoted it
  // stays a word.
  const bool plain = !p.empty() && std::all_of(p.begin(), p.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '_' || c == '-' || c == '+';
  });
  return plain ? p : singleQuoted(p);
}

// Names the agent inside one person's login session, for example gui/501/ followed by the label.
std::string guiTarget(uint32_t uid) { return fmt::format("gui/{}/{}", uid, kLabel); }

// Writes the text beside the file, gives it to root and moves it over the
// file.
qvl::Status replace(const std::string& path, const std::string& text) {
  if (auto st = MkdirAll(std::string(DirName(path)), 0755); !st) return st;
  // The temporary file sits in the same folder, so the rename stays on one file system and readers
  // see either the old text or the whole new one.
  const std::string tmp = path + ".new";
  // O_TRUNC reuses a leftover from an interrupted run; O_NOFOLLOW refuses a symbolic link at this
  // name instead of writing through it.
  File f(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644), tmp);
  if (!f.IsOpen()) return Fail(Error::Path("open", tmp, errno));
  // The error code comes in as an argument because unlink may change errno.
  auto fail = [&](const char* op, int code) {
    unlink(tmp.c_str());
    return Fail(Error::Path(op, tmp, code));
  };
  // write may take only part of the text, so the loop goes on with the rest; a write of 0 bytes is
  // reported as EIO rather than tried forever.
  for (std::string_view rest = text; !rest.empty();) {
    const ssize_t n = write(f.Fd(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write", n < 0 ? errno : EIO);
    rest.remove_prefix(static_cast<size_t>(n));
  }
  f.Close();
  svcctl::GiveToRoot(tmp);
  // The mode given to open is cut by the umask and ignored for a file that already exists, so it
  // is set here, before the rename makes the file visible.
  if (chmod(tmp.c_str(), 0644) != 0) return fail("chmod", errno);
  if (rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  return Ok();
}

}  // namespace

std::string PlistPath() { return paths::Root() + std::string(kPlist); }

// Builds the check as one shell text. Its problem function prints a reason, or nothing when all is
// well, and the rest of the script goes by whether that output is empty.
std::string Script() {
  const std::string launchctl = program(svcctl::kLaunchctl);
  std::string s;
  s += "# The \"QVL isn't running\" check.\n";
  s += "# launchd runs it as the person at login and every hour, by itself, so that it\n";
  s += "# still speaks up when QVL's own programs are gone.\n";
  s += "# It only reads the service's state and shows a message; it changes nothing.\n";
  s += "prog=" + singleQuoted(paths::InstalledService()) + "\n";
  s += "problem() {\n";
  s += "\tif [ ! -f \"$prog\" ] || [ ! -x \"$prog\" ]; then\n";
  s += "\t\tprintf '%s\\n' \"can't run: its program is gone ($prog). Another antivirus may have removed it\"\n";
  s += "\t\treturn\n";
  s += "\tfi\n";
  // The pipeline's result is grep's, so a launchctl that fails or doesn't know the service also
  // counts as "isn't running".
  s += fmt::format("\t{} print {} 2>/dev/null | {} -q \"state = running\" || printf '%s\\n' \"isn't running\"\n",
                   launchctl, svcctl::kTarget, program(kGrep));
  s += "}\n";
  s += "p=$(problem)\n";
  s += "if [ -n \"$p\" ]; then\n";
  // Only the second look counts: a service that is back within 90 seconds, say after a restart,
  // raises no alert.
  s += "\tsleep 90\n";
  s += "\tp=$(problem)\n";
  s += "fi\n";
  s += "[ -z \"$p\" ] && exit 0\n";
  // With the agent's own plist gone, the check has been removed and stays silent.
  s += "[ -e " + singleQuoted(PlistPath()) + " ] || exit 0\n";
  // This text stands in double quotes in the shell, so $p is filled in and apostrophes are
  // harmless; a double quote, backtick or further dollar sign added here would be read by the
  // shell.
  s += "msg=\"Its background service (Brisvane) $p. If you didn't do this on purpose, install QVL again: it repairs "
       "QVL and keeps your settings. If you can't, ask whoever looks after this computer.\"\n";
  s += "printf '%s\\n' \"Quorvel isn't protecting this Mac. $msg\" >&2\n";
  // Title and message reach AppleScript as arguments, so quotes in a path can't break the script's
  // own syntax.
  s += program(kOsascript) +
       " -e 'on run argv' -e 'display alert (item 1 of argv) message (item 2 of argv) as critical' -e 'end run' "
       "\"Quorvel isn't protecting this Mac.\" \"$msg\"\n";
  s += "exit 0\n";
  return s;
}

// The whole script travels inside the plist as the argument of -c, so there is no separate script
// file to lose. Aqua limits the agent to graphical logins, where an alert can be shown.
std::string PlistText() {
  return svcctl::PlistText(true)
      .String("Label", kLabel)
      .Strings("ProgramArguments", {platform::Program(kShell), "-c", Script()})
      .String("LimitLoadToSessionType", "Aqua")
      .Bool("RunAtLoad", true)
      .Integer("StartInterval", 3600)
      .String("ProcessType", "Background")
      .Text();
}

Result<std::string> Install() {
  const std::string path = PlistPath();
  const std::string text = PlistText();
  auto current = ReadFile(path);
  // A missing or unreadable file takes the other branch and is written anew; an identical one only
  // gets its mode restored.
  if (current && *current == text) {
    if (chmod(path.c_str(), 0644) != 0) return Fail(Error::Path("chmod", path, errno));
  } else if (auto st = replace(path, text); !st) {
    return Fail(st.error());
  }
  // The old copy must go first, since launchd won't load a label that is already loaded. With
  // nobody or root at the console, only the file is put in place.
  if (auto uid = svcctl::ConsoleUser(); uid && *uid != 0) {
    // Reloaded so that the person's launchd runs the new text; neither
    // outcome matters (it may not have been loaded).
    (void)svcctl::Launchctl({"bootout", guiTarget(*uid)});
    (void)svcctl::Launchctl({"bootstrap", fmt::format("gui/{}", *uid), path});
  }
  return std::string(kInstalled);
}

// Gives true when the agent was installed again, false when the text already matched. PlistText
// holds the program's path, so a changed path also leads to a new install.
Result<bool> Ensure() {
  auto current = ReadFile(PlistPath());
  if (current && *current == PlistText()) return false;
  auto r = Install();
  if (!r) return Fail(r.error());
  return true;
}

// If ps fails, no session is unloaded but the file is still deleted. The return type is spelled
// qvl::Status because Status is a function in this namespace.
qvl::Status Remove() {
  // Everyone signed in: the accounts that run something.
  std::vector<uint32_t> uids;
  auto ps = Run(Command{.argv = {platform::Program(kPs), "-axo", "uid="}});
  if (ps && ps->Success()) {
    for (const std::string& field : Split(ps->out, "\n")) {
      const std::string_view f = TrimSpace(field);
      uint32_t uid = 0;
      auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), uid);
      // ps prints one line per process, padded with spaces. "  501" is taken as 501, while "0", an
      // empty line or a number with anything after it is skipped.
      if (f.empty() || ec != std::errc() || p != f.data() + f.size() || uid < kFirstPerson) continue;
      if (std::find(uids.begin(), uids.end(), uid) == uids.end()) uids.push_back(uid);
    }
  }
  // Results are ignored, as an account may have no such agent loaded.
  for (uint32_t uid : uids) (void)svcctl::Launchctl({"bootout", guiTarget(uid)});
  const std::string path = PlistPath();
  // A file that is already gone counts as removed, so Remove can be repeated.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(Error::Path("remove", path, errno));
  return Ok();
}

// Goes by the presence of the plist alone and doesn't ask launchd whether the agent is loaded.
std::pair<bool, std::string> Status() {
  const std::string path = PlistPath();
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) return {true, fmt::format("launchd checks QVL at login and every hour ({})", kLabel)};
  return {false, fmt::format("its launchd agent is missing ({})", path)};
}

}  // namespace qvl::watchdog

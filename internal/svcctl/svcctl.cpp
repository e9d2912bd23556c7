/*
 * Writes what launchd needs to run the service, seals the app bundle with codesign, and drives the
 * job through launchctl. InstallOrUpdate has to come before Start, because Start bootstraps the
 * property list that InstallOrUpdate wrote. Status, Start, Stop, Send and Watching all learn about
 * the job from jobFacts, which parses the text of "launchctl print". The service proves itself by
 * writing its process ID into the ready and watching files, and a file counts when that number
 * equals the process ID launchd reports, so a file left by an earlier run is ignored.
 */
#include "svcctl/svcctl.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

#include <fmt/format.h>

#include "base/files.h"
#include "base/hooks.h"
#include "base/text.h"
#include "paths/paths.h"
#include "platform/platform.h"
#include "provenance/provenance.h"

namespace qvl::svcctl {

// The constant begins with a slash, so it is appended to the root without a separator.
std::string DaemonPlist() { return paths::Root() + std::string(kDaemonPlist); }
std::string Bundle() { return paths::SupportDir() + "/Brisvane.app"; }
std::string ReadyFile() { return JoinPath(paths::DataDir(), "ready"); }
std::string WatchingFile() { return JoinPath(paths::DataDir(), "watching"); }

namespace {

// The error of a program that ran and failed.
Error exitError(const Output& out) {
  // A signal takes precedence over the exit code, and its name is put in lower case to fit the
  // middle of a message.
  if (out.signal) return Error::New(fmt::format("signal: {}", ToLower(strsignal(out.signal))));
  return Error::New(fmt::format("exit status {}", out.exit_code));
}

constexpr auto kStartWait = std::chrono::seconds(40);
// Measured against the time left, not the time gone: 40 s - 30 s means a given-up state is
// believed once more than 10 s have passed. With 200 ms polls, 10.0 s leaves exactly 30 s and is
// still too early, so the first report comes at 10.2 s.
constexpr auto kStartGrace = std::chrono::seconds(30);  // no failure while more than this is left
constexpr auto kPoll = std::chrono::milliseconds(200);
// 150 polls of 200 ms make 30 s, which is longer than the 25 s ExitTimeOut in the daemon's
// property list.
constexpr int kStopPolls = 150;

std::string combined(const Output& o) { return std::string(TrimSpace(o.out + o.err)); }

// What launchd says of the daemon.
struct Facts {
  bool loaded = false;
  std::string state;  // empty when it says none
  long long pid = 0;  // 0 when it says none
};

// A failing "launchctl print" gives the default Facts, so callers see an unloaded job with no
// state and no process ID.
Facts jobFacts() {
  std::string out;
  if (!Launchctl({"print", std::string(kTarget)}, &out)) return {};
  Facts f;
  f.loaded = true;
  bool have_state = false, have_pid = false;
  for (std::string_view line : Split(out, "\n")) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The prefix holds exactly one tab, so deeper lines such as "\t\tstate = running" belong to
    // nested blocks and don't match. The first match wins. The prefix is 9 characters long, so a
    // line with nothing after it leaves the state unset.
    if (!have_state && line.starts_with("\tstate = ") && line.size() > 9) {
      f.state = std::string(line.substr(9));
      have_state = true;
    } else if (!have_pid && line.starts_with("\tpid = ")) {
      const std::string_view digits = line.substr(7);
      long long pid = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
      // The whole rest of the line must be a number without a minus sign. A line such as "\tpid =
      // x" is passed over and leaves a later pid line free to match.
      if (!digits.empty() && digits.front() != '-' && ec == std::errc() && p == digits.data() + digits.size()) {
        f.pid = pid;
        have_pid = true;
      }
    }
  }
  return f;
}

// The file holds exactly this process ID, white space aside.
bool holdsPID(const std::string& path, long long pid) {
  auto text = ReadFile(path);
  return text && pid > 0 && TrimSpace(*text) == std::to_string(pid);
}

// False also when codesign couldn't be run at all, so callers then treat the bundle as unsealed.
bool bundleVerifies() {
  auto r = Run(Command{.argv = {platform::Program(kCodesign), "--verify", "--strict", Bundle()}});
  return r && r->Success();
}

// Keeps the bundle sealed so that the Full Disk Access switch stays with it;
// a bundle that carries a real signature is never re-signed ad hoc.
qvl::Status seal() {
  if (bundleVerifies()) return Ok();
  const std::string b = Bundle();
  // The bundle as a whole has already failed to verify here, so the question is put to the
  // installed executable alone: if its signature is valid, the mismatch is reported and the bundle
  // is left untouched.
  if (provenance::Verify(paths::InstalledService()).Valid)
    return Fail(Error::Refusal(fmt::format("the signature of {} doesn't match its files", b)));
  auto r = Run(Command{.argv = {platform::Program(kCodesign), "--force", "--sign", "-", "--identifier",
                                std::string(kLabel), b}});
  if (!r) return Fail(fmt::format("sign {}: {} ()", b, r.error().Text()));
  if (!r->Success()) return Fail(fmt::format("sign {}: {} ({})", b, exitError(*r).Text(), combined(*r)));
  return Ok();
}

qvl::Status chmodPublic(const std::string& path) {
  // chmod ignores the umask, so the mode is 0644 even in the daemon, which runs with umask 077.
  if (chmod(path.c_str(), 0644) != 0) return Fail(Error::Path("chmod", path, errno));
  return Ok();
}

// Written whole through a temporary file, then opened to everyone's reading.
qvl::Status writePublic(const std::string& path, std::string_view text) {
  if (auto st = WriteFileAtomic(path, text); !st) return st;
  return chmodPublic(path);
}

}  // namespace

// The arguments become the daemon's command line, with the program first; Program() relies on that
// position when it reads the path back. The umask is octal 077 and appears in the file as decimal
// 63.
std::string DaemonPlistText(const std::string& program) {
  return PlistText()
      .String("Label", kLabel)
      .Strings("ProgramArguments", {program, "service", "run"})
      .Strings("AssociatedBundleIdentifiers", {std::string(kLabel)})
      .Bool("RunAtLoad", true)
      .Bool("KeepAlive", true)
      .Integer("ThrottleInterval", 2)
      .Integer("ExitTimeOut", 25)
      .Integer("Umask", 077)  // the service's files are private unless it says otherwise
      .String("ProcessType", "Standard")
      .Text();
}

namespace {

std::string infoPlist() {
  return PlistText()
      .String("CFBundleIdentifier", kLabel)
      .String("CFBundleName", "Brisvane")
      .String("CFBundleDisplayName", "Brisvane")
      .String("CFBundleExecutable", "brisvc")
      .String("CFBundlePackageType", "APPL")
      .String("CFBundleInfoDictionaryVersion", "6.0")
      .String("LSMinimumSystemVersion", "14.0")
      .Bool("LSBackgroundOnly", true)
      .Bool("LSUIElement", true)
      .Text();
}

// The number is what Start and Watching compare with launchd's, so this must run in the process
// that launchd started itself, not in a child of it.
qvl::Status writePID(const std::string& path) { return writePublic(path, std::to_string(getpid())); }

// A file that is already gone counts as removed, which lets Delete and the mark removals be
// repeated.
qvl::Status removeFile(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(Error::Path("remove", path, errno));
  return Ok();
}

// One account's login name by user ID.
Result<std::string> accountName(uint32_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc;
  // The buffer doubles from 16 KiB while the entry doesn't fit, and the last try is made with 1
  // MiB.
  while ((rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  // pw_name points into buf, so the name is copied before the buffer goes away.
  if (found) return std::string(pw.pw_name);
  // ENOENT and ESRCH are ways of saying that there is no such account, so they fall through to the
  // "unknown userid" message.
  if (rc != 0 && rc != ENOENT && rc != ESRCH)
    return Fail(Wrap(Error::Errno(rc), fmt::format("user: lookup userid {}", uid)));
  return Fail(fmt::format("user: unknown userid {}", uid));
}

}  // namespace

qvl::Status Launchctl(const std::vector<std::string>& args, std::string* out) {
  Command cmd{.argv = {platform::Program(kLaunchctl)}};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  auto r = Run(cmd);
  const std::string text = r ? combined(*r) : std::string();
  // Set before success is judged, so the caller has the text on failure too; it is empty when
  // launchctl couldn't be run.
  if (out) *out = text;
  if (r && r->Success()) return Ok();
  const std::string what = fmt::format("launchctl {}", JoinStrings(args, " "));
  if (!text.empty()) return Fail(fmt::format("{}: {}", what, text.substr(0, text.find('\n'))));
  const Error cause = r ? exitError(*r) : r.error();
  // The cause stays wrapped inside, so a caller can still test for its kind, such as a missing
  // launchctl.
  return Fail(Error::Wrapping(fmt::format("{}: {}", what, cause.Text()), cause));
}

// The property list decides first: without it the answer is "not installed", whatever launchd
// says. After that, "running" needs both the state and a process ID, so a job that says running
// without a pid is reported as stopped.
State Status() {
  struct stat st {};
  if (stat(DaemonPlist().c_str(), &st) != 0 && errno == ENOENT) return State(kNotInstalled);
  const Facts f = jobFacts();
  if (f.loaded && f.state == kRunning && f.pid > 0) return State(kRunning);
  if (f.loaded && (f.state == "spawn scheduled" || f.state == "spawning")) return State(kStarting);
  return State(kStopped);
}

qvl::Status InstallOrUpdate(const std::string& program) {
  // The information list is part of what the seal covers, so it is written before sealing, and not
  // at all when the bundle already verifies, since a change would break that seal. For
  // ".../Contents/MacOS/brisvc" the two DirName steps give ".../Contents".
  if (!bundleVerifies()) {
    const std::string contents(DirName(DirName(program)));
    if (auto st = writePublic(JoinPath(contents, "Info.plist"), infoPlist()); !st) return st;
  }
  // Sealing precedes the daemon's property list, so a refused or failed seal leaves that file as
  // it was.
  if (auto st = seal(); !st) return st;
  const std::string path = DaemonPlist();
  if (auto st = writePublic(path, DaemonPlistText(program)); !st) return st;
  GiveToRoot(path);
  return chmodPublic(path);
}

qvl::Status Start() {
  // A running job is accepted at once, without a look at the ready file.
  if (Status() == kRunning) return Ok();
  if (auto st = seal(); !st) return st;
  // launchd refuses to bootstrap a job it has already loaded, so a loaded one is kickstarted
  // instead.
  if (jobFacts().loaded) {
    if (auto st = Launchctl({"kickstart", std::string(kTarget)}); !st) return st;
  } else if (auto st = Launchctl({"bootstrap", "system", DaemonPlist()}); !st) {
    return Fail(Error::Wrapping(fmt::format("{} (see {})", st.error().Text(), paths::LogFile()), st.error()));
  }
  const Time deadline = Now().Add(kStartWait);
  for (;;) {
    // Asked again on each round, because KeepAlive can replace the process and the ready file must
    // match the current one.
    const Facts f = jobFacts();
    if (f.pid > 0 && holdsPID(ReadyFile(), f.pid)) return Ok();
    const auto left = deadline.Sub(Now());
    // launchd gave up on it: no process, and a state other than on its way
    // up; only believed once the first seconds have passed.
    if (f.pid <= 0 && !f.state.empty() && f.state != "spawn scheduled" && f.state != "spawning" &&
        f.state != kRunning && left < kStartGrace)
      return Fail(fmt::format("the service didn't start (launchd says {}; see {})", Quote(f.state),
                              paths::LogFile()));
    // Checked after the look at launchd, so a service that gets ready during the last sleep is
    // still noticed.
    if (left.count() <= 0) break;
    Sleep(kPoll);
  }
  // When time is up, a job that runs but hasn't reported itself ready is accepted.
  if (Status() != kRunning) return Fail(fmt::format("the service didn't start in time (see {})", paths::LogFile()));
  return Ok();
}

qvl::Status Stop() {
  // The process ID has to be read before bootout, since launchd no longer lists the job
  // afterwards.
  const Facts f = jobFacts();
  if (!f.loaded) return Ok();
  // A bootout error counts only if the job is still loaded; it may have gone away by itself in
  // between.
  if (auto st = Launchctl({"bootout", std::string(kTarget)}); !st && jobFacts().loaded) return st;
  // kill takes 0 and negative numbers for process groups, and a number above INT_MAX wouldn't fit
  // pid_t, so neither may reach the loop below.
  if (f.pid <= 0 || f.pid > INT_MAX) return Ok();
  // Signal 0 sends nothing and just tests whether the process can be signalled; the wait ends with
  // the first failure.
  for (int i = 0; i < kStopPolls && kill(static_cast<pid_t>(f.pid), 0) == 0; ++i) Sleep(kPoll);
  return Ok();
}

// When stopping fails the property list stays, so Status doesn't call a daemon that is still
// loaded "not installed".
qvl::Status Delete() {
  if (auto st = Stop(); !st) return st;
  return removeFile(DaemonPlist());
}

qvl::Status Send(Signal s) {
  // Indexed by the Signal value, so the order must follow kReload, kCheck and kReconcile, and the
  // range check must come before the lookup.
  static constexpr int kNative[] = {SIGHUP, SIGUSR1, SIGUSR2};
  if (s < 0 || s > 2) return Fail(fmt::format("unknown signal {}", s));
  const Facts f = jobFacts();
  // Besides 0 for "no process", this rules out process 1, which is launchd itself.
  if (f.pid <= 1 || f.pid > INT_MAX) return Fail("the service isn't running");
  if (kill(static_cast<pid_t>(f.pid), kNative[s]) != 0) return Fail(Error::Errno(errno));
  return Ok();
}

bool Watching() {
  auto text = ReadFile(WatchingFile());
  // launchd is asked only when there is a file to compare with.
  if (!text) return false;
  const long long pid = jobFacts().pid;
  return pid > 0 && TrimSpace(*text) == std::to_string(pid);
}

// Scans the text for the shape that DaemonPlistText writes instead of parsing XML. Anything but
// blanks between the key, the array and its first string is reported as missing, while an empty
// first string is a valid result.
Result<std::string> Program() {
  const std::string path = DaemonPlist();
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  const std::string_view t = *text;
  constexpr std::string_view kKey = "<key>ProgramArguments</key>";
  auto missing = [&] { return Fail(fmt::format("{} has no ProgramArguments", path)); };
  size_t i = t.find(kKey);
  if (i == std::string_view::npos) return missing();
  i += kKey.size();
  // The next element, with blanks allowed before it.
  auto element = [&](std::string_view tag) {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
    if (!t.substr(i).starts_with(tag)) return false;
    i += tag.size();
    return true;
  };
  if (!element("<array>") || !element("<string>")) return missing();
  const size_t end = t.find("</string>", i);
  if (end == std::string_view::npos) return missing();
  // One pass, so that "&amp;lt;" comes back as "&lt;".
  std::string out;
  for (std::string_view s = t.substr(i, end - i); !s.empty();) {
    bool done = false;
    // For "&amp;lt;" the third entity matches and gives "&"; what remains, "lt;", matches none and
    // is copied, which makes "&lt;". Other entities are copied as they stand.
    for (auto [entity, c] : {std::pair{"&lt;", '<'}, std::pair{"&gt;", '>'}, std::pair{"&amp;", '&'}})
      if (s.starts_with(entity)) {
        out += c;
        s.remove_prefix(std::string_view(entity).size());
        done = true;
        break;
      }
    if (!done) {
      out += s.front();
      s.remove_prefix(1);
    }
  }
  return out;
}

std::optional<uint32_t> ConsoleUser() {
  struct stat st {};
  if (stat(platform::ConsoleDevice().c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint32_t>(st.st_uid);
}

qvl::Status OpenFullDiskAccess() {
  const auto uid = ConsoleUser();
  // Root owns the console while nobody is logged in, so user 0 counts as nobody.
  if (!uid || *uid == 0) return Fail("nobody is logged in at the screen");
  auto name = accountName(*uid);
  if (!name) return Fail(name.error());
  // asuser enters the person's launchd session but keeps the caller's user ID; sudo -u then
  // switches to the account, so that open runs as that person.
  return Launchctl({"asuser", std::to_string(*uid), platform::Program(kSudo), "-u", *name, platform::Program(kOpen),
                    std::string(kFullDiskAccessURL)});
}

// Both removals are tried even if the first fails. A single error is returned as it is, two are
// joined.
qvl::Status RemoveMarks() {
  std::vector<Error> errs;
  for (const std::string& p : {ReadyFile(), WatchingFile()})
    if (auto st = removeFile(p); !st) errs.push_back(st.error());
  if (errs.empty()) return Ok();
  return Fail(errs.size() == 1 ? errs.front() : Error::Join(errs));
}

qvl::Status WriteReady() { return writePID(ReadyFile()); }
qvl::Status WriteWatching() { return writePID(WatchingFile()); }
qvl::Status RemoveWatching() { return removeFile(WatchingFile()); }

void GiveToRoot(const std::string& path) {
  // lchown acts on a symbolic link itself, not on the file it points to.
  while (lchown(path.c_str(), 0, 0) != 0 && errno == EINTR) {
  }
}

// ---- Property list text ----

std::string PlistText::escaped(std::string_view s) const {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        // Inside an element's text a plain double quote is valid XML, so the entity is a matter of
        // layout, chosen in the constructor.
        out += quotes_ ? "&quot;" : "\"";
        break;
      default: out += c;
    }
  }
  return out;
}

PlistText& PlistText::String(std::string_view key, std::string_view value) {
  // Just the value is escaped; the key goes in as given and must not contain XML's special
  // characters.
  body_ += fmt::format("\t<key>{}</key>\n\t<string>{}</string>\n", key, escaped(value));
  return *this;
}

PlistText& PlistText::Strings(std::string_view key, const std::vector<std::string>& values) {
  body_ += fmt::format("\t<key>{}</key>\n\t<array>\n", key);
  for (const std::string& v : values) body_ += fmt::format("\t\t<string>{}</string>\n", escaped(v));
  body_ += "\t</array>\n";
  return *this;
}

PlistText& PlistText::Bool(std::string_view key, bool value) {
  body_ += fmt::format("\t<key>{}</key>\n\t<{}/>\n", key, value ? "true" : "false");
  return *this;
}

PlistText& PlistText::Integer(std::string_view key, long long value) {
  body_ += fmt::format("\t<key>{}</key>\n\t<integer>{}</integer>\n", key, value);
  return *this;
}

// Wraps the entries in the order they were added. The body isn't changed, so more entries may
// follow and the text be taken again.
std::string PlistText::Text() const {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n" +
         body_ + "</dict>\n</plist>\n";
}

}  // namespace qvl::svcctl

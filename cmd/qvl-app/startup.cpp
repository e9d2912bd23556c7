// Start-up pieces of qvl-app: the ticket from the service, the administrator
// prompt, the prompt lock, the second start, the start-up log and the way the
// app ends when it cannot open.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "app.h"
#include "base/hooks.h"
#include "base/text.h"
#include "paths/paths.h"
#include "platform/platform.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace qvl::app {

// ---- The start-up log ------------------------------------------------------------

namespace {

// Guards g_log and keeps lines from different threads whole. While g_log is null, StartLog does
// nothing.
std::mutex g_logMu;
FILE* g_log = nullptr;

std::string quoteList(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) out += (i ? " " : "") + Quote(args[i]);
  return out + "]";
}

}  // namespace

void OpenStartLog(const std::string& path) {
  std::lock_guard l(g_logMu);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  g_log = fdopen(fd, "w");
  // When fdopen fails it doesn't take over the descriptor, so it is closed here.
  if (!g_log) close(fd);
}

void StartLog(std::string_view text) {
  std::lock_guard l(g_logMu);
  if (!g_log) return;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  localtime_r(&ts.tv_sec, &t);
  // Nanoseconds are cut to milliseconds: 45678901 prints as ".045". The length is passed
  // explicitly because a string_view need not end in a zero byte.
  std::fprintf(g_log, "%02d:%02d:%02d.%03ld %.*s\n", t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec / 1000000,
               static_cast<int>(text.size()), text.data());
  std::fflush(g_log);
  // Each line is pushed to disk at once, so the last step reached can still be read after a crash.
  fsync(fileno(g_log));
}

// ---- The app's state --------------------------------------------------------------

bool ExitQueue::Post(int status) {
  std::lock_guard l(mu_);
  // The first status wins: a later one is refused until TryTake has emptied the slot.
  if (v_) return false;
  v_ = status;
  return true;
}

std::optional<int> ExitQueue::TryTake() {
  std::lock_guard l(mu_);
  auto v = v_;
  v_.reset();
  return v;
}

apphelp::Client App::Client() const {
  std::lock_guard l(mu);
  return client.Client();
}

bool App::full() const {
  std::lock_guard l(mu);
  return mode == "full";
}

void App::refresh() {
  // The service is asked before the lock is taken, so a slow answer doesn't block readers of the
  // state.
  auto got = client.Info();
  std::lock_guard l(mu);
  // Locked is the starting point, and only a successful answer that says so changes it to full. A
  // failure also clears info, so no older answer remains beside the error.
  mode = "locked";
  if (got) {
    info = *got;
    serviceErr.reset();
    if (got->Full) mode = "full";
  } else {
    info = ServiceInfo{};
    serviceErr = got.error();
  }
}

Status App::askAdmin() {
  // This waits for the person to answer the prompt, so mu is not held.
  auto t = askTicket(getuid());
  if (!t) return Fail(t.error());
  {
    std::lock_guard l(mu);
    client.SetTicket(*t);
  }
  // The lock above ends with its block because refresh() takes mu itself. Whether the ticket
  // worked is judged by the mode that results, not by the ticket having come back.
  refresh();
  if (full()) return Ok();
  return Fail("the service didn't take the ticket");
}

Actor& App::actor() {
  std::lock_guard l(mu);
  // Built on first use, with the client as it is at that moment, and then reused.
  if (!act) act = NewAppActor(client);
  return *act;
}

void App::second(const std::vector<std::string>& args, const std::string&) {
  StartLog("second start: " + quoteList(args));
  // Written as i + 1 < size so that an empty list can't wrap the unsigned count; an --alert at the
  // very end has no value and is skipped.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if ((args[i] == "--alert" || args[i] == "-alert") && IsAlertID(args[i + 1])) {
      std::lock_guard l(mu);
      pending.push_back(args[i + 1]);
    }
  }
  // The IDs are queued before the window is shown. With no window yet, they stay in pending.
  if (Shell* s = ctx.load()) s->Show();
}

void App::add(std::string_view level, std::string_view message) {
  std::lock_guard l(mu);
  // Lines after the fiftieth are dropped, which bounds the log kept for the self-test report.
  if (logLines.size() < 50) logLines.push_back(std::string(level) + ": " + std::string(TrimSpace(message)));
}

// ---- Ticket from the service ------------------------------------------------------------

std::string readTicket(int fd, std::chrono::milliseconds limit) {
  // Read with poll rather than a blocked reader, so that nothing is left
  // waiting on the input after the time is up.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  char c = 0;
  while (line.size() < 256) {
    // The time left is worked out again for each byte, so input that trickles in can't stretch the
    // limit.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return "";
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return "";
    // One byte at a time, so nothing after the newline is taken from the input.
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // End of input also ends the line, so a ticket without a newline is accepted. Running out of
    // time gives "" even when part of the line has arrived.
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  std::string t(TrimSpace(line));
  return IsTicket(t) ? t : "";
}

// ---- The prompt lock ------------------------------------------------------------------

std::string tempDir() {
  // The system's per-user temporary folder here is the runtime folder the
  // login session makes for the person (theirs, 0700).
  if (const char* x = getenv("XDG_RUNTIME_DIR"); x && *x == '/') {
    struct stat st{};
    // lstat doesn't follow a symbolic link, so a link fails the folder test. Any group or other
    // permission also rules the folder out: 0750 & 077 is 050.
    if (lstat(x, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0)
      return x;
  }
  if (const char* t = getenv("TMPDIR"); t && *t) return t;
  return "/tmp";
}

bool otherCopyOpen(const std::string& dir) {
  const std::string path = dir + "/qvl-app.lock";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  // A lock file that can't be opened counts as no other copy, so the prompt is not held back.
  if (fd < 0) return false;
  // flock belongs to this open of the file, so a second call in the same process would find the
  // lock taken and return true.
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return false;  // kept open, and locked, until the process ends
  close(fd);
  return true;
}

// ---- The administrator prompt -----------------------------------------------------------

Result<std::string> askTicket(uint32_t uid) {
  Command cmd;
  // The program path and user ID travel as script arguments and are not pasted into the script
  // text; "quoted form of" then protects the path from the shell.
  cmd.argv = {platform::Program("/usr/bin/osascript"),
              "-e",
              "on run argv",
              "-e",
              "do shell script (quoted form of (item 1 of argv)) & \" app grant --uid \" & (item 2 of argv) with "
              "prompt \"QVL needs an administrator's password to open.\" with administrator privileges",
              "-e",
              "end run",
              paths::InstalledCLI(),
              std::to_string(uid)};
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view v(*e);
    // Leaves out what an earlier sudo or pkexec put in the environment, so the command doesn't
    // take that caller's identity for this one.
    if (v.starts_with("SUDO_") || v.starts_with("PKEXEC_")) continue;
    env.emplace_back(v);
  }
  cmd.env = std::move(env);
  auto out = qvl::hooks::Run(cmd);
  if (!out) return Fail(Error::New(out.error().Text() + ": "));
  if (!out->Success()) {
    // AppleScript reports error -128 when the person cancels, which gets a plainer message than an
    // exit status.
    if (out->err.find("-128") != std::string::npos) return Fail("the password prompt was cancelled");
    const std::string why =
        out->signal ? "signal: " + std::string(strsignal(out->signal)) : "exit status " + std::to_string(out->exit_code);
    return Fail(why + ": " + std::string(TrimSpace(out->err)));
  }
  std::string t(TrimSpace(out->out));
  if (!IsTicket(t)) return Fail("no ticket came back");
  return t;
}

void tellCantOpen(const Error& err) {
  Command cmd;
  // The message is an argument of the script, so quotes in the error text can't break it.
  cmd.argv = {platform::Program("/usr/bin/osascript"),
              "-e",
              "on run argv",
              "-e",
              "display dialog (item 1 of argv) with title \"QVL\" buttons {\"OK\"} default button \"OK\" with icon stop",
              "-e",
              "end run",
              "QVL can't open: " + err.Text()};
  // Waits for the person to close it, but not for ever: where no one can
  // see the dialog, the app must still end.
  cmd.timeout = std::chrono::minutes(5);
  (void)qvl::hooks::Run(cmd);
}

[[noreturn]] void endProcess(int status) {
  // If the hook returns, the process still ends below.
  if (hooks::Exit) hooks::Exit(status);
  // _exit skips the destructors of static objects and the usual flush, so buffered output is
  // written out first.
  std::fflush(nullptr);
  _exit(status);
}

[[noreturn]] void fatal(App& a, const Error& err) {
  StartLog("fatal: " + err.Text());
  if (a.selftest) {
    // Self-test failures go into the report instead of a dialog, which would wait for someone to
    // close it.
    finishWithError(a, err.Text());
    endProcess(1);
  }
  std::fprintf(stderr, "QVL can't open: %s\n", err.Text().c_str());
  // No dialog when the service started the app to show an alert; the message on standard error
  // remains.
  if (!(a.fromService && !a.alert.empty())) tellCantOpen(err);
  endProcess(1);
}

}  // namespace qvl::app

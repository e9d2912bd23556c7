#include "session/session.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/hooks.h"
#include "base/taskgroup.h"
#include "platform/platform.h"
#include "platform/proc.h"

extern char** environ;

namespace qvl::session {

namespace {

constexpr std::string_view kLaunchctl = "/bin/launchctl";
constexpr std::string_view kSudo = "/usr/bin/sudo";
constexpr std::string_view kDseditgroup = "/usr/sbin/dseditgroup";
constexpr std::string_view kEnv = "/usr/bin/env";

// The kernel keeps this many bytes of a program's name as its short command
// name.
constexpr size_t kCommLen = 15;

// The owner of the console device: the person at the screen, or 0 at the
// login window.
Result<uid_t> consoleOwner() {
  const std::string dev = platform::ConsoleDevice();
  struct stat st {};
  if (stat(dev.c_str(), &st) != 0) return Fail(Error::Path("stat", dev, errno));
  return st.st_uid;
}

Status notRoot() {
  if (geteuid() == 0) return Ok();
  return Fail(Error::Refusal(std::string(kNotRoot)));
}

// The tasks that feed and wait for launched programs. Never destroyed: the
// service stops them with Stop, and a waiter must not be joined at exit.
TaskGroup& waiters() {
  static TaskGroup* g = new TaskGroup;
  return *g;
}

// The launcher's exit code from its wait status.
uint32_t exitCode(int status) {
  if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
  return 1;
}

// How long an ended launch may take to go before it is killed.
constexpr auto kEndGrace = std::chrono::seconds(3);

// ---- The graphical session --------------------------------------------------

// The environment strings in a process's argument area (see
// platform::BuildProcArgs: the count, the executable and its padding, the
// arguments, then the environment up to an empty string).
std::vector<std::string_view> environOf(std::string_view area) {
  std::vector<std::string_view> env;
  if (area.size() < 4) return env;
  uint32_t argc = 0;
  for (int i = 3; i >= 0; --i) argc = (argc << 8) | static_cast<unsigned char>(area[static_cast<size_t>(i)]);
  size_t pos = area.find('\0', 4);
  if (pos == std::string_view::npos) return env;
  pos = (pos + 1 + 7) / 8 * 8;
  for (uint32_t i = 0; i < argc; ++i) {
    const size_t end = area.find('\0', pos);
    if (end == std::string_view::npos) return env;
    pos = end + 1;
  }
  while (pos < area.size()) {
    const size_t end = area.find('\0', pos);
    if (end == std::string_view::npos || end == pos) break;
    env.push_back(area.substr(pos, end - pos));
    pos = end + 1;
  }
  return env;
}

std::string_view valueOf(const std::vector<std::string_view>& env, std::string_view name) {
  for (std::string_view e : env)
    if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=') return e.substr(name.size() + 1);
  return {};
}

bool isSocketOf(const std::string& path, std::optional<uid_t> owner) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && (!owner || st.st_uid == *owner);
}

// A runtime folder as the login session makes it: the person's own, 0700.
bool runtimeFolder(std::string_view dir, uid_t uid) {
  if (dir.empty() || dir.front() != '/') return false;
  struct stat st {};
  return lstat(std::string(dir).c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
         (st.st_mode & 077) == 0;
}

// The X server's number of a display of this machine (":N", ":N.S",
// "unix:N"); none for one elsewhere, which would put the window on another
// machine's screen.
std::optional<unsigned> localDisplay(std::string_view d) {
  if (d.starts_with("unix:")) d.remove_prefix(4);
  if (!d.starts_with(":")) return std::nullopt;
  d.remove_prefix(1);
  if (const size_t dot = d.find('.'); dot != std::string_view::npos) {
    const std::string_view screen = d.substr(dot + 1);
    if (screen.empty() || screen.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    d = d.substr(0, dot);
  }
  unsigned n = 0;
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), n);
  if (d.empty() || ec != std::errc() || p != d.data() + d.size()) return std::nullopt;
  return n;
}

// The launch environment from one process's environment; empty unless it
// names a live display.
std::vector<std::string> sessionFrom(const std::vector<std::string_view>& env, uid_t uid) {
  std::string runtime(valueOf(env, "XDG_RUNTIME_DIR"));
  if (!runtimeFolder(runtime, uid)) runtime.clear();
  std::vector<std::string> out;
  const std::string_view display = valueOf(env, "DISPLAY");
  if (auto n = localDisplay(display); n && isSocketOf(fmt::format("{}/X{}", X11Sockets, *n), std::nullopt))
    out.push_back("DISPLAY=" + std::string(display));
  // A Wayland display is a socket of the person's in their runtime folder
  // (a bare name), or an absolute path to one.
  const std::string_view wayland = valueOf(env, "WAYLAND_DISPLAY");
  if (!wayland.empty()) {
    std::string path;
    if (wayland.front() == '/')
      path = std::string(wayland);
    else if (!runtime.empty() && wayland.find('/') == std::string_view::npos)
      path = runtime + "/" + std::string(wayland);
    if (!path.empty() && isSocketOf(path, uid)) out.push_back("WAYLAND_DISPLAY=" + std::string(wayland));
  }
  if (out.empty()) return out;
  if (!runtime.empty()) out.push_back("XDG_RUNTIME_DIR=" + runtime);
  if (const std::string_view xauth = valueOf(env, "XAUTHORITY"); !xauth.empty() && xauth.front() == '/')
    out.push_back("XAUTHORITY=" + std::string(xauth));
  return out;
}

}  // namespace

std::vector<std::string> GraphicalSession(uint32_t uid) {
  auto table = platform::ProcessTable(0);
  if (!table) return {};
  std::vector<platform::ProcRecord> procs = std::move(*table);
  // The session's first processes carry its environment as the login made
  // it; later ones (a terminal, a nested display) may have changed it.
  std::stable_sort(procs.begin(), procs.end(),
                   [](const auto& a, const auto& b) { return a.start_ticks < b.start_ticks; });
  for (const platform::ProcRecord& p : procs) {
    if (p.Zombie()) continue;
    auto rec = platform::ProcessRecord(p.pid, 0);
    if (!rec || rec->euid != uid || rec->ruid != uid) continue;
    auto area = platform::ProcArgs(p.pid);
    if (!area) continue;
    const auto env = environOf(*area);
    if (valueOf(env, "DISPLAY").empty() && valueOf(env, "WAYLAND_DISPLAY").empty()) continue;
    auto got = sessionFrom(env, uid);
    if (!got.empty()) {
      // Without a runtime folder of its own the login's standard one is
      // used, when it is there.
      const std::string standard = fmt::format("/run/user/{}", uid);
      if (std::none_of(got.begin(), got.end(),
                       [](const std::string& e) { return e.starts_with("XDG_RUNTIME_DIR="); }) &&
          runtimeFolder(standard, uid))
        got.push_back("XDG_RUNTIME_DIR=" + standard);
      return got;
    }
  }
  return {};
}

bool HasDisplay(const std::vector<std::string>& env) {
  return std::any_of(env.begin(), env.end(), [](const std::string& e) {
    return e.starts_with("DISPLAY=") || e.starts_with("WAYLAND_DISPLAY=");
  });
}

// Starting the launch tool and the task that waits for it.
struct launcher {
  static Result<std::shared_ptr<AppLaunch>> start(uint32_t uid, std::string_view program, std::string_view input,
                                                  const std::vector<std::string>& args,
                                                  const std::vector<std::string>& env = {}) {
    const std::string id = std::to_string(uid);
    std::vector<std::string> argv = {platform::Program(kLaunchctl), "asuser", id, platform::Program(kSudo),
                                     "-u", "#" + id, "-H", "--"};
    // sudo starts the program with a clean environment: the session's part
    // is set by env, which then becomes the program itself. Every entry is
    // NAME=value, so none is taken for an option or the program.
    if (!env.empty()) {
      argv.push_back(platform::Program(kEnv));
      for (const std::string& e : env)
        if (const size_t eq = e.find('='); eq != std::string::npos && eq > 0 && e.front() != '-') argv.push_back(e);
    }
    argv.push_back(std::string(program));
    argv.insert(argv.end(), args.begin(), args.end());

    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return Fail(Error::Path("fork/exec", argv[0], errno));
    // Only our end is non-blocking: the waiting task must notice the
    // launcher's end even while a program that never reads holds the pipe.
    fcntl(in[1], F_SETFL, O_NONBLOCK);

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addchdir_np(&fa, "/");
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0].c_str(), &fa, &attr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(in[0]);
    if (rc != 0) {
      close(in[1]);
      return Fail(Error::Path("fork/exec", argv[0], rc));
    }

    auto l = std::make_shared<AppLaunch>();
    l->UID = uid;
    l->PID = pid;
    if (!waiters().Go(fmt::format("wait for launch {}", pid),
                      [l, pid, fd = in[1], input = std::string(input)](std::stop_token st) {
                        wait(*l, pid, fd, input, st);
                      })) {
      // Nobody could reap it or feed it: end it now rather than leave it.
      close(in[1]);
      kill(pid, SIGKILL);
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return Fail(fmt::format("wait for {}: no thread to wait with", argv[0]));
    }
    return l;
  }

  // What woke a waiter.
  enum class Woke { kEnded, kStopped, kReady };

  // The launcher's end, the stop of the waiting task and (when `fd` is not
  // -1) `fd` being ready for `events`, whichever comes first. Without a
  // descriptor for the launcher's end it is looked for every 100 ms.
  struct Watch {
    pid_t pid;
    File ended, wake;

    Woke await(int fd, short events) const {
      for (;;) {
        pollfd p[3] = {{ended.Fd(), POLLIN, 0}, {wake.Fd(), POLLIN, 0}, {fd, events, 0}};
        const int n = poll(p, 3, ended.IsOpen() ? -1 : 100);
        if (n < 0 && errno != EINTR) return Woke::kEnded;
        if (p[1].revents) return Woke::kStopped;
        if (p[0].revents || (!ended.IsOpen() && launcherEnded())) return Woke::kEnded;
        if (p[2].revents) return Woke::kReady;
      }
    }
    bool launcherEnded() const {
      siginfo_t info{};
      return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    }
  };

  // Feeds the input, then waits for the launcher and records its end. Asked
  // to stop, it leaves at once and the launcher stays unreaped, so that its
  // ID is never reused under Terminate.
  static void wait(AppLaunch& l, pid_t pid, int fd, std::string_view input, std::stop_token st) {
    // A program that ends without reading its input must not bring the
    // process down; a SIGPIPE held back on this thread ends with it.
    sigset_t pipe_sig;
    sigemptyset(&pipe_sig);
    sigaddset(&pipe_sig, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_sig, nullptr);

    File in(fd, "launch input");
    const Watch w{pid, File(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)), "launcher"),
                  File(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "stop")};
    std::stop_callback relay(st, [wake = w.wake.Fd()] {
      const uint64_t one = 1;
      (void)!write(wake, &one, sizeof one);
    });
    if (feed(w, in.Fd(), input) == Woke::kStopped) return;
    in.Close();
    if (w.await(-1, 0) == Woke::kStopped) return;

    // Reaped only under the lock, so that Terminate never signals a reused
    // process ID.
    auto t = l.tracked_.lock();
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    t->code = r == pid ? exitCode(status) : 1;
  }

  // Writes the input until it is all taken, the reader is gone, the launcher
  // has ended or the task is stopped.
  static Woke feed(const Watch& w, int fd, std::string_view input) {
    while (!input.empty()) {
      const ssize_t n = write(fd, input.data(), input.size());
      if (n > 0) {
        input.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return Woke::kEnded;
      if (Woke why = w.await(fd, POLLOUT); why != Woke::kReady) return why;
    }
    return Woke::kReady;
  }
};

std::optional<uint32_t> AppLaunch::Exited() { return tracked_.lock()->code; }

void AppLaunch::Terminate() {
  std::function<void()> stop;
  {
    auto t = tracked_.lock();
    // Not reaped yet, so the ID is still the launcher's, and the process
    // group it leads (its own session) is the launch's: killing the launcher
    // alone would leave the program it started running.
    if (!t->stop) {
      if (t->code || PID <= 0) return;
      if (kill(-PID, SIGTERM) != 0) kill(PID, SIGTERM);
    }
    stop = t->stop;
  }
  if (stop) {
    stop();  // outside the lock: it may ask for the launch's state
    return;
  }
  const auto until = std::chrono::steady_clock::now() + kEndGrace;
  while (!Exited() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto t = tracked_.lock();
  if (t->code) return;
  if (kill(-PID, SIGKILL) != 0) kill(PID, SIGKILL);
}

size_t Stop(std::chrono::nanoseconds budget) { return waiters().Stop(budget); }

bool IsAdmin(std::string_view name) {
  // Such a name would reach the tool as an option.
  if (name.empty() || name.front() == '-') return false;
  auto out = Run(Command{.argv = {platform::Program(kDseditgroup), "-o", "checkmember", "-m", std::string(name),
                                  "admin"}});
  return out && out->exit_code == 0;
}

Result<std::vector<AppPerson>> AppPeople() {
  auto owner = consoleOwner();
  if (!owner) return Fail(owner.error());
  if (*owner == 0) return std::vector<AppPerson>{};
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc;
  while ((rc = getpwuid_r(*owner, &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (!found) {
    if (rc != 0 && rc != ENOENT && rc != ESRCH)
      return Fail(Wrap(Error::Errno(rc), fmt::format("user: lookup userid {}", *owner)));
    return Fail(fmt::format("user: unknown userid {}", *owner));
  }
  AppPerson p;
  p.UID = *owner;
  p.Name = pw.pw_name;
  p.Home = pw.pw_dir ? pw.pw_dir : "";
  p.Admin = IsAdmin(p.Name);
  p.Verified = true;
  p.Env = GraphicalSession(p.UID);
  return std::vector<AppPerson>{std::move(p)};
}

Result<std::shared_ptr<AppLaunch>> LaunchAppFor(std::string_view app, std::string_view input,
                                                const std::vector<std::string>& args, const AppPerson& person) {
  if (app.empty() || app.front() != '/') return Fail(Error::Refusal("app path must be absolute"));
  if (auto r = notRoot(); !r) return Fail(r.error());
  return launcher::start(person.UID, app, input, args, person.Env);
}

Result<bool> LaunchWithInput(std::string_view program, std::string_view input, const std::vector<std::string>& args) {
  auto owner = consoleOwner();
  if (!owner) return Fail(owner.error());
  if (*owner == 0) return false;
  if (auto r = notRoot(); !r) return Fail(r.error());
  auto l = launcher::start(*owner, program, input, args);
  if (!l) return Fail(l.error());
  return true;
}

bool AppRunning(uint32_t uid, std::string_view exe) {
  auto table = platform::ProcessTable(0);
  if (!table) return false;
  const std::string_view comm = BaseName(exe).substr(0, kCommLen);
  for (const platform::ProcRecord& p : *table) {
    if (p.comm != comm || p.Zombie()) continue;
    auto rec = platform::ProcessRecord(p.pid, 0);
    if (!rec || rec->euid != uid) continue;
    // The path it was started from: after the 4-byte argument count, up to
    // the first zero byte.
    auto area = platform::ProcArgs(p.pid);
    if (!area || area->size() < 4) continue;
    const std::string_view rest = std::string_view(*area).substr(4);
    if (rest.substr(0, rest.find('\0')) == exe) return true;
  }
  return false;
}

}  // namespace qvl::session

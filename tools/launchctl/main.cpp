// launchctl for this system, with the arguments of the macOS tool.
//
//   launchctl bootstrap <domain> <plist>...
//       loads the jobs the property lists describe into the domain ("system"
//       or "gui/<uid>", which exists only while that account is logged in:
//       see HasSession); each gets a keeper of its own (see keeper.h) that
//       runs it as the domain's account in its own process group, in "/",
//       with standard input on /dev/null, and restarts it as the list asks
//   launchctl bootout <domain>/<label> | <domain> <plist>...
//       stops the job (TERM to its process group, KILL after its
//       ExitTimeOut) and unloads it; returns once it is gone
//   launchctl print <domain>/<label>
//       describes the job: "\tstate = ..." and, while it runs, "\tpid = ..."
//   launchctl kickstart [-k] [-p] <domain>/<label>
//       starts the job now; -k stops a running one first; -p prints its pid
//   launchctl asuser <uid> command [argument...]
//       runs the command in that user's login context: there is no per-user
//       bootstrap namespace here, so the command is executed in place, with
//       this process's credentials, environment and descriptors (it switches
//       to the user itself, as "sudo -u" does).
//
// Loaded jobs are kept in a state folder (see job.h): $QVL_LAUNCHD_DIR, else
// /run/qvl-launchd. Changing jobs takes root; describing them does not.
//
// Where systemd is the init system, jobs become systemd units instead (see
// systemd.h), so that they come back after a reboot as launchd's do. Without
// it the state folder, under /run, is emptied by a reboot, and
//   launchctl boot [folder]
// (this system's own, run at boot) loads every job of the folder
// (/Library/LaunchDaemons) that runs at load and isn't loaded.
//
// Exit status: 0 success; for asuser the command's own once it runs; 113 for
// a job that isn't loaded; otherwise launchd's error number of the failure
// (1 not permitted, 2 no such file, 5 input/output error, 22 bad arguments,
// 36 still stopping, 125 unknown domain).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "job.h"
#include "keeper.h"
#include "platform/platform.h"
#include "plist.h"
#include "report.h"
#include "systemd.h"

namespace qvl::launchctl {
namespace {

constexpr const char* kUsage =
    "Usage: launchctl <subcommand> ... | help [subcommand]\n"
    "Subcommands:\n"
    "\tbootstrap       Bootstraps a domain or a service into a domain.\n"
    "\tbootout         Tears down a domain or removes a service from a domain.\n"
    "\tprint           Prints a description of a domain or service.\n"
    "\tkickstart       Forces an existing service to start.\n"
    "\tasuser          Execute a program in the bootstrap context of a given user.\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 1;
}

bool Root() { return geteuid() == 0; }

// Commands that change jobs take this lock, so that two of them never load
// one label twice.
Result<FileLock> LockState() {
  static std::mutex mu;
  const std::string dir = StateDir();
  return LockFile(mu, dir, 0755, JoinPath(dir, ".lock"), "lock the job table");
}

// Polls every 10 ms until `done` or the time is up.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The job a property list describes, refusing one that someone other than
// the domain's account (or root) could have changed: its job runs with that
// account's rights.
Result<Job> Load(const std::string& path, const Domain& d, int& code) {
  code = kIO;
  File f(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK), path);
  if (!f.IsOpen()) {
    if (errno == ENOENT) code = kNoEnt;
    return Fail(Error::Path("open", path, errno));
  }
  struct stat st {};
  if (fstat(f.Fd(), &st) != 0) return Fail(Error::Path("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("{}: not a regular file", path));
  if ((st.st_uid != 0 && st.st_uid != d.uid) || (st.st_mode & 022))
    return Fail(fmt::format("{}: Path had bad ownership/permissions", path));
  if (st.st_size > static_cast<off_t>(kMaxPlist)) return Fail(fmt::format("{}: too large", path));
  auto text = f.ReadAll();
  if (!text) return Fail(text.error());
  auto plist = ParsePlist(*text);
  if (!plist) return Fail(Wrap(plist.error(), path));
  auto job = JobFrom(*plist);
  if (!job) return Fail(Wrap(job.error(), path));
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(path, ec);
  job->path = ec ? path : absolute.lexically_normal().string();
  job->domain = d;
  return job;
}

// Loads the job with a keeper of its own.
int Keep(const Job& job) {
  const Domain& d = job.domain;
  auto held = LockState();
  if (!held) return Failed("Bootstrap", kIO, held.error().Text());
  const std::string dir = JobDir(d, job.label);
  if (auto st = MkdirAll(dir, 0755); !st) return Failed("Bootstrap", kIO, st.error().Text());
  auto lock = TakeJobLock(dir);
  if (!lock) {
    if (ErrnoOf(lock.error()) == EAGAIN)
      return Failed("Bootstrap", kIO, fmt::format("{}: service already loaded", job.label));
    return Failed("Bootstrap", kIO, lock.error().Text());
  }
  // Whatever a keeper that died left behind describes nothing now.
  unlink(StatusFile(dir).c_str());
  if (auto st = StartKeeper(job, std::move(*lock)); !st) {
    const bool account = st.error().Text().starts_with("no account");
    return Failed("Bootstrap", account ? kNoDomain : kIO, st.error().Text());
  }
  return 0;
}

int BootstrapOne(const Domain& d, const std::string& path) {
  int code = kIO;
  auto job = Load(path, d, code);
  if (!job) return Failed("Bootstrap", code, job.error().Text());
  if (systemd::Running())
    if (int rc = systemd::Bootstrap(*job); rc != systemd::kUseKeeper) return rc;
  return Keep(*job);
}

int Bootstrap(int argc, char** argv) {
  if (argc < 2) return Usage();
  auto d = ParseDomain(argv[0]);
  if (!d) return Failed("Bootstrap", kNoDomain, fmt::format("unknown domain: {}", argv[0]));
  if (!Root()) return Failed("Bootstrap", kPerm);
  // An account nobody is logged in as has no gui domain: launchd refuses at
  // once, and a keeper started for it would run on with nobody to serve.
  if (d->gui && !HasSession(d->uid))
    return Failed("Bootstrap", kNoDomain, fmt::format("Could not find domain for user gui: {}", d->uid));
  umask(022);
  int rc = 0;
  for (int i = 1; i < argc; ++i)
    if (int one = BootstrapOne(*d, argv[i])) rc = one;
  return rc;
}

// The running keeper of a loaded job, or nothing.
std::optional<JobStatus> Keeper(const Target& t) {
  const std::string dir = JobDir(t.domain, t.label);
  if (!Loaded(dir)) return std::nullopt;
  auto s = ReadStatus(dir);
  if (!s || s->keeper <= 1) return std::nullopt;
  return *s;
}

// systemd keeps the job, unless it is an agent its keeper runs.
bool BySystemd(const Target& t) {
  return systemd::Running() && !(t.domain.gui && Loaded(JobDir(t.domain, t.label)));
}

int BootoutOne(const Target& t) {
  std::optional<JobStatus> s;
  {
    auto held = LockState();
    if (!held) return Failed("Boot-out", kIO, held.error().Text());
    s = Keeper(t);
    if (!s) return Failed("Boot-out", kNoService);
    if (kill(s->keeper, SIGTERM) != 0) return Failed("Boot-out", kIO, strerror(errno));
  }
  const int grace = s->job.exit_timeout > 0 ? s->job.exit_timeout + 5 : 30;
  const std::string dir = JobDir(t.domain, t.label);
  if (!WaitFor([&] { return !Loaded(dir); }, std::chrono::seconds(grace))) return Failed("Boot-out", kInProgress);
  return 0;
}

int Bootout(int argc, char** argv) {
  if (argc < 1) return Usage();
  std::vector<Target> targets;
  if (argc == 1) {
    auto t = ParseTarget(argv[0]);
    if (!t) return Failed("Boot-out", kNoService, fmt::format("not a service: {}", argv[0]));
    targets.push_back(*t);
  } else {
    auto d = ParseDomain(argv[0]);
    if (!d) return Failed("Boot-out", kNoDomain, fmt::format("unknown domain: {}", argv[0]));
    for (int i = 1; i < argc; ++i) {
      // The label is all a property list is needed for here.
      int code = kIO;
      auto job = Load(argv[i], *d, code);
      if (!job) return Failed("Boot-out", code, job.error().Text());
      targets.push_back(Target{*d, job->label});
    }
  }
  if (!Root()) return Failed("Boot-out", kPerm);
  int rc = 0;
  for (const Target& t : targets)
    if (int one = BySystemd(t) ? systemd::Bootout(t) : BootoutOne(t)) rc = one;
  return rc;
}

int Print(int argc, char** argv) {
  if (argc != 1) return Usage();
  auto t = ParseTarget(argv[0]);
  if (!t) {
    fmt::print(stderr, "Bad request.\nUnrecognized target specifier: {}\n", Shown(argv[0]));
    return kNoService;
  }
  if (BySystemd(*t)) return systemd::Print(*t);
  auto s = Keeper(*t);
  if (!s) return NotFound(t->domain.name, t->label);
  const Job& j = s->job;
  std::string out = fmt::format("{}/{} = {{\n", j.domain.name, Shown(j.label));
  out += fmt::format("\tactive count = {}\n", s->pid > 0 ? 1 : 0);
  out += fmt::format("\tpath = {}\n", Shown(j.path));
  out += fmt::format("\ttype = {}\n", j.domain.gui ? "LaunchAgent" : "LaunchDaemon");
  out += fmt::format("\tstate = {}\n\n", s->state);
  out += fmt::format("\tprogram = {}\n\targuments = {{\n", Shown(j.program));
  for (const std::string& a : j.args) out += fmt::format("\t\t{}\n", Shown(a));
  out += "\t}\n\n";
  out += fmt::format("\tdomain = {}\n", j.domain.name);
  out += fmt::format("\tumask = 0{:o}\n", j.umask);
  out += fmt::format("\truns = {}\n", s->runs);
  if (s->pid > 0) out += fmt::format("\tpid = {}\n", s->pid);
  if (s->last_signal > 0)
    out += fmt::format("\tlast terminating signal = {}: {}\n", strsignal(s->last_signal), s->last_signal);
  else if (s->last_exit >= 0)
    out += fmt::format("\tlast exit code = {}\n", s->last_exit);
  else
    out += "\tlast exit code = (never exited)\n";
  if (j.start_interval > 0) out += fmt::format("\trun interval = {} seconds\n", j.start_interval);
  out += fmt::format("\texit timeout = {}\n", j.exit_timeout);
  out += fmt::format("\tthrottle interval = {}\n", j.throttle);
  if (j.run_at_load || j.keep_alive) {
    out += "\tproperties = ";
    if (j.run_at_load) out += "runatload";
    if (j.keep_alive) out += j.run_at_load ? " | keepalive" : "keepalive";
    out += "\n";
  }
  out += "}\n";
  fmt::print("{}", out);
  return 0;
}

int Kickstart(int argc, char** argv) {
  bool kill_first = false, show_pid = false;
  int i = 0;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    const std::string_view opt = argv[i];
    if (opt == "-k") kill_first = true;
    else if (opt == "-p") show_pid = true;
    else if (opt == "-kp" || opt == "-pk") kill_first = show_pid = true;
    else return Usage();
  }
  if (argc - i != 1) return Usage();
  auto t = ParseTarget(argv[i]);
  if (!t) return Failed("Kickstart", kNoService, fmt::format("not a service: {}", argv[i]));
  if (!Root()) return Failed("Kickstart", kPerm);
  if (BySystemd(*t)) return systemd::Kickstart(*t, kill_first, show_pid);
  std::optional<JobStatus> s;
  {
    auto held = LockState();
    if (!held) return Failed("Kickstart", kIO, held.error().Text());
    s = Keeper(*t);
    if (!s) return NotFound(t->domain.name, t->label);
    if (kill(s->keeper, kill_first ? SIGUSR2 : SIGUSR1) != 0) return Failed("Kickstart", kIO, strerror(errno));
  }
  const std::string dir = JobDir(t->domain, t->label);
  const long before = s->handled;
  const int grace = s->job.exit_timeout > 0 ? s->job.exit_timeout + 5 : 30;
  JobStatus now = *s;
  const bool done = WaitFor(
      [&] {
        if (!Loaded(dir)) return true;
        auto r = ReadStatus(dir);
        if (r) now = *r;
        return r && r->handled > before;
      },
      std::chrono::seconds(grace));
  if (!done) return Failed("Kickstart", kInProgress);
  if (show_pid && now.pid > 0) fmt::print("service spawned with pid: {}\n", now.pid);
  return 0;
}

bool ParseUID(std::string_view text, uid_t& out) {
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, out);
  return !text.empty() && ec == std::errc() && p == end;
}

int AsUser(int argc, char** argv) {
  uid_t uid = 0;
  if (argc < 2 || !ParseUID(argv[0], uid)) return Usage();
  const char* program = argv[1];
  if (std::strchr(program, '/')) execv(program, argv + 1);
  else execvp(program, argv + 1);
  std::fprintf(stderr, "Could not exec %s: %s\n", program, std::strerror(errno));
  return 1;
}

// After a boot without systemd: every job of the folder that runs at load
// and isn't loaded, loaded, in the order of their names.
int Boot(int argc, char** argv) {
  if (argc > 1) return Usage();
  if (!Root()) return Failed("Boot", kPerm);
  if (systemd::Running()) return 0;  // systemd starts their units itself
  const std::string folder = argc == 1 ? argv[0] : std::string(platform::kLaunchDaemons);
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    if (e.path().extension() == ".plist") names.push_back(e.path().filename().string());
  if (ec) return Failed("Boot", ec.value() == ENOENT ? kNoEnt : kIO, fmt::format("{}: {}", folder, ec.message()));
  std::sort(names.begin(), names.end());
  umask(022);
  const Domain system{"system", 0, false};
  int rc = 0;
  for (const std::string& name : names) {
    int code = kIO;
    auto job = Load(JoinPath(folder, name), system, code);
    if (!job) {
      rc = Failed("Boot", code, job.error().Text());
      continue;
    }
    if (!(job->run_at_load || job->keep_alive) || Loaded(JobDir(system, job->label))) continue;
    if (int one = Keep(*job)) rc = one;
  }
  return rc;
}

struct Subcommand {
  std::string_view name;
  int (*run)(int argc, char** argv);  // the arguments after the subcommand
};
constexpr Subcommand kSubcommands[] = {
    {"bootstrap", Bootstrap}, {"bootout", Bootout}, {"print", Print},
    {"kickstart", Kickstart}, {"asuser", AsUser}, {"boot", Boot},
};

}  // namespace
}  // namespace qvl::launchctl

int main(int argc, char** argv) {
  using qvl::launchctl::kSubcommands;
  if (argc < 2) return qvl::launchctl::Usage();
  const std::string_view name = argv[1];
  for (const auto& s : kSubcommands)
    if (s.name == name) return s.run(argc - 2, argv + 2);
  std::fprintf(stderr, "Unrecognized subcommand: %s\n", argv[1]);
  return qvl::launchctl::Usage();
}

#include "keeper.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include <fmt/format.h>

namespace qvl::launchctl {

namespace {

using Clock = std::chrono::steady_clock;

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name, home, shell;
};

std::optional<Account> AccountOf(uid_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc;
  while ((rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (!found) return std::nullopt;
  return Account{pw.pw_uid, pw.pw_gid, pw.pw_name, pw.pw_dir ? pw.pw_dir : "/",
                 pw.pw_shell && *pw.pw_shell ? pw.pw_shell : "/bin/sh"};
}

sigset_t KeeperSignals() {
  sigset_t s;
  sigemptyset(&s);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGCHLD}) sigaddset(&s, sig);
  return s;
}

// Descriptors the keeper keeps once it has closed everything it inherited.
constexpr int kLockFd = 3;
constexpr int kReadyFd = 4;

class Keeper {
 public:
  Keeper(const Job& job, Account acct) : acct_(std::move(acct)), dir_(JobDir(job.domain, job.label)) {
    status_.job = job;
  }

  [[noreturn]] void Run(int ready) {
    signal(SIGPIPE, SIG_IGN);
    if (chdir("/") != 0) _exit(1);
    umask(022);
    const sigset_t mask = KeeperSignals();
    sfd_ = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
    if (sfd_ < 0) _exit(1);
    status_.keeper = getpid();
    const Job& job = status_.job;
    if (job.run_at_load || job.keep_alive) Spawn();
    if (job.start_interval > 0) interval_at_ = Clock::now() + std::chrono::seconds(job.start_interval);
    Save();
    while (write(ready, "k", 1) < 0 && errno == EINTR) {
    }
    close(ready);
    for (;;) {
      Wait();
      Signals();
      Reap();
      Timers();
      if (stopping_ && !status_.pid) Finish();
      if (dirty_) Save();
    }
  }

 private:
  Account acct_;
  std::string dir_;
  JobStatus status_;
  int sfd_ = -1;
  bool dirty_ = false;
  bool stopping_ = false;
  bool restart_ = false;  // start again as soon as the running job is gone
  long pending_ = 0;      // kickstarts that wait for that start
  Clock::time_point last_start_{};
  std::optional<Clock::time_point> respawn_at_, interval_at_, kill_at_;

  void Save() {
    // A status that cannot be written leaves the last one; the next change writes again.
    (void)WriteStatus(dir_, status_);
    dirty_ = false;
  }

  void SetState(const char* state) {
    status_.state = state;
    dirty_ = true;
  }

  // Sleeps until a signal comes or the next deadline.
  void Wait() {
    std::optional<Clock::time_point> next;
    for (const auto& t : {respawn_at_, interval_at_, kill_at_})
      if (t && (!next || *t < *next)) next = t;
    int timeout = -1;
    if (next) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 3600 * 1000));
    }
    pollfd p{sfd_, POLLIN, 0};
    poll(&p, 1, timeout);
  }

  void Signals() {
    signalfd_siginfo si{};
    while (read(sfd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
      switch (si.ssi_signo) {
        case SIGTERM:
        case SIGINT:
          Stop();
          break;
        case SIGUSR1:
          if (stopping_) break;
          if (!status_.pid) Spawn();
          ++status_.handled;
          dirty_ = true;
          break;
        case SIGUSR2:
          if (stopping_) break;
          if (status_.pid) {
            if (!restart_) Terminate();
            restart_ = true;
            ++pending_;
          } else {
            Spawn();
            ++status_.handled;
            dirty_ = true;
          }
          break;
        default:  // SIGCHLD is looked at by Reap; SIGHUP means nothing here
          break;
      }
    }
  }

  void Stop() {
    stopping_ = true;
    restart_ = false;
    respawn_at_.reset();
    interval_at_.reset();
    if (status_.pid && !kill_at_) Terminate();
  }

  // TERM to the job's whole process group; KILL once its exit time-out has
  // passed (never when it is 0).
  void Terminate() {
    kill(-status_.pid, SIGTERM);
    if (status_.job.exit_timeout > 0) kill_at_ = Clock::now() + std::chrono::seconds(status_.job.exit_timeout);
  }

  void Reap() {
    if (!status_.pid) return;
    siginfo_t info{};
    // Looked at without reaping, so that the group can still be reached by
    // the leader's ID: whatever is left of the job goes with it.
    if (waitid(P_PID, static_cast<id_t>(status_.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != status_.pid)
      return;
    kill(-status_.pid, SIGKILL);
    int st = 0;
    while (waitpid(status_.pid, &st, 0) < 0 && errno == EINTR) {
    }
    status_.pid = 0;
    status_.last_exit = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    status_.last_signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
    kill_at_.reset();
    SetState("not running");
    if (stopping_) return;
    if (restart_) {
      restart_ = false;
      Spawn();
      status_.handled += pending_;
      pending_ = 0;
      return;
    }
    if (status_.job.keep_alive) {
      respawn_at_ = std::max(Clock::now(), last_start_ + std::chrono::seconds(status_.job.throttle));
      SetState("spawn scheduled");
    }
  }

  void Timers() {
    const auto now = Clock::now();
    if (kill_at_ && now >= *kill_at_) {
      kill_at_.reset();
      if (status_.pid) kill(-status_.pid, SIGKILL);
    }
    if (respawn_at_ && now >= *respawn_at_) {
      respawn_at_.reset();
      if (!status_.pid && !stopping_) Spawn();
    }
    if (interval_at_ && now >= *interval_at_) {
      const auto every = std::chrono::seconds(status_.job.start_interval);
      while (*interval_at_ <= now) *interval_at_ += every;
      if (!status_.pid && !stopping_) Spawn();
    }
  }

  void Spawn() {
    const pid_t keeper = getpid();
    const pid_t pid = fork();
    if (pid == 0) Exec(keeper);
    const auto now = Clock::now();
    if (pid < 0) {
      respawn_at_ = now + std::chrono::seconds(std::max(status_.job.throttle, 1));
      SetState("spawn scheduled");
      return;
    }
    // Also done by the child: whichever runs first, the group exists before
    // anyone signals it.
    setpgid(pid, pid);
    status_.pid = pid;
    ++status_.runs;
    last_start_ = now;
    respawn_at_.reset();
    SetState("running");
  }

  // In the job's process: its own process group, the folder "/", standard
  // streams on /dev/null, the job's umask and account, launchd's environment.
  [[noreturn]] void Exec(pid_t keeper) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    setpgid(0, 0);
    close_range(3, ~0U, 0);
    if (chdir("/") != 0) _exit(1);
    umask(status_.job.umask);
    if (acct_.uid != 0 &&
        (initgroups(acct_.name.c_str(), acct_.gid) != 0 || setgid(acct_.gid) != 0 || setuid(acct_.uid) != 0))
      _exit(1);
    // A job never outlives its keeper: nobody would account for it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != keeper) _exit(1);
    std::vector<std::string> env = {
        std::string("PATH=") + kJobPath,
        "HOME=" + acct_.home,
        "USER=" + acct_.name,
        "LOGNAME=" + acct_.name,
        "SHELL=" + acct_.shell,
        "XPC_SERVICE_NAME=" + status_.job.label,
        // Jobs that run launchctl themselves reach the same jobs.
        std::string(kStateVar) + "=" + StateDir(),
    };
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : status_.job.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    environ = envp.data();
    execvp(status_.job.program.c_str(), argv.data());
    _exit(127);
  }

  [[noreturn]] void Finish() {
    unlink(StatusFile(dir_).c_str());
    _exit(0);
  }
};

// Puts the lock and the ready pipe at fixed numbers and everything else the
// keeper inherited (the caller's pipes above all) out of the way.
void Descriptors(int lock, int ready) {
  const int lk = fcntl(lock, F_DUPFD_CLOEXEC, 100);
  const int rd = fcntl(ready, F_DUPFD_CLOEXEC, 100);
  if (lk < 0 || rd < 0 || dup2(lk, kLockFd) < 0 || dup2(rd, kReadyFd) < 0) _exit(1);
  close_range(kReadyFd + 1, ~0U, 0);
  const int null = open("/dev/null", O_RDWR);
  if (null < 0) _exit(1);
  for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
  close(null);
  fcntl(kLockFd, F_SETFD, FD_CLOEXEC);
  fcntl(kReadyFd, F_SETFD, FD_CLOEXEC);
}

}  // namespace

Status StartKeeper(const Job& job, File lock) {
  auto acct = AccountOf(job.domain.uid);
  if (!acct) return Fail(fmt::format("no account has the user ID {}", job.domain.uid));
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return Fail(Error::Path("pipe", "", errno));
  // Blocked before the fork, so that no request can reach the keeper before
  // it listens for it.
  const sigset_t mask = KeeperSignals();
  sigset_t old;
  sigprocmask(SIG_BLOCK, &mask, &old);
  const pid_t child = fork();
  if (child == 0) {
    close(p[0]);
    setsid();
    const pid_t keeper = fork();
    if (keeper != 0) _exit(keeper < 0 ? 1 : 0);
    Descriptors(lock.Fd(), p[1]);
    Keeper(job, *acct).Run(kReadyFd);
  }
  const int fork_errno = errno;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  close(p[1]);
  if (child < 0) {
    close(p[0]);
    return Fail(Error::Path("fork", "", fork_errno));
  }
  int st = 0;
  while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
  }
  // The keeper says it is ready, or its end of the pipe closes when it dies.
  char c = 0;
  ssize_t n = 0;
  pollfd pf{p[0], POLLIN, 0};
  int ready;
  while ((ready = poll(&pf, 1, 10000)) < 0 && errno == EINTR) {
  }
  if (ready > 0)
    while ((n = read(p[0], &c, 1)) < 0 && errno == EINTR) {
    }
  close(p[0]);
  if (n != 1 || c != 'k') return Fail("the job's keeper didn't start");
  return Ok();
}

}  // namespace qvl::launchctl

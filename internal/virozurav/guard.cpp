// Switching the system's DNS to the shield: the guard process holds a
// temporary dynamic-store entry through a scutil session (the entry goes
// with the session, however it ends) and proves every second that the
// shield answers; the service starts, watches and stops it.
#include "virozurav/guard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>

#include "base/hooks.h"
#include "base/task.h"
#include "base/text.h"
#include "platform/platform.h"
#include "virozurav/internal.h"

namespace qvl::virozurav {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The guard adds the entry under this key, and the service's own scutil calls show and remove the
// same key, so both sides have to spell it alike.
constexpr std::string_view kKey = "State:/Network/Service/QVL-VirOzurav/DNS";
// The line of a "show" reply that proves the entry holds the shield's address. The script in
// guardLoop writes that same address, so the two must change together.
constexpr std::string_view kPresent = "0 : 127.113.118.108";

// A small queue with a capacity; a put that finds it full is dropped.
template <class T>
class Chan {
 public:
  explicit Chan(size_t cap) : cap_(cap) {}
  // With a capacity of one, the first value stands until it is taken: two reasons to stop that
  // arrive together leave the earlier one.
  void Put(T v) {
    std::lock_guard l(mu_);
    if (closed_ || q_.size() >= cap_) return;
    q_.push_back(std::move(v));
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  enum State { Got, Closed, TimedOut };
  // Waits up to `d` for a value.
  State Take(std::chrono::nanoseconds d, T& out) {
    std::unique_lock l(mu_);
    // A negative `d` returns at once after one look at the queue; guardLoop relies on this when a
    // tick is already overdue.
    cv_.wait_for(l, d, [&] { return !q_.empty() || closed_; });
    // Values are looked at before the closed flag, so what was put before Close is still
    // delivered.
    if (!q_.empty()) {
      out = std::move(q_.front());
      q_.pop_front();
      return Got;
    }
    return closed_ ? Closed : TimedOut;
  }
  // Drops what is waiting; false when the queue is closed and empty.
  bool Drain() {
    std::lock_guard l(mu_);
    q_.clear();
    return !closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  size_t cap_;
  bool closed_ = false;
};

// Reads lines from a descriptor, a poll at a time so that a stop is seen.
class LineReader {
 public:
  // The descriptor is borrowed: closing it stays with the caller, after the last call of Next.
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line without its break; nothing at the end or on a stop.
  std::optional<std::string> Next(std::stop_token st) {
    for (;;) {
      // Buffered lines go out before a stop or the descriptor is looked at, so one read of
      // "a\nb\n" serves two calls.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      // A last line without a break still counts: "quit" followed by the end of input is returned
      // as "quit", and the call after that returns nothing.
      if (eof_) {
        if (buf_.empty()) return std::nullopt;
        std::string line = std::move(buf_);
        buf_.clear();
        return line;
      }
      if (st.stop_requested()) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      const int r = poll(&p, 1, 100);
      if (r < 0 && errno != EINTR) return std::nullopt;
      if (r <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      buf_.append(chunk, static_cast<size_t>(n));
      // A line that never ends is not kept whole.
      if (buf_.size() > (1u << 20) && buf_.find('\n') == std::string::npos) buf_.clear();
    }
  }

 private:
  int fd_;
  std::string buf_;
  bool eof_ = false;
};

// Goes on until the whole text is written, since one call may take just a part. Sockets get
// MSG_NOSIGNAL; a pipe answers ENOTSOCK and falls back to write, where a gone reader raises
// SIGPIPE unless the process ignores it, as RunGuard does.
Status writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) {
      const ssize_t w = write(fd, s.data(), s.size());
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Fail(Error::Wrapping("write: " + Error::Errno(errno).Text(), Error::Errno(errno)));
      s.remove_prefix(static_cast<size_t>(w));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::Wrapping("write: " + Error::Errno(errno).Text(), Error::Errno(errno)));
    s.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// The exit state as the process facility words it.
std::string exitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    if (sig == SIGKILL) return "signal: killed";
    if (sig == SIGTERM) return "signal: terminated";
    if (sig == SIGINT) return "signal: interrupt";
    const char* d = strsignal(sig);
    return std::string("signal: ") + (d ? ToLower(d) : std::to_string(sig));
  }
  return "exit status " + std::to_string(status);
}

// A child with its standard input (a socket, so that writes to a gone child
// fail without a signal), output and error output connected to us; in a
// process group of its own.
struct Spawned {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
};
// On success the caller owns the returned descriptors and has to reap the pid; `err` stays -1
// without `errToo`. argv must not be empty, and its first item must be a path, because execv
// searches no PATH.
Result<Spawned> spawn(const std::vector<std::string>& argv, bool errToo, bool ownGroup) {
  int inPair[2], outPipe[2], errPipe[2] = {-1, -1};
  // Close-on-exec matters on our ends: a later child that inherited one would hold it open, and
  // this child would then miss the end of its input when we close ours or die.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inPair) != 0) return Fail(Error::Errno(errno));
  if (pipe2(outPipe, O_CLOEXEC) != 0) return Fail(Error::Errno(errno));
  if (errToo && pipe2(errPipe, O_CLOEXEC) != 0) return Fail(Error::Errno(errno));
  // Built before the fork, because in a process with several threads the child may not allocate
  // memory until it has called exec.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return Fail(Error::Wrapping("fork/exec " + argv[0] + ": " + Error::Errno(errno).Text(), Error::Errno(errno)));
  if (pid == 0) {
    // Makes the child's pid its group's id too, so that kill(-pid) also reaches the programs it
    // starts, such as the guard's scutil.
    if (ownGroup) setpgid(0, 0);
    shutdown(inPair[0], SHUT_WR);
    dup2(inPair[0], 0);
    dup2(outPipe[1], 1);
    if (errToo) {
      dup2(errPipe[1], 2);
    } else {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
    }
    signal(SIGPIPE, SIG_DFL);
    execv(args[0], args.data());
    // A failed exec shows up as a child that ended with status 127, not as an error of spawn.
    // _exit leaves the parent's exit handlers and buffered output alone.
    _exit(127);
  }
  // The child's ends must be closed here, or the end of its output would not be seen while we hold
  // a copy ourselves.
  close(inPair[0]);
  close(outPipe[1]);
  if (errToo) close(errPipe[1]);
  shutdown(inPair[1], SHUT_RD);
  return Spawned{pid, inPair[1], outPipe[0], errPipe[0]};
}

// Waits up to `d` for the child to end; its status when it did.
std::optional<int> waitFor(pid_t pid, std::chrono::nanoseconds d) {
  const auto until = Clock::now() + d;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return -1;
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

Result<std::string> scutilOnce(std::string_view command) {
  return detail::tool(std::string(command) + " " + std::string(kKey) + "\n", "/usr/sbin/scutil", {});
}

// ---- the service's view of the guard

struct guardProc {
  pid_t pid = -1;
  int in = -1;
  std::atomic<bool> ended{false};
  std::mutex mu;
  std::condition_variable cv;
  std::string why;
  // When the guard last said "ready" or "ok", in ticks of the steady clock; atomic because the
  // output task writes it while the service reads it.
  std::atomic<int64_t> beat{0};
  Chan<bool> ready{1};
  detail::lastLine errOut;
  Task outReader, errReader, waiter;

  ~guardProc() {
    // The waiter is stopped before the readers: a stop makes it kill a guard that still runs, and
    // it then waits for the error reader to finish the pipe.
    waiter.Stop();
    outReader.Stop();
    errReader.Stop();
    if (in >= 0) close(in);
  }
  bool isEnded() const { return ended.load(); }
  // Waits up to `d` for the process to end.
  bool waitEnded(std::chrono::nanoseconds d) {
    std::unique_lock l(mu);
    return cv.wait_for(l, d, [&] { return ended.load(); });
  }
  std::chrono::nanoseconds silentFor() const {
    // Works on the raw tick count that touch stores, so the two must keep the same clock and unit.
    return std::chrono::nanoseconds(Clock::now().time_since_epoch().count() - beat.load());
  }
  void touch() { beat.store(Clock::now().time_since_epoch().count()); }
  void closeIn() {
    if (in >= 0) close(in);
    in = -1;
  }
};

// The one guard this process knows of. Engage keeps `mu` for its whole wait, up to the start
// limit, so Lost and Disengage may block that long.
struct GuardState {
  std::mutex mu;
  std::shared_ptr<guardProc> cur;
};
GuardState& guards() {
  static GuardState g;
  return g;
}

void logf(const std::string& line) {
  if (Logf) Logf(line);
}

// The guard is this same executable run with two arguments. readlink adds no terminator, so the
// length it returns bounds the text; an empty result tells Engage that the path couldn't be read.
std::vector<std::string> guardCommand() {
  if (hooks::GuardCommand) return hooks::GuardCommand();
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return {std::string(buf, static_cast<size_t>(n)), "service", "virozurav-guard"};
}

// The caller holds g.mu. True means there was a guard to stop. It is taken out of `cur` first, so
// the next Engage starts a new one however this stop goes.
bool stopGuardLocked(GuardState& g, std::chrono::nanoseconds grace) {
  if (!g.cur) return false;
  std::shared_ptr<guardProc> p = std::move(g.cur);
  g.cur.reset();
  if (grace > 0ns) {
    (void)writeAll(p->in, "quit\n");
    // Closing the input is a second request to end: guardLoop takes the end of its input as the
    // service being gone.
    p->closeIn();
    if (p->waitEnded(grace)) return true;
  }
  // The group comes first, to take scutil along; the single pid covers a child that hasn't made
  // its own group yet.
  kill(-p->pid, SIGKILL);
  kill(p->pid, SIGKILL);
  p->waitEnded(detail::guardTimes.killWait);
  return true;
}

}  // namespace

// ---------------------------------------------------------------- lastLine

namespace detail {

size_t lastLine::Write(std::string_view bytes) {
  std::lock_guard l(mu_);
  buf_.append(bytes);
  // Bytes arrive cut at arbitrary places: "a\nb" logs "a" and keeps "b" for the next call. The log
  // function runs with `mu_` held, so it must not call back into this object.
  for (size_t nl; (nl = buf_.find('\n')) != std::string::npos;) {
    std::string line(TrimSpace(std::string_view(buf_).substr(0, nl)));
    buf_.erase(0, nl + 1);
    if (line.empty()) continue;
    last_ = line;
    logf(line);
  }
  if (buf_.size() > 4096) buf_.clear();
  return bytes.size();
}

std::string lastLine::String() {
  std::lock_guard l(mu_);
  return last_;
}

// Asks through a session of its own, so it also sees an entry whose guard this process didn't
// start. A scutil run that fails reads as not held.
bool keyHeld() {
  auto out = scutilOnce("show");
  return out && out->find(kPresent) != std::string::npos;
}

void flushCache() {
  (void)tool("", "/usr/bin/dscacheutil", {"-flushcache"});
  (void)tool("", "/usr/bin/killall", {"-HUP", "mDNSResponder"});
}

// ---------------------------------------------------------------- the guard's loop

Result<std::string> guardLoop(const GuardIO& io, const std::function<Status()>& probe,
                              const std::function<bool()>& listed, std::chrono::milliseconds interval, int maxFails) {
  // Two tasks turn the service's input and scutil's output into queued values, and this thread
  // waits on the queues. A normal end returns its reason; a failing session or start returns an
  // error.
  Chan<std::string> reasons(1);
  Chan<bool> answers(8);
  Task input("virozurav guard input", [&](std::stop_token st) {
    LineReader r(io.in);
    while (auto line = r.Next(st)) {
      if (TrimSpace(*line) == "quit") {
        reasons.Put("asked to stop");
        return;
      }
    }
    // Next also returns nothing on a stop, which must not be taken for a service that went away.
    if (!st.stop_requested()) reasons.Put("the service is gone");
  });
  Task session("virozurav guard session", [&](std::stop_token st) {
    LineReader r(io.scOut);
    while (auto line = r.Next(st)) {
      const std::string_view t = TrimSpace(*line);
      // Other lines, such as the rest of the shown dictionary, say nothing about presence and are
      // passed over.
      if (t == kPresent) answers.Put(true);
      else if (t.find("No such key") != std::string_view::npos) answers.Put(false);
    }
    // Lets a waiting check fail at once when the session ends, without sitting out its limit.
    answers.Close();
  });
  const auto check = [&](std::chrono::nanoseconds limit) -> Result<bool> {
    // Answers left from an earlier question are dropped before the new one is sent; a late reply
    // would otherwise pass for the current state.
    if (!answers.Drain()) return Fail("scutil ended");
    if (auto w = writeAll(io.scIn, "show " + std::string(kKey) + "\n"); !w) return Fail(w.error());
    bool present = false;
    switch (answers.Take(limit, present)) {
      case Chan<bool>::Got: return present;
      case Chan<bool>::Closed: return Fail("scutil ended");
      default: return Fail("scutil didn't answer");
    }
  };
  std::string reason;
  // Wait for the shield.
  for (int i = 0;; ++i) {
    // The entry waits for a first good probe, since lookups sent to a silent address would fail.
    // Twelve probes with eleven waits of 250 ms allow 2.75 s plus the probes' own time, and a
    // reason to stop ends the wait early.
    if (probe()) break;
    if (i == 11) return Fail("QVL's resolver doesn't answer");
    if (reasons.Take(250ms, reason) == Chan<std::string>::Got) return reason;
  }
  // In scutil's syntax "*" marks an array and "#" a number. The d.add lines fill the dictionary
  // that the closing add stores, so the add must come last; whether it worked is learned from the
  // check that follows.
  const std::string script = "d.init\nd.add ServerAddresses * 127.113.118.108\nd.add SupplementalMatchDomains * \"\"\n"
                             "d.add SupplementalMatchOrders * # 1\nadd " + std::string(kKey) + " temporary\n";
  if (auto w = writeAll(io.scIn, script); !w) return Fail(w.error());
  auto present = check(3s);
  if (!present || !*present) return Fail("configd didn't take VirOzurav's resolver");
  if (listed) {
    const auto until = Clock::now() + 3s;
    while (!listed()) {
      if (Clock::now() >= until) return Fail("configd didn't put VirOzurav's resolver in its list");
      std::this_thread::sleep_for(100ms);
    }
  }
  // Sent after the entry has been seen in place, because Engage reports success on this word.
  if (auto w = writeAll(io.out, "ready\n"); !w) return std::string("the service is gone");
  int fails = 0;
  auto next = Clock::now() + interval;
  for (;;) {
    // This wait is both the pause between ticks and the watch for a stop.
    if (reasons.Take(next - Clock::now(), reason) == Chan<std::string>::Got) return reason;
    next += interval;
    // A slow tick doesn't cause a burst of catch-up ticks. With an interval of 1 s, a tick due at
    // 5.0 that runs until 7.2 makes the next one start at once, and the one after is set to 8.2.
    if (Clock::now() > next) next = Clock::now() + interval;
    if (!probe()) {
      // With a limit of 3, two failures in a row are ridden out and the third ends the loop. No
      // "ok" goes out meanwhile, so the service's silence limit must be longer than this takes.
      if (++fails >= maxFails) return std::string("QVL's resolver stopped answering");
      continue;
    }
    auto held = check(interval);
    if (!held) return Fail(held.error());
    if (!*held) return std::string("taken out by another program");
    if (!writeAll(io.out, "ok\n")) return std::string("the service is gone");
    fails = 0;
  }
}

}  // namespace detail

// ---------------------------------------------------------------- the guard process

Status RunGuard() {
  if (geteuid() != 0) return Fail("the guard needs root");
  (void)scutilOnce("remove");
  // Every thread started from here on has TERM and INT blocked; one task
  // waits for them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Done before scutil and the tasks start, because both inherit the mask: a TERM sent to the
  // whole group then leaves scutil running until the guard has cleaned up.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGHUP, SIG_IGN);
  // Makes a write to a closed pipe return an error, which guardLoop turns into a reason to end;
  // spawn restores the default for the child.
  signal(SIGPIPE, SIG_IGN);
  auto sc = spawn({platform::Program("/usr/sbin/scutil")}, false, false);
  if (!sc) return Fail(sc.error());
  std::mutex cleanMu;
  bool cleaned = false;
  // Closing scutil's input ends the session, and the entry with it; a scutil that stays for a
  // second is killed. Both the signal task and the normal end call this, and the flag keeps the
  // second from closing and waiting again.
  const auto cleanup = [&] {
    std::lock_guard l(cleanMu);
    if (cleaned) return;
    cleaned = true;
    close(sc->in);
    if (!waitFor(sc->pid, 1s)) {
      kill(sc->pid, SIGKILL);
      waitFor(sc->pid, 1s);
    }
  };
  Task signals("virozurav guard signals", [&](std::stop_token st) {
    const timespec tick{0, 100'000'000};
    while (!st.stop_requested()) {
      if (sigtimedwait(&set, nullptr, &tick) > 0) {
        cleanup();
        const std::string line = "virozurav guard: stopped by a signal\n";
        (void)!write(2, line.data(), line.size());
        // The main thread is still inside guardLoop here, so the process leaves without running
        // destructors under it.
        _exit(1);
      }
    }
  });
  const std::string at = std::string(kShieldAddr) + ":53";
  auto result = detail::guardLoop(
      {sc->in, sc->out, 0, 1}, [&] { return Probe(at, 1s); },
      [] {
        auto rs = detail::scutilDNS(true);
        if (!rs) return false;
        for (const auto& r : *rs)
          if (!r.scoped && r.domain.empty() && r.ours()) return true;
        return false;
      },
      1s, 3);
  cleanup();
  signals.Stop();
  close(sc->out);
  // The service keeps the last line of this output as the reason it reports, for example
  // "virozurav guard: asked to stop".
  const std::string line = "virozurav guard: " + (result ? *result : result.error().Text()) + "\n";
  (void)!write(2, line.data(), line.size());
  if (!result) return Fail(result.error());
  return Ok();
}

// ---------------------------------------------------------------- the service's side

Result<bool> Engage(const std::vector<std::string>& upstreams) {
  (void)upstreams;  // the guard doesn't use them; the caller logs them
  auto& g = guards();
  std::lock_guard l(g.mu);
  // An ended guard is replaced, one that was heard from lately is kept and gives false, and a
  // silent one is killed without being asked, since it wouldn't answer.
  if (g.cur) {
    if (g.cur->isEnded()) {
      g.cur.reset();
    } else if (g.cur->silentFor() < detail::guardTimes.silent) {
      return false;
    } else {
      logf("virozurav: its guard stopped answering; starting a new one");
      stopGuardLocked(g, 0ns);
    }
  }
  const auto argv = guardCommand();
  if (argv.empty()) return Fail("can't find this program's own path");
  auto sp = spawn(argv, true, true);
  if (!sp) return Fail(sp.error());
  auto p = std::make_shared<guardProc>();
  p->pid = sp->pid;
  p->in = sp->in;
  p->touch();
  // The tasks belong to this object, so a shared pointer in them would keep it alive for good and
  // its destructor would not run.
  guardProc* raw = p.get();
  const int outFd = sp->out, errFd = sp->err;
  p->outReader = Task("virozurav guard output", [raw, outFd](std::stop_token st) {
    LineReader r(outFd);
    while (auto line = r.Next(st)) {
      if (*line == "ok" || *line == "ready") raw->touch();
      if (*line == "ready") raw->ready.Put(true);
    }
    close(outFd);
  });
  auto errDone = std::make_shared<Chan<bool>>(1);
  p->errReader = Task("virozurav guard errors", [raw, errFd, errDone](std::stop_token st) {
    char buf[4096];
    for (;;) {
      pollfd pf{errFd, POLLIN, 0};
      const int r = poll(&pf, 1, 100);
      if (st.stop_requested()) break;
      if (r <= 0) continue;
      const ssize_t n = read(errFd, buf, sizeof buf);
      if (n <= 0) break;
      raw->errOut.Write(std::string_view(buf, static_cast<size_t>(n)));
    }
    close(errFd);
    errDone->Close();
  });
  p->waiter = Task("virozurav guard exit", [raw, errDone](std::stop_token st) {
    // A pidfd becomes readable when the process ends. Where the call fails, the loop looks every
    // 50 ms instead.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, raw->pid, 0));
    int status = 0;
    for (;;) {
      if (pidfd >= 0) {
        pollfd pf{pidfd, POLLIN, 0};
        poll(&pf, 1, 100);
      } else {
        std::this_thread::sleep_for(50ms);
      }
      const pid_t r = waitpid(raw->pid, &status, WNOHANG);
      if (r == raw->pid || r < 0) break;
      // A stop doesn't leave the loop: the guard is killed and still has to be reaped.
      if (st.stop_requested()) {
        kill(-raw->pid, SIGKILL);
        kill(raw->pid, SIGKILL);
      }
    }
    if (pidfd >= 0) close(pidfd);
    // The last words may still be in the pipe: read them before deciding why.
    bool dummy = false;
    // Limited, because a process the guard left behind could hold the error pipe open.
    errDone->Take(1s, dummy);
    std::string why = raw->errOut.String();
    if (why.empty()) why = "its guard ended (" + exitText(status) + ")";
    {
      // `why` is set before `ended` under the same lock, so whoever sees the end can also read the
      // reason.
      std::lock_guard lk(raw->mu);
      raw->why = why;
      raw->ended.store(true);
    }
    raw->cv.notify_all();
  });
  // Stored before the wait, so that stopGuardLocked finds it when the limit runs out.
  g.cur = p;
  // Wait for "ready", the guard's end, or the limit.
  const auto until = Clock::now() + detail::guardTimes.start;
  for (;;) {
    bool r = false;
    if (p->ready.Take(20ms, r) == Chan<bool>::Got) return true;
    if (p->isEnded()) {
      g.cur.reset();
      std::lock_guard lk(p->mu);
      return Fail(p->why);
    }
    if (Clock::now() >= until) {
      stopGuardLocked(g, 0ns);
      return Fail("its guard didn't switch it in");
    }
  }
}

// Reports a loss once: the guard is forgotten with the report, and the next call returns an empty
// string, as it does when no guard was started.
std::string Lost() {
  auto& g = guards();
  std::lock_guard l(g.mu);
  if (!g.cur) return "";
  if (g.cur->isEnded()) {
    auto p = std::move(g.cur);
    g.cur.reset();
    std::lock_guard lk(p->mu);
    return p->why;
  }
  if (g.cur->silentFor() > detail::guardTimes.silent) {
    stopGuardLocked(g, 0ns);
    return "its guard stopped answering";
  }
  return "";
}

Result<bool> Disengage() {
  bool off = false;
  {
    auto& g = guards();
    std::lock_guard l(g.mu);
    off = stopGuardLocked(g, detail::guardTimes.grace);
  }
  // An entry can be there without a guard in `cur`, for instance from an earlier run of the
  // service, so the store itself is asked.
  if (detail::keyHeld()) {
    (void)scutilOnce("remove");
    // Reported as an error alone, never with "switched off", so that no
    // caller can read a failure as success.
    if (detail::keyHeld()) return Fail("configd still has VirOzurav's resolver");
    off = true;
  }
  if (off) detail::flushCache();
  return off;
}

bool Engaged() { return detail::keyHeld(); }

}  // namespace qvl::virozurav

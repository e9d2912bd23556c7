/*
 * Carries out the real effects behind the replaceable hooks, and draws random values through the
 * hook so that an override reaches the integer and hex helpers too. Running a program happens on
 * the calling thread: open three pipes, spawn the child in its own process group, feed and drain
 * the pipes in one poll loop, then reap the child. The parent must drop its copies of the child's
 * pipe ends before that loop, or the outputs would not reach end of file.
 */
#include "base/hooks.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/text.h"

extern char** environ;

namespace qvl {

Time RealNow() { return Time::FromSys(std::chrono::system_clock::now()).Local(); }

void RealSleep(std::chrono::nanoseconds d) {
  if (d.count() > 0) std::this_thread::sleep_for(d);
}

void RealRandomBytes(std::span<uint8_t> out) {
  size_t done = 0;
  // getrandom may return fewer bytes than asked for, so each round goes on after the part already
  // filled.
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The kernel's random source cannot fail once the system is up; if it
      // ever does, nothing random may be handed out.
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
}

void RandomBytes(std::span<uint8_t> out) { hooks::RandomBytes(out); }

uint64_t RandomUint64() {
  uint8_t b[8];
  RandomBytes(b);
  uint64_t v = 0;
  // The first byte ends up highest: 01 02 followed by six zeros gives 0x0102000000000000.
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}

std::string RandomHex(size_t n) {
  std::string b(n, '\0');
  RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(b.data()), n));
  return Hex(b);
}

namespace {

// Owns both descriptors. -1 marks a closed end, so early returns release what is open and no end
// is closed twice.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  void CloseEnd(int i) {
    if (fd[i] >= 0) close(fd[i]);
    fd[i] = -1;
  }
};

void IgnoreSigpipeOnce() {
  static std::once_flag once;
  // A program that exits before reading its input must not take us down.
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

Result<Output> RealRun(const Command& cmd) {
  if (cmd.argv.empty() || cmd.argv[0].empty()) return Fail("run: no program given");
  IgnoreSigpipeOnce();
  Pipe in, out, err;
  // Close-on-exec keeps the parent's ends out of the child, which would never see its input end
  // while holding the write end itself. The dup2 copies below lose the flag and stay open.
  if (pipe2(in.fd, O_CLOEXEC) || pipe2(out.fd, O_CLOEXEC) || pipe2(err.fd, O_CLOEXEC))
    return Fail(Error::Path("fork/exec", cmd.argv[0], errno));

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&fa, in.fd[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err.fd[1], 2);
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.dir.c_str());
  // An ignored signal stays ignored across exec, so SIGPIPE is put back to its default for the
  // child.
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setsigmask(&attr, &none);
  // Group 0 means a new group numbered by the child's pid, which lets kill(-pid) reach descendants
  // in that group too.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** envv = environ;
  if (cmd.env) {
    for (const auto& e : *cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    envv = envp.data();
  }
  pid_t pid = -1;
  int rc = posix_spawn(&pid, cmd.argv[0].c_str(), &fa, &attr, argv.data(), envv);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so rc is reported and not errno.
  if (rc != 0) return Fail(Error::Path("fork/exec", cmd.argv[0], rc));
  in.CloseEnd(0);
  out.CloseEnd(1);
  err.CloseEnd(1);

  Output res;
  size_t written = 0;
  if (cmd.input.empty()) in.CloseEnd(1);
  const auto deadline = std::chrono::steady_clock::now() + cmd.timeout;
  char buf[65536];
  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    pollfd fds[3];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out.fd[0] >= 0) idx_out = n, fds[n++] = {out.fd[0], POLLIN, 0};
    if (err.fd[0] >= 0) idx_err = n, fds[n++] = {err.fd[0], POLLIN, 0};
    if (in.fd[1] >= 0) idx_in = n, fds[n++] = {in.fd[1], POLLOUT, 0};
    int wait_ms = -1;
    if (cmd.timeout.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Rounded down to whole milliseconds, so 0.4 ms left already counts as expired.
      if (left.count() <= 0) {
        res.timed_out = true;
        kill(-pid, SIGKILL);
        break;
      }
      wait_ms = static_cast<int>(std::min<int64_t>(left.count(), 1000));
    }
    int pr = poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      kill(-pid, SIGKILL);
      break;
    }
    // A hang-up can come without POLLIN; read then returns 0 and the end is closed. Bytes past the
    // limit are still read but dropped, so the child isn't stuck on a full pipe: with max_output
    // 10 and 8 bytes held, a read of 5 adds 2.
    auto drain = [&](int idx, Pipe& p, std::string& dst) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t r = read(p.fd[0], buf, sizeof buf);
      if (r > 0) {
        size_t room = cmd.max_output > dst.size() ? cmd.max_output - dst.size() : 0;
        dst.append(buf, std::min<size_t>(room, static_cast<size_t>(r)));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        p.CloseEnd(0);
      }
    };
    drain(idx_out, out, res.out);
    drain(idx_err, err, res.err);
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = write(in.fd[1], cmd.input.data() + written, std::min<size_t>(cmd.input.size() - written, 65536));
      if (w > 0) written += static_cast<size_t>(w);
      if (w < 0 && errno != EINTR && errno != EAGAIN) in.CloseEnd(1);
      if (written >= cmd.input.size()) in.CloseEnd(1);
    }
  }
  // Input may still be open if the outputs closed first, and a child reading it needs end of file
  // to finish.
  in.CloseEnd(1);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    res.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.signal = WTERMSIG(status);
  }
  return res;
}

}  // namespace qvl

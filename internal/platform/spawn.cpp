#include "platform/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace qvl::platform {

Result<pid_t> Spawn(const SpawnOptions& o) {
  if (o.argv.empty() || o.argv[0].empty()) return Fail("no program given");
  // Everything the child needs is made before the fork: between fork and
  // exec a child of a threaded process may only make async-signal-safe calls.
  std::vector<char*> args;
  for (const auto& a : o.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int status[2];
  if (pipe2(status, O_CLOEXEC) != 0) return Fail(Error::Path("fork/exec", o.argv[0], errno));
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    const int e = errno;
    close(status[0]);
    close(status[1]);
    return Fail(Error::Path("fork/exec", o.argv[0], e));
  }
  if (pid == 0) {
    const auto fail = [&](int e) {
      (void)!write(status[1], &e, sizeof e);
      _exit(127);
    };
    if (o.tied) {
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
      // The parent may have ended before the tie was made.
      if (getppid() != parent) _exit(127);
    }
    if (o.group && setpgid(0, 0) != 0) fail(errno);
    const int from[3] = {o.in, o.out, o.err};
    int fds[3];
    for (int i = 0; i < 3; ++i) {
      // Moved above the standard three first, so that no dup2 below
      // overwrites a descriptor still to be placed.
      fds[i] = from[i] >= 0 ? fcntl(from[i], F_DUPFD_CLOEXEC, 3)
                            : open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (fds[i] < 0) fail(errno);
    }
    for (int i = 0; i < 3; ++i)
      if (dup2(fds[i], i) < 0) fail(errno);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(args[0], args.data(), environ);
    fail(errno);
    _exit(127);
  }
  close(status[1]);
  int e = 0;
  ssize_t n;
  while ((n = read(status[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  close(status[0]);
  if (n == static_cast<ssize_t>(sizeof e)) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Fail(Error::Path("fork/exec", o.argv[0], e));
  }
  return pid;
}

}  // namespace qvl::platform

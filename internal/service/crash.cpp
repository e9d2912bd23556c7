// The crash log: fatal faults and uncaught exceptions are appended to
// crash.log in the data folder as well as to standard error, with the stack.
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "base/files.h"
#include "base/hooks.h"
#include "logx/logx.h"
#include "paths/paths.h"
#include "service/server.h"

namespace qvl::service {

namespace {

int crashFd = -1;
volatile sig_atomic_t reporting = 0;

// Only async-signal-safe calls from here on: nothing allocates (a fault may
// come from inside the allocator, with its lock held).
void put(const char* s, size_t n) {
  if (crashFd >= 0) (void)!write(crashFd, s, n);
  (void)!write(STDERR_FILENO, s, n);
}
void put(const char* s) { put(s, strlen(s)); }

void stacks() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  if (crashFd >= 0) backtrace_symbols_fd(frames, n, crashFd);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

void onFault(int sig) {
  if (!reporting) {
    reporting = 1;
    put("fatal error: ");
    const char* name = sigabbrev_np(sig);
    put(name ? name : "signal");
    put("\n");
    stacks();
  }
  // The default action ends the process the way the fault would have.
  signal(sig, SIG_DFL);
  raise(sig);
}

void onTerminate() {
  if (!reporting) {
    reporting = 1;
    std::string what = "unknown exception";
    if (auto e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        what = x.what();
      } catch (...) {
      }
    }
    const std::string line = "fatal error: uncaught exception: " + what + "\n";
    put(line.data(), line.size());
    stacks();
  }
  signal(SIGABRT, SIG_DFL);
  abort();
}

}  // namespace

bool OpenCrashLog(const std::string& version) {
  const std::string path = JoinPath(paths::DataDir(), "crash.log");
  // Never truncated, so a start-up that fails over and over would grow it
  // without end: it is moved aside like the service log.
  struct stat sb {};
  if (lstat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size > logx::kMaxLog)
    (void)rename(path.c_str(), (path + ".1").c_str());
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  if (crashFd >= 0) close(crashFd);
  crashFd = fd;
  const std::string first =
      fmt::format("--- service {} started {} (pid {})\n", version, Now().Local().RFC3339(), getpid());
  (void)!write(fd, first.data(), first.size());
  // The faults are reported on a stack of their own, so that an overflowed
  // stack is reported too.
  static char altstack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = altstack;
  ss.ss_size = sizeof altstack;
  sigaltstack(&ss, nullptr);
  // The first stack taken loads the unwinder, which allocates: a fault
  // inside the allocator (a corrupt heap aborts there, its lock held) would
  // then wait on that lock for ever instead of being reported. Loaded now.
  void* frame[1];
  (void)backtrace(frame, 1);
  struct sigaction sa {};
  sa.sa_handler = onFault;
  sa.sa_flags = SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) sigaction(sig, &sa, nullptr);
  std::set_terminate(onTerminate);
  return true;
}

}  // namespace qvl::service

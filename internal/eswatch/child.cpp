// The watch's child processes (the event logger, the log follower) and the
// reader that cuts their output into bounded lines.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"
#include "eswatch/internal.h"
#include "platform/spawn.h"

namespace qvl::eswatch::detail {

Child::~Child() {
  if (out >= 0) close(out);
  if (err >= 0) close(err);
}

void Child::Signal(int sig) {
  std::lock_guard g(mu_);
  if (!reaped_ && pid > 0) kill(-pid, sig);
}

int Child::Wait() {
  // Wait without reaping first: until Signal knows the child is gone, its ID
  // (and group) can't be handed to another process.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard g(mu_);
    reaped_ = true;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

Result<std::shared_ptr<Child>> StartChild(const std::vector<std::string>& argv, bool keep_stderr) {
  if (argv.empty() || argv[0].empty()) return Fail("no program given");
  auto child = std::make_shared<Child>();
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0) return Fail(Wrap(Error::Errno(errno), "pipe"));
  child->out = out[0];
  if (keep_stderr) {
    if (pipe2(err, O_CLOEXEC) != 0) {
      const int e = errno;
      close(out[1]);
      return Fail(Wrap(Error::Errno(e), "pipe"));
    }
    child->err = err[0];
  }

  // Tied to the thread that starts it (the watch's reader, the service's
  // main task): a follower must not outlive a service that was killed.
  auto pid = platform::Spawn({.argv = argv, .out = out[1], .err = keep_stderr ? err[1] : -1});
  close(out[1]);
  if (err[1] >= 0) close(err[1]);
  if (!pid) return Fail(pid.error());
  child->pid = *pid;
  return child;
}

std::optional<Error> ExitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return Error::New("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    const char* name = strsignal(WTERMSIG(status));
    std::string words = name ? name : "signal " + std::to_string(WTERMSIG(status));
    if (!words.empty()) words = ToLower(words.substr(0, 1)) + words.substr(1);
    return Error::New("signal: " + words);
  }
  return Error::New("exit status unknown");
}

void LineSplitter::Feed(std::string_view chunk, const std::function<void(std::string_view)>& line) {
  while (!chunk.empty()) {
    const size_t nl = chunk.find('\n');
    const std::string_view piece = nl == std::string_view::npos ? chunk : chunk.substr(0, nl + 1);
    chunk.remove_prefix(piece.size());
    const bool ends = nl != std::string_view::npos;
    if (skipping_) {
      skipping_ = !ends;
      continue;
    }
    if (pending_.size() + piece.size() > max_) {
      // Too long: dropped whole, up to its newline.
      pending_.clear();
      skipping_ = !ends;
      continue;
    }
    if (!ends) {
      pending_.append(piece);
    } else if (pending_.empty()) {
      line(piece);
    } else {
      pending_.append(piece);
      line(pending_);
      pending_.clear();
    }
  }
}

void LineSplitter::Finish(const std::function<void(std::string_view)>& line) {
  if (!skipping_ && !pending_.empty()) line(pending_);
  pending_.clear();
  skipping_ = false;
}

}  // namespace qvl::eswatch::detail

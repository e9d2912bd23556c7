// The watch's child processes (the event logger, the log follower) and the
// reader that cuts their output into bounded lines.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"
#include "eswatch/internal.h"

extern char** environ;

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

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (keep_stderr) posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  else posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  sigset_t def, none;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc = posix_spawn(&child->pid, argv[0].c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(out[1]);
  if (err[1] >= 0) close(err[1]);
  if (rc != 0) {
    child->pid = -1;
    return Fail(Error::Path("fork/exec", argv[0], rc));
  }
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

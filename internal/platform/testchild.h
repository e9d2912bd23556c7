// Child processes for tests: each runs in a process group of its own and is
// killed with that whole group and reaped when the test ends, whether the
// test passed or not.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/files.h"
#include "platform/freezer.h"

namespace qvl::testutil {

// Polls `ready` every millisecond until it holds or `limit` has passed.
inline bool WaitFor(const std::function<bool()>& ready,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The state letter of /proc/<pid>/stat, 0 when the process is gone.
inline char ProcState(pid_t pid) {
  auto text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return 0;
  size_t close = text->rfind(')');
  return close != std::string::npos && close + 2 < text->size() ? (*text)[close + 2] : 0;
}

// A TCP socket listening on a free port of 127.0.0.1.
struct Loopback {
  File listener;
  sockaddr_in addr{};

  Loopback() : listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), "listener") {
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener.Fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener.Fd(), 4) != 0 ||
        getsockname(listener.Fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      listener.Close();
  }
  // A new socket connected to it, or -1.
  int Connect() const {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s >= 0 && connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      close(s);
      s = -1;
    }
    return s;
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)); }
};

class Child {
 public:
  // Runs the program (argv only) with standard input from `stdin_path`; its
  // standard output is the pipe ReadLine reads.
  static Child Spawn(const std::vector<std::string>& argv, const std::string& stdin_path = "/dev/null") {
    Child c;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return c;
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&fa, 0, stdin_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0].c_str(), &fa, &attr, args.data(), environ) == 0) c.pid_ = pid;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(fds[1]);
    c.out_ = fds[0];
    return c;
  }

  // Forks; the child runs `body` with the write end of the pipe ReadLine
  // reads and then exits. The body must use only what is safe after fork.
  static Child Fork(const std::function<void(int out)>& body) {
    Child c;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return c;
    pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      close(fds[0]);
      body(fds[1]);
      _exit(0);
    }
    setpgid(pid, pid);  // also from here, so the group exists before we return
    close(fds[1]);
    c.pid_ = pid;
    c.out_ = fds[0];
    return c;
  }

  Child() = default;
  Child(Child&& o) noexcept : pid_(o.pid_), out_(o.out_), partial_(std::move(o.partial_)) { o.pid_ = -1, o.out_ = -1; }
  Child& operator=(Child&&) = delete;
  ~Child() {
    Kill();
    if (out_ >= 0) close(out_);
  }

  pid_t Pid() const { return pid_; }
  uint32_t UPid() const { return static_cast<uint32_t>(pid_); }

  // One line of the child's output without its newline; "" on time-out or
  // end of output. A line cut by the time-out is kept for the next call, so
  // its end is never taken for an empty line.
  std::string ReadLine(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char ch;
      if (read(out_, &ch, 1) != 1) return "";
      if (ch == '\n') return std::exchange(partial_, std::string());
      partial_ += ch;
    }
  }

  // Waits for the child to end (it stays a zombie until then).
  void Reap() {
    if (pid_ <= 0) return;
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  // Kills the child's whole group and reaps the child.
  void Kill() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    Reap();
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string partial_;
};

// A control group of the test's own, "/<name>/app", in the hierarchy that
// holds the frozen group: a process moved there stands for a person's program
// in a session or unit of its own. Taken away at the end (empty by then).
struct OwnGroup {
  std::string top = platform::FreezerHierarchy(), outer, path;
  explicit OwnGroup(const std::string& name) : outer("/" + name), path(outer + "/app") {
    if (top.empty()) return;
    (void)mkdir((top + outer).c_str(), 0755);
    (void)mkdir((top + path).c_str(), 0755);
  }
  ~OwnGroup() {
    if (top.empty()) return;
    (void)rmdir((top + path).c_str());
    (void)rmdir((top + outer).c_str());
  }
  OwnGroup(const OwnGroup&) = delete;
  OwnGroup& operator=(const OwnGroup&) = delete;
  bool Ok() const {
    struct stat st {};
    return !top.empty() && stat((top + path).c_str(), &st) == 0;
  }
  // Moves the process into `group` (the app group by default).
  bool Take(pid_t pid, const std::string& group = "") const {
    const std::string procs = top + (group.empty() ? path : group) + "/cgroup.procs", text = std::to_string(pid);
    const int fd = open(procs.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
  }
  // Whether the process sits in `group` (the app group by default).
  bool Holds(pid_t pid, const std::string& group = "") const {
    auto text = ReadFile("/proc/" + std::to_string(pid) + "/cgroup");
    if (!text) return false;
    const std::string want = ":" + (group.empty() ? path : group) + "\n";
    return text->find(want) != std::string::npos;
  }
};

}  // namespace qvl::testutil

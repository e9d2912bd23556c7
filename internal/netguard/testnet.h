// For tests that change networking: network namespaces of the test's own.
// The calling thread enters a fresh namespace (every program it starts is
// born there) and goes back to where it was at the end; the host's rules and
// links are never touched. Root only: Possible() tells a test to skip.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "base/hooks.h"

namespace qvl::testnet {

inline bool Possible() { return geteuid() == 0; }

inline bool LoopbackUp() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq r{};
  strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &r) == 0;
  r.ifr_flags |= IFF_UP;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &r) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

// A fresh namespace with its loopback up, kept by a descriptor. Made on a
// thread of its own, so that nobody else's namespace changes.
class Namespace {
 public:
  Namespace() {
    std::thread([this] {
      if (unshare(CLONE_NEWNET) == 0 && LoopbackUp()) fd_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    }).join();
  }
  ~Namespace() {
    if (fd_ >= 0) close(fd_);
  }
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  bool Ok() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // A path that names it for ip(8) and nsenter(1).
  std::string Path() const { return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd_); }

  // Runs fn on a fresh thread inside the namespace: sockets it makes belong
  // there, and so do the programs it starts.
  template <class F>
  auto In(F&& fn) const {
    decltype(fn()) out{};
    std::thread([&] {
      if (setns(fd_, CLONE_NEWNET) == 0) out = fn();
    }).join();
    return out;
  }

 private:
  int fd_ = -1;
};

// The calling thread inside a fresh namespace for the guard's life.
class Inside {
 public:
  Inside() : home_(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    ok_ = home_ >= 0 && ns_.Ok() && setns(ns_.Fd(), CLONE_NEWNET) == 0;
  }
  ~Inside() {
    if (ok_ && setns(home_, CLONE_NEWNET) != 0) abort();  // never go on in the wrong namespace
    if (home_ >= 0) close(home_);
  }
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;

  bool Ok() const { return ok_; }
  const Namespace& NS() const { return ns_; }

 private:
  Namespace ns_;
  int home_;
  bool ok_ = false;
};

// A program's standard output, run in the calling thread's namespace.
inline std::string Out(std::vector<std::string> argv) {
  auto o = RealRun(Command{.argv = std::move(argv), .timeout = std::chrono::seconds(10)});
  return o ? o->out + o->err : o.error().Text();
}

inline bool Sh(std::vector<std::string> argv) {
  auto o = RealRun(Command{.argv = std::move(argv), .timeout = std::chrono::seconds(10)});
  return o && o->Success();
}

// Waits (10 s at most) until the link, in the calling thread's namespace,
// carries packets. A link set up comes into use a moment later (later still
// on a busy machine, where the kernel's link work waits its turn): what is
// sent before is dropped, the first neighbour lookup with it, and the first
// connection then waits out a retry of a second.
inline bool WaitCarries(const std::string& dev) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const std::string s = Out({"/usr/sbin/ip", "-o", "link", "show", "dev", dev});
    if (s.find(" state UP ") != std::string::npos && s.find(" qdisc noop ") == std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace qvl::testnet

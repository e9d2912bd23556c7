/*
 * Runs socket callbacks, due timers and posted work one at a time on a single thread, so the
 * socket and timer tables need no lock. Another thread hands work over through the queue behind
 * the mutex, and a write to the eventfd ends the epoll wait so that the loop picks it up. Each
 * round of Run serves ready descriptors first and due timers after them.
 */
#include "virozurav/loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>

#include "virozurav/virozurav.h"

namespace qvl::virozurav::detail {

namespace {
// An exception that left the loop's thread function would end the process, so each callback runs
// in here and a failure costs that one step.
void Guarded(const char* what, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    if (Logf) Logf(std::string("virozurav: ") + what + " failed: " + e.what());
  } catch (...) {
    if (Logf) Logf(std::string("virozurav: ") + what + " failed");
  }
}
}  // namespace

Loop::Loop(std::string name) {
  ep_ = epoll_create1(EPOLL_CLOEXEC);
  ev_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.fd = ev_;
  epoll_ctl(ep_, EPOLL_CTL_ADD, ev_, &e);
  // Started last, since Run uses the epoll descriptor and the eventfd at once.
  task_ = Task(std::move(name), [this](std::stop_token st) { Run(st); });
}

Loop::~Loop() {
  Stop();
  close(ep_);
  close(ev_);
}

void Loop::Post(std::function<void()> fn) {
  bool wake = false;
  {
    std::lock_guard l(mu_);
    if (stopped_) return;
    // Work already waiting means a wake-up is on its way: the loop takes the
    // whole batch after it reads the eventfd, so one write a batch is enough
    // (a write a query cost a system call on each side under load).
    wake = posted_.empty();
    posted_.push_back(std::move(fn));
  }
  if (!wake) return;
  const uint64_t one = 1;
  (void)!write(ev_, &one, sizeof one);
}

void Loop::Stop() {
  if (InLoop()) return;  // never from its own thread
  // The request comes before the write, so the woken loop sees it. The tables are cleared further
  // down, once the thread has ended and nothing else uses them.
  task_.RequestStop();
  const uint64_t one = 1;
  (void)!write(ev_, &one, sizeof one);
  task_.Stop();
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard l(mu_);
    stopped_ = true;
    dropped.swap(posted_);
  }
  dropped.clear();
  timers_.clear();
  timerAt_.clear();
  fds_.clear();
}

void Loop::Watch(int fd, uint32_t events, std::function<void(uint32_t)> fn) {
  epoll_event e{};
  e.events = events;
  e.data.fd = fd;
  const bool known = fds_.contains(fd);
  fds_[fd] = std::make_shared<std::function<void(uint32_t)>>(std::move(fn));
  epoll_ctl(ep_, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &e);
}

void Loop::Unwatch(int fd) {
  // Call this before closing fd: a leftover entry would make Watch choose EPOLL_CTL_MOD for a new
  // socket with the same number, which epoll refuses.
  if (fds_.erase(fd)) epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
}

uint64_t Loop::After(Clock::duration d, std::function<void()> fn) {
  // Ids start at 1, so 0 can stand for no timer and Cancel(0) does nothing.
  const uint64_t id = ++nextTimer_;
  const auto at = Clock::now() + d;
  timers_.emplace(std::make_pair(at, id), std::move(fn));
  timerAt_[id] = at;
  return id;
}

void Loop::Cancel(uint64_t timer) {
  auto it = timerAt_.find(timer);
  if (it == timerAt_.end()) return;
  timers_.erase({it->second, timer});
  timerAt_.erase(it);
}

void Loop::Run(std::stop_token st) {
  tid_.store(std::this_thread::get_id());
  epoll_event evs[64];
  while (!st.stop_requested()) {
    int timeout = -1;
    if (!timers_.empty()) {
      const auto wait = timers_.begin()->first.first - Clock::now();
      // Rounded up: with 0.4 ms left, rounding down would give 0 and spin until the timer is due.
      timeout = wait <= Clock::duration::zero()
                    ? 0
                    : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    }
    const int n = epoll_wait(ep_, evs, 64, timeout);
    for (int i = 0; i < n && !st.stop_requested(); ++i) {
      const int fd = evs[i].data.fd;
      if (fd == ev_) {
        uint64_t v;
        (void)!read(ev_, &v, sizeof v);
        std::vector<std::function<void()>> work;
        {
          std::lock_guard l(mu_);
          work.swap(posted_);
        }
        for (auto& fn : work) Guarded("a posted step", fn);
        continue;
      }
      auto it = fds_.find(fd);
      if (it == fds_.end()) continue;
      auto fn = it->second;  // the callback may unwatch itself
      const uint32_t events = evs[i].events;
      Guarded("a socket step", [&] { (*fn)(events); });
    }
    const auto now = Clock::now();
    while (!timers_.empty() && timers_.begin()->first.first <= now && !st.stop_requested()) {
      // Taken out before it runs, so the callback may add or cancel timers freely.
      auto node = timers_.extract(timers_.begin());
      timerAt_.erase(node.key().second);
      Guarded("a timer", node.mapped());
    }
  }
}

}  // namespace qvl::virozurav::detail

// One event loop on one thread: sockets watched through epoll, timers, and
// work posted from other threads. The listener and the resolver each run one,
// so no query or upstream try ever gets a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/task.h"

namespace qvl::virozurav::detail {

class Loop {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Loop(std::string name);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // From any thread: runs `fn` on the loop; dropped once the loop stopped.
  void Post(std::function<void()> fn);
  bool InLoop() const { return std::this_thread::get_id() == tid_.load(); }
  // Ends the loop and waits for it; what was posted and not run is dropped.
  void Stop();

  // Loop thread only.
  void Watch(int fd, uint32_t events, std::function<void(uint32_t)> fn);
  void Unwatch(int fd);
  uint64_t After(Clock::duration d, std::function<void()> fn);
  void Cancel(uint64_t timer);

 private:
  void Run(std::stop_token st);
  int ep_ = -1, ev_ = -1;
  std::mutex mu_;
  std::vector<std::function<void()>> posted_;
  bool stopped_ = false;
  std::unordered_map<int, std::shared_ptr<std::function<void(uint32_t)>>> fds_;
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> timers_;
  std::unordered_map<uint64_t, Clock::time_point> timerAt_;
  uint64_t nextTimer_ = 0;
  std::atomic<std::thread::id> tid_;
  Task task_;
};

}  // namespace qvl::virozurav::detail

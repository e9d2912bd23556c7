#include "service/dispatch.h"

#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/hooks.h"

namespace qvl::service {

std::optional<int64_t> DropCount::Drop(Time now) {
  ++count_;
  return Due(now);
}

std::optional<int64_t> DropCount::Due(Time now) {
  if (count_ == 0) return std::nullopt;
  if (!saidAt_.IsZero() && now.Sub(saidAt_) <= kDropReportEvery) return std::nullopt;
  saidAt_ = now;
  const int64_t n = count_;
  count_ = 0;
  return n;
}

Dispatcher::Dispatcher(Handle handle, std::function<void(std::string_view)> log, int slots, int64_t max_waiting)
    : handle_(std::move(handle)), log_(std::move(log)), slots_(slots), maxWaiting_(max_waiting) {
  // Every worker is started here, none on the way: a new thread maps its
  // stack, and the caller that queues (the decoy gate among them, while a
  // thief waits in its open) would wait for the process's memory map behind
  // every other thread's, holding the queue's lock meanwhile.
  std::lock_guard g(mu_);
  workers_.reserve(static_cast<size_t>(slots_));
  for (int i = 0; i < slots_; ++i) {
    ++active_;
    workers_.emplace_back(fmt::format("dispatch {}", i), [this](std::stop_token st) { work(st); });
  }
}

Dispatcher::~Dispatcher() { Stop(); }

bool Dispatcher::Push(detect::Access a, const Report& report) {
  // What the lines need is made before the lock and freed after it: a caller
  // that waits for the shared allocator while holding the lock would keep
  // every other one waiting (the decoy gate among them, a thief in its open).
  const uint32_t pid = a.PID;
  Queue one;
  one.push_back(std::move(a));
  std::map<uint32_t, Queue> fresh;  // the process's list, if it has none yet
  fresh.try_emplace(pid);
  std::optional<int64_t> due;
  {
    std::lock_guard g(mu_);
    if (done_) return false;
    if (queued_ >= maxWaiting_) {
      due = drops_.Drop(Now());
    } else {
      ++queued_;
      // A process that had a list is in line already or being handled.
      if (auto it = queues_.find(pid); it != queues_.end()) {
        it->second.splice(it->second.end(), one);
        return true;
      }
      auto node = fresh.extract(fresh.begin());
      node.mapped().splice(node.mapped().end(), one);
      queues_.insert(std::move(node));
      ready_.push_back(pid);
      if (idle_ > 0) cv_.notify_one();
      return true;
    }
  }
  if (due && report) report(*due);
  return false;
}

void Dispatcher::Flush(const Report& report) {
  std::optional<int64_t> due;
  {
    std::lock_guard g(mu_);
    due = drops_.Due(Now());
  }
  if (due && report) report(*due);
}

void Dispatcher::work(std::stop_token) {
  // Decisions run ahead of the person's own programs (a program held at its
  // open waits for its verdict, and a flood of the person's work must not
  // hold an innocent one frozen for long), but behind the decoy gate, which a
  // thief's open waits for.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kDecisionPriority);
  std::unique_lock g(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(g, [&] { return done_ || !ready_.empty(); });
    --idle_;
    if (done_) {
      --active_;
      return;
    }
    const uint32_t pid = ready_.front();
    ready_.pop_front();
    for (;;) {
      auto it = queues_.find(pid);
      if (it == queues_.end()) break;
      if (it->second.empty() || done_) {
        auto gone = forgetLocked(pid);
        g.unlock();
        gone = {};  // freed outside the lock
        g.lock();
        break;
      }
      {
        Queue mine;  // the access in hand, freed outside the lock
        mine.splice(mine.end(), it->second, it->second.begin());
        --queued_;
        g.unlock();
        Task::Contain([&] { handle_(mine.front()); }, [&](std::string_view what, std::string_view stack) {
          if (log_) log_(fmt::format("PANIC handling event: {}\n{}", what, stack));
        });
      }
      g.lock();
    }
  }
}

Dispatcher::Lines::node_type Dispatcher::forgetLocked(uint32_t pid) {
  auto it = queues_.find(pid);
  if (it == queues_.end()) return {};
  queued_ -= static_cast<int64_t>(it->second.size());
  return queues_.extract(it);
}

void Dispatcher::End() {
  std::vector<Lines::node_type> gone;
  {
    std::lock_guard g(mu_);
    done_ = true;
    // Processes still waiting for a slot drop their lists.
    for (uint32_t pid : ready_) gone.push_back(forgetLocked(pid));
    ready_.clear();
  }
  cv_.notify_all();
}

void Dispatcher::Stop() {
  End();
  std::vector<Task> workers;
  {
    std::lock_guard g(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.Join();
}

bool Dispatcher::Quiet() const {
  std::lock_guard g(mu_);
  return active_ == 0;
}

int64_t Dispatcher::Waiting() const {
  std::lock_guard g(mu_);
  return queued_;
}

size_t Dispatcher::Processes() const {
  std::lock_guard g(mu_);
  return queues_.size();
}

size_t Dispatcher::Workers() const {
  std::lock_guard g(mu_);
  return workers_.size();
}

}  // namespace qvl::service

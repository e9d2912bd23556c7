/*
 * Go queues a job and starts a worker if none is idle; workers loop in work, taking jobs from the
 * front until Close empties the queue. One mutex guards the queue and counters, but no job runs
 * under it. Close calls the dropped jobs itself before stopping the tasks.
 */
#include "engine/crew.h"

#include <utility>

namespace qvl::engine::detail {

Crew::Crew(std::string name, size_t workers, size_t capacity)
    : name_(std::move(name)), workers_(workers == 0 ? 1 : workers), capacity_(capacity) {}

Crew::~Crew() { (void)Close(std::chrono::hours(1)); }

bool Crew::Go(Job job) {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    // Running jobs don't count here: 2 workers and a capacity of 3 can hold 5 jobs at once.
    if (closed_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(job));
    if (idle_ == 0 && started_ < workers_) {
      ++started_;
      start = true;
    }
  }
  cv_.notify_one();
  if (start && !tasks_.Go(name_, [this](std::stop_token st) { work(st); })) {
    std::lock_guard lock(mu_);
    --started_;  // the job waits for a worker that did start, or for Close
  }
  return true;
}

void Crew::work(std::stop_token) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) break;  // closed, nothing left
    Job job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    try {
      job(true);
    } catch (...) {
      // A job reports its own failures; the worker stays for the next one.
    }
    lock.lock();
    --running_;
    cv_.notify_all();
  }
  --started_;
}

size_t Crew::Close(std::chrono::nanoseconds budget) {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Taken under the lock but called after its release, so a dropped job may call Go or Busy
    // without deadlocking.
    dropped.swap(queue_);
  }
  cv_.notify_all();
  for (Job& job : dropped) {
    try {
      job(false);
    } catch (...) {
    }
  }
  return tasks_.Stop(budget);
}

size_t Crew::Busy() const {
  std::lock_guard lock(mu_);
  return queue_.size() + running_;
}

}  // namespace qvl::engine::detail

// A small pool of the engine's own tasks that runs jobs in the order they
// came, with a queue of bounded length, so that a burst of catches can't start
// a thread per alert and the engine can see every job end before it goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "base/taskgroup.h"

namespace qvl::engine::detail {

class Crew {
 public:
  // A job learns whether it runs (true) or was dropped by Close (false): a
  // dropped job still gives back what it holds.
  using Job = std::function<void(bool run)>;

  // At most `workers` tasks, started as jobs arrive; at most `capacity` jobs
  // waiting for one.
  Crew(std::string name, size_t workers, size_t capacity);
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;
  // Closes and waits for the running jobs however long that takes.
  ~Crew();

  // Queues the job; false when the queue is full or the crew is closed (the
  // job is not kept and never called).
  bool Go(Job job);
  // Refuses further jobs, drops the waiting ones (calling each with false on
  // this thread) and waits at most `budget` for the running ones; answers how
  // many still run. Those are joined when the crew is destroyed.
  size_t Close(std::chrono::nanoseconds budget);
  // Jobs queued or running.
  size_t Busy() const;

 private:
  void work(std::stop_token st);

  const std::string name_;
  const size_t workers_;
  const size_t capacity_;
  // Not a Guarded value: the workers wait on the condition under this lock.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  size_t started_ = 0;  // workers started
  size_t idle_ = 0;     // workers waiting for a job
  size_t running_ = 0;  // jobs being run
  bool closed_ = false;
  TaskGroup tasks_;  // last: its workers end before the queue goes
};

}  // namespace qvl::engine::detail

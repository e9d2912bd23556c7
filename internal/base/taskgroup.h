// Tasks started one per item (a file look, the waiter of a launched program)
// and stopped together by their owner. Finished tasks are joined as new ones
// start, so the group holds only what still runs plus what just ended.
//
// A task that can block where no stop reaches it (a read of a pipe that never
// answers) can't be joined at a deadline, so Stop waits only its budget: it
// joins what ended within it and keeps the rest, which stay owned and are
// joined by a later Stop or Go once they end. An owner that must never wait
// for such a task keeps its group alive for the life of the process.
//
// Example:
//   TaskGroup waiters;
//   waiters.Go("waiter", [](std::stop_token st) { ... });
//   size_t stuck = waiters.Stop(std::chrono::seconds(2));
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>

#include "base/task.h"

namespace qvl {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Asks every task to stop and joins them all, however long that takes.
  ~TaskGroup();

  // Starts `body` as a task of the group; false when no thread could be had
  // (the body never runs).
  bool Go(std::string name, Task::Body body);
  // The tasks started and not yet ended.
  size_t Unfinished() const;
  // Asks every task to stop, waits at most `budget` for them to end and joins
  // those that did; answers how many still run. The group stays usable.
  size_t Stop(std::chrono::nanoseconds budget);

 private:
  struct Entry {
    Task task;
    bool done = false;
  };
  // Moves the ended tasks into `out`, to be joined once the lock is let go.
  void takeEnded(std::list<Entry>& out);
  void ended(std::list<Entry>::iterator it);

  // Not a Guarded pair: Stop waits on the condition under the same lock.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<Entry> tasks_;  // a list: each task's entry stays put while it runs
  size_t unfinished_ = 0;
};

}  // namespace qvl

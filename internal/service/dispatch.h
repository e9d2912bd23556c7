// The dispatcher: queued decoy accesses go to the engine one at a time per
// process, in the order they came, with many processes handled side by side.
// A fixed pool of workers takes processes that have work from a first-in,
// first-out line, so a flood of processes never becomes a flood of threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/task.h"
#include "base/timeval.h"
#include "detect/detect.h"

namespace qvl::service {

// At most this many processes are handed to the engine at once.
inline constexpr int kSlots = 64;
// At most this many accesses wait in all per-process lists together.
inline constexpr int64_t kMaxWaiting = 65536;
// Drop reports are at most this often.
inline constexpr std::chrono::seconds kDropReportEvery{60};

// Counts dropped items and says when a report is due: the first drop at once,
// later ones at most once per period, with the number dropped since the last
// report. Not locked: its owner guards it.
class DropCount {
 public:
  // Counts one drop at `now`; the number to report when a report is due.
  std::optional<int64_t> Drop(Time now);
  // The number still unreported when a report is due at `now`.
  std::optional<int64_t> Due(Time now);
  // Whether the next drop is the first since the last report.
  bool Quiet() const { return count_ == 0; }

 private:
  int64_t count_ = 0;
  Time saidAt_;
};

// The nice value of the decision workers: ahead of the person's programs,
// behind the decoy gate's thread (-10).
inline constexpr int kDecisionPriority = -5;

class Dispatcher {
 public:
  using Handle = std::function<void(const detect::Access&)>;
  using Report = std::function<void(int64_t dropped)>;

  // `handle` runs one access (it may throw: the crash is logged through
  // `log` as "PANIC handling event: ..." and the next access goes on).
  Dispatcher(Handle handle, std::function<void(std::string_view line)> log, int slots = kSlots,
             int64_t max_waiting = kMaxWaiting);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Queues an access for its process. False when it was dropped because too
  // many wait; `report` is then called (outside the lock) when a drop report
  // is due, with the number dropped since the last one.
  bool Push(detect::Access a, const Report& report);
  // Reports drops counted but not yet told, when a report is due.
  void Flush(const Report& report);
  // The end: workers finish the access in hand and drop the rest; processes
  // waiting for a slot drop their lists. End does not wait; Stop waits for
  // the workers as well.
  void End();
  void Stop();
  // Every worker has ended (after End).
  bool Quiet() const;

  // Accesses waiting, processes with a list, workers started.
  int64_t Waiting() const;
  size_t Processes() const;
  size_t Workers() const;

 private:
  // A process's waiting accesses, oldest first: a list, so that an access is
  // moved in and out whole, and the lock is never held for making or freeing.
  using Queue = std::list<detect::Access>;
  using Lines = std::map<uint32_t, Queue>;

  void work(std::stop_token st);
  // Takes the process's list out, to be freed once the lock is let go; the
  // lock is held.
  Lines::node_type forgetLocked(uint32_t pid);

  Handle handle_;
  std::function<void(std::string_view)> log_;
  const int slots_;
  const int64_t maxWaiting_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Lines queues_;                // process -> its waiting accesses, oldest first
  std::deque<uint32_t> ready_;  // processes with work and no worker, in order
  int64_t queued_ = 0;
  int idle_ = 0;
  bool done_ = false;
  DropCount drops_;
  std::vector<Task> workers_;
  int active_ = 0;  // workers that have not ended
};

}  // namespace qvl::service

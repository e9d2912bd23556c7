#include "base/taskgroup.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace qvl {

TaskGroup::~TaskGroup() {
  std::list<Entry> all;
  {
    std::lock_guard lock(mu_);
    for (Entry& e : tasks_) e.task.RequestStop();
    all.splice(all.end(), tasks_);
  }
  all.clear();  // joins, without the lock the tasks take as they end
}

void TaskGroup::takeEnded(std::list<Entry>& out) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->done) out.splice(out.end(), tasks_, it);
    it = next;
  }
}

void TaskGroup::ended(std::list<Entry>::iterator it) {
  std::lock_guard lock(mu_);
  it->done = true;
  --unfinished_;
  cv_.notify_all();
}

bool TaskGroup::Go(std::string name, Task::Body body) {
  std::list<Entry> finished;  // joined after the lock below is let go
  std::lock_guard lock(mu_);
  takeEnded(finished);
  auto it = tasks_.emplace(tasks_.end());
  ++unfinished_;
  try {
    it->task = Task(std::move(name), [this, it, body = std::move(body)](std::stop_token st) {
      // Marks the entry ended however the body leaves, a crash included.
      struct Mark {
        TaskGroup* group;
        std::list<Entry>::iterator it;
        ~Mark() { group->ended(it); }
      } mark{this, it};
      body(st);
    });
  } catch (const std::system_error&) {
    tasks_.erase(it);
    --unfinished_;
    return false;
  }
  return true;
}

size_t TaskGroup::Unfinished() const {
  std::lock_guard lock(mu_);
  return unfinished_;
}

size_t TaskGroup::Stop(std::chrono::nanoseconds budget) {
  // A budget past a century is a century, so the deadline can't overflow.
  budget = std::min<std::chrono::nanoseconds>(budget, std::chrono::hours(24 * 365 * 100));
  std::list<Entry> finished;
  size_t left = 0;
  {
    std::unique_lock lock(mu_);
    for (Entry& e : tasks_) e.task.RequestStop();
    cv_.wait_for(lock, budget, [&] { return unfinished_ == 0; });
    takeEnded(finished);
    left = unfinished_;
  }
  finished.clear();
  return left;
}

}  // namespace qvl

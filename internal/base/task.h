// Background work: every thread the system starts is a Task. A task has a
// name, runs its body on a std::jthread with a stop token, catches anything
// the body throws and logs "PANIC in <name>: <what>\n<stack>" instead of
// taking the process down, and joins when it is destroyed.
//
// Example:
//   Task ticker("heartbeat", [&](std::stop_token st) {
//     while (Task::Wait(st, std::chrono::seconds(60))) Beat();
//   });
//   ...
//   ticker.Stop();   // asks the body to end and waits for it
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace qvl {

namespace hooks {
// Where a task's crash report goes; by default standard error. The service
// points it at its log.
inline std::function<void(std::string_view line)> Panic;
}  // namespace hooks

// The calling thread's stack, one frame a line.
std::string StackTrace();

class Task {
 public:
  using Body = std::function<void(std::stop_token)>;

  Task() = default;
  // Starts `body` at once on a thread of its own.
  Task(std::string name, Body body);
  Task(Task&&) = default;
  Task& operator=(Task&& other) noexcept;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { Stop(); }

  const std::string& Name() const { return name_; }
  bool Running() const { return thread_.joinable(); }
  // Asks the body to end without waiting.
  void RequestStop() { thread_.request_stop(); }
  // Asks the body to end and waits for it.
  void Stop();
  // Waits for the body to end by itself.
  void Join();

  // Waits `d`, or until a stop is asked: true when the whole time passed.
  // Real time waits on the stop token; when a test has replaced the sleep
  // hook, the hook is called once instead, so fake clocks need no polling.
  static bool Wait(std::stop_token st, std::chrono::nanoseconds d);

  // Runs `body` under the crash guard of tasks, on the calling thread.
  static void Guard(std::string_view name, const std::function<void()>& body);
  // Runs `body` on the calling thread and hands the text of anything it
  // throws, with the stack, to `report` ("unknown exception" when it is not
  // an std::exception).
  static void Contain(const std::function<void()>& body,
                      const std::function<void(std::string_view what, std::string_view stack)>& report);

 private:
  std::string name_;
  std::jthread thread_;
};

}  // namespace qvl

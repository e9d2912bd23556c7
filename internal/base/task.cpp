#include "base/task.h"

#include <execinfo.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "base/hooks.h"

namespace qvl {

std::string StackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; i++) {
    if (!out.empty()) out += '\n';
    out += names ? names[i] : fmt::format("{}", frames[i]);
  }
  free(names);
  return out;
}

namespace {

void report(std::string_view name, std::string_view what, std::string_view stack) {
  std::string line = fmt::format("PANIC in {}: {}\n{}", name, what, stack);
  if (hooks::Panic) {
    hooks::Panic(line);
    return;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

bool realSleep() {
  auto* f = hooks::Sleep.target<void (*)(std::chrono::nanoseconds)>();
  return f && *f == &RealSleep;
}

}  // namespace

void Task::Guard(std::string_view name, const std::function<void()>& body) {
  Contain(body, [&](std::string_view what, std::string_view stack) { report(name, what, stack); });
}

void Task::Contain(const std::function<void()>& body,
                   const std::function<void(std::string_view what, std::string_view stack)>& report) {
  try {
    body();
  } catch (const std::exception& e) {
    report(e.what(), StackTrace());
  } catch (...) {
    report("unknown exception", StackTrace());
  }
}

namespace {

// A new thread takes the priority of the thread that started it. One task
// runs ahead of the rest (the decoy gate's, which a thief's open waits for);
// whatever it starts (a decision worker, a record writer) must run as the
// rest of the program, or the whole burst it starts competes with it again.
void programPriority() {
  errno = 0;
  const int own = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));  // the main thread's
  if (errno == 0) (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), own);
}

}  // namespace

Task::Task(std::string name, Body body) : name_(std::move(name)) {
  thread_ = std::jthread([name = name_, body = std::move(body)](std::stop_token st) {
    programPriority();
    Guard(name, [&] { body(st); });
  });
}

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    Stop();
    name_ = std::move(other.name_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void Task::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // a body that ends its own task: it is already on its way out
    return;
  }
  thread_.join();
}

void Task::Join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool Task::Wait(std::stop_token st, std::chrono::nanoseconds d) {
  if (st.stop_requested()) return false;
  if (!realSleep()) {
    hooks::Sleep(d);
    return !st.stop_requested();
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, st, d, [] { return false; });
  return !st.stop_requested();
}

}  // namespace qvl

/*
 * Runs the dispatcher on real worker threads and steers them by blocking the handler. The tests
 * about limits and shutdown hold accesses inside Gate::Handle, wait until a known number are
 * inside, look at the dispatcher's counters and then let the handlers go. Open has to come before
 * Stop there, because Stop joins the workers and one still held in Gate::Handle would never
 * return. Progress is awaited on condition variables with a 5-second limit, not with sleeps.
 */
#include "service/dispatch.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "base/testutil.h"

namespace qvl::service {
namespace {

using namespace std::chrono_literals;

detect::Access Acc(uint32_t pid, std::string path = "/bait") {
  detect::Access a;
  a.PID = pid;
  a.Path = std::move(path);
  return a;
}

// A handler that holds every access until opened, and records what it saw.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int inside = 0, most = 0;
  std::set<uint32_t> busy;  // processes in the handler now
  bool overlap = false;     // one process was in the handler twice at once
  std::vector<detect::Access> seen;

  void Handle(const detect::Access& a) {
    std::unique_lock g(mu);
    if (!busy.insert(a.PID).second) overlap = true;
    ++inside;
    most = std::max(most, inside);
    // Recorded on entry, before the wait, so `seen` also counts accesses that are still held.
    seen.push_back(a);
    cv.notify_all();
    cv.wait(g, [&] { return open; });
    --inside;
    busy.erase(a.PID);
    cv.notify_all();
  }
  // `cond` runs with `mu` held, so it may read the fields directly but must not lock `mu` itself.
  bool WaitFor(const std::function<bool()>& cond) {
    std::unique_lock g(mu);
    return cv.wait_for(g, 5s, cond);
  }
  void Open() {
    std::lock_guard g(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(Dispatcher, SixtyFourProcessesAtOnceTheNextWaitsAndOrderHoldsPerProcess) {
  Gate gate;
  Dispatcher d([&](const detect::Access& a) { gate.Handle(a); }, nullptr);
  // Process 1 gets two accesses; processes 2..65 one each.
  ASSERT_TRUE(d.Push(Acc(1, "/first"), nullptr));
  // Joins process 1's list instead of taking a second slot, so 64 workers end up holding processes
  // 1 to 64. That makes 65 processes and 66 accesses in all.
  ASSERT_TRUE(d.Push(Acc(1, "/second"), nullptr));
  for (uint32_t pid = 2; pid <= 65; ++pid) ASSERT_TRUE(d.Push(Acc(pid), nullptr));
  ASSERT_TRUE(gate.WaitFor([&] { return gate.inside == 64; }));
  {
    std::lock_guard g(gate.mu);
    EXPECT_FALSE(gate.busy.contains(65)) << "the 65th process waits for a slot";
  }
  EXPECT_EQ(d.Workers(), 64u);
  gate.Open();
  ASSERT_TRUE(gate.WaitFor([&] { return gate.seen.size() == 66 && gate.inside == 0; }));
  d.Stop();
  EXPECT_EQ(gate.most, 64);
  EXPECT_FALSE(gate.overlap);
  std::vector<std::string> first;
  for (const auto& a : gate.seen)
    if (a.PID == 1) first.push_back(a.Path);
  EXPECT_EQ(first, (std::vector<std::string>{"/first", "/second"}));
  // Read after Stop has joined the workers: a process's emptied list is removed only after its
  // last handler call returns, so an earlier look could still find one.
  EXPECT_EQ(d.Waiting(), 0);
  EXPECT_EQ(d.Processes(), 0u);
}

TEST(Dispatcher, DropsPastTheCapReportingAtOnceThenAtMostOnceAMinute) {
  testutil::FakeClock clock(Time::Unix(1'700'000'000));
  Gate gate;
  Dispatcher d([&](const detect::Access& a) { gate.Handle(a); }, nullptr);
  std::vector<int64_t> reports;
  auto report = [&](int64_t n) { reports.push_back(n); };
  ASSERT_TRUE(d.Push(Acc(7), report));
  // The first access must have left the waiting count before the lists are filled, or the cap
  // would be reached one push early.
  ASSERT_TRUE(gate.WaitFor([&] { return gate.inside == 1; }));  // in hand, no longer waiting
  for (int64_t i = 0; i < kMaxWaiting; ++i) ASSERT_TRUE(d.Push(Acc(7), report));
  EXPECT_EQ(d.Waiting(), kMaxWaiting);
  EXPECT_FALSE(d.Push(Acc(8), report));
  EXPECT_EQ(reports, (std::vector<int64_t>{1})) << "the first drop is told at once";
  EXPECT_FALSE(d.Push(Acc(9), report));
  EXPECT_FALSE(d.Push(Acc(9), report));
  EXPECT_EQ(reports.size(), 1u) << "later drops within a minute are counted";
  d.Flush(report);
  EXPECT_EQ(reports.size(), 1u);
  // The two drops for process 9 are still unreported. 61 seconds is past the 60-second period, so
  // the next Flush reports 2.
  clock.now = clock.now.Add(61s);
  d.Flush(report);
  EXPECT_EQ(reports, (std::vector<int64_t>{1, 2}));
  EXPECT_LE(d.Workers(), static_cast<size_t>(kSlots)) << "threads stay bounded";
  gate.Open();
  d.Stop();
}

// Decisions run ahead of the person's programs and behind the decoy gate,
// whatever thread handed them their first access (the gate's, say).
TEST(Dispatcher, DecisionsRunBetweenThePersonsProgramsAndTheGate) {
  std::mutex mu;
  std::condition_variable cv;
  // Nice values run from -20 to 19, so 1000 can only mean that the handler hasn't run yet.
  int seen = 1000;
  Dispatcher d([&](const detect::Access&) {
    std::lock_guard g(mu);
    seen = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    cv.notify_all();
  }, nullptr);
  std::thread gate([&] {
    ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -10), 0) << "needs root";
    ASSERT_TRUE(d.Push(Acc(3), nullptr));
  });
  gate.join();
  std::unique_lock g(mu);
  ASSERT_TRUE(cv.wait_for(g, 5s, [&] { return seen != 1000; }));
  EXPECT_EQ(seen, kDecisionPriority);
  g.unlock();
  d.Stop();
}

TEST(Dispatcher, AThrowingHandlerIsContainedAndTheProcessGoesOn) {
  std::vector<std::string> lines;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> handled;
  Dispatcher d(
      [&](const detect::Access& a) {
        if (a.Path == "/boom") throw std::runtime_error("boom");
        std::lock_guard g(mu);
        handled.push_back(a.Path);
        cv.notify_all();
      },
      [&](std::string_view line) {
        std::lock_guard g(mu);
        lines.emplace_back(line);
      });
  ASSERT_TRUE(d.Push(Acc(3, "/boom"), nullptr));
  ASSERT_TRUE(d.Push(Acc(3, "/after"), nullptr));
  std::unique_lock g(mu);
  // Both accesses belong to process 3 and run in order, so once "/after" is recorded the log line
  // for "/boom" is already there.
  ASSERT_TRUE(cv.wait_for(g, 5s, [&] { return !handled.empty(); }));
  EXPECT_EQ(handled, (std::vector<std::string>{"/after"}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("PANIC handling event: boom\n")) << lines[0];
  g.unlock();
  d.Stop();
}

TEST(Dispatcher, AtTheEndWaitingProcessesDropTheirListsAndHandlersFinishTheOneInHand) {
  Gate gate;
  // With two slots, processes 1 and 2 are in hand with one access waiting each, while process 3
  // waits in line with two. End drops process 3's list, and the workers drop the other two
  // accesses once released.
  Dispatcher d([&](const detect::Access& a) { gate.Handle(a); }, nullptr, 2);
  for (uint32_t pid = 1; pid <= 3; ++pid) {
    ASSERT_TRUE(d.Push(Acc(pid), nullptr));
    ASSERT_TRUE(d.Push(Acc(pid), nullptr));
  }
  ASSERT_TRUE(gate.WaitFor([&] { return gate.inside == 2; }));
  d.End();
  EXPECT_FALSE(d.Quiet());
  EXPECT_FALSE(d.Push(Acc(9), nullptr));
  gate.Open();
  d.Stop();
  EXPECT_TRUE(d.Quiet());
  EXPECT_EQ(gate.seen.size(), 2u) << "only the accesses in hand were handled";
  EXPECT_EQ(d.Waiting(), 0);
}

}  // namespace
}  // namespace qvl::service

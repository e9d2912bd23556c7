/*
 * Checks that tasks stop early, use the replaceable sleep, report crashes and drop their starter's
 * priority, and that a guarded vector survives many writers. Each case shares locals by reference
 * with a task and reads them after a Stop, Join or destructor has ended the thread. The hook
 * overrides are declared before the tasks in their scope.
 */
#include "base/task.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "base/guarded.h"
#include "base/hooks.h"

namespace qvl {
namespace {

using namespace std::chrono_literals;

TEST(Task, StopEndsALongWaitPromptly) {
  std::atomic<bool> finished{false};
  auto start = std::chrono::steady_clock::now();
  {
    Task t("sleeper", [&](std::stop_token st) {
      EXPECT_FALSE(Task::Wait(st, 1h));
      finished = true;
    });
    std::this_thread::sleep_for(20ms);
    t.Stop();
    EXPECT_FALSE(t.Running());
  }
  EXPECT_TRUE(finished);
  // The bound is far below the hour asked for, so passing means the stop request woke the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Task, FakeSleepDrivesWaitsWithoutRealTime) {
  std::vector<std::chrono::nanoseconds> slept;
  Override o(hooks::Sleep, [&](std::chrono::nanoseconds d) { slept.push_back(d); });
  int rounds = 0;
  Task t("ticker", [&](std::stop_token st) {
    while (rounds < 3 && Task::Wait(st, 60s)) rounds++;
  });
  // Joining comes first because rounds and slept are plain variables the task's thread writes.
  t.Join();
  EXPECT_EQ(rounds, 3);
  EXPECT_EQ(slept, (std::vector<std::chrono::nanoseconds>{60s, 60s, 60s}));
}

TEST(Task, ACrashIsReportedWithTheTasksName) {
  std::vector<std::string> lines;
  Override o(hooks::Panic, [&](std::string_view l) { lines.emplace_back(l); });
  // Join lets the body end by itself, so its report is in lines before the next task starts.
  Task("boom", [](std::stop_token) { throw std::runtime_error("bad thing"); }).Join();
  Task("odd", [](std::stop_token) { throw 42; }).Join();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("PANIC in boom: bad thing\n", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("PANIC in odd: unknown exception\n", 0), 0u) << lines[1];
}

// A thread that runs ahead of the rest (the decoy gate's) passes none of its
// priority on to the tasks it starts.
TEST(Task, ATaskRunsAtTheProgramsPriorityWhoeverStartsIt) {
  const int own = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  std::atomic<int> seen{1000};
  std::thread ahead([&] {
    // A lower nice value runs ahead, so own - 5 raises this thread.
    ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), own - 5), 0) << "needs root";
    Task started("started", [&](std::stop_token) { seen = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); });
  });
  ahead.join();
  EXPECT_EQ(seen, own);
}

TEST(Guarded, ManyThreadsLoseNoUpdate) {
  Guarded<std::vector<int>> g;
  {
    std::vector<Task> ts;
    for (int i = 0; i < 8; i++)
      ts.emplace_back("adder", [&](std::stop_token) {
        for (int j = 0; j < 1000; j++) g.lock()->push_back(j);
      });
  }
  // The inner scope has joined all eight tasks by now: 8 * 1000 = 8000.
  EXPECT_EQ(g.lock()->size(), 8000u);
}

}  // namespace
}  // namespace qvl

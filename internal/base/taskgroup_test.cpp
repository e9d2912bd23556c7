/*
 * Takes one group through a stop with a short budget, a late release and reuse. Tasks that heed
 * the stop or throw end within the budget, while one blocked on a future stays counted until the
 * promise is set.
 */
#include "base/taskgroup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "base/hooks.h"

namespace qvl {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, StopJoinsWhatEndsAndKeepsWhatIsStuck) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> stopped{0};
  Override quiet(hooks::Panic, [](std::string_view) {});
  TaskGroup g;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(g.Go("waits for a stop", [&](std::stop_token st) {
      Task::Wait(st, 1h);
      ++stopped;
    }));
  // Blind to stops, like a read of a pipe that never answers.
  ASSERT_TRUE(g.Go("stuck", [released](std::stop_token) { released.wait(); }));
  ASSERT_TRUE(g.Go("crashes", [](std::stop_token) { throw std::runtime_error("boom"); }));
  // The three waiters and the crashed task count as ended; the blocked one is the 1 left.
  EXPECT_EQ(g.Stop(50ms), 1u);
  EXPECT_EQ(stopped, 3);
  EXPECT_EQ(g.Unfinished(), 1u);

  release.set_value();
  EXPECT_EQ(g.Stop(5s), 0u);
  // Still usable after a stop.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(g.Go("later", [&](std::stop_token) { ran = true; }));
  EXPECT_EQ(g.Stop(5s), 0u);
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace qvl

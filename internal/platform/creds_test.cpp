/*
 * Checks RunAs against the real kernel, which takes root, so the fixture skips the tests for other
 * users. Callbacks store what they see in captured locals, and the assertions read these after
 * RunAs returns; the worker has been joined by then, so the locals need no lock. The refusal cases
 * also check that the callback never ran, and the last test samples the callers' credentials from
 * a separate thread while switches overlap.
 */
#include "platform/creds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testutil.h"

namespace qvl::platform {
namespace {

using testutil::TempDir;

constexpr uid_t kUid = 54321;
constexpr gid_t kGid = 54322;

using testutil::TaskEuid;

class Creds : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
  }
};

TEST_F(Creds, RunsAsTheAccountOnItsOwnThreadOnly) {
  TempDir dir;
  chmod(dir.Path().c_str(), 0777);
  testutil::WriteText(dir / "root-only", "secret");
  chmod((dir / "root-only").c_str(), 0600);
  // Taken before the switch, because gettid() inside the callback would name the worker.
  const pid_t caller = static_cast<pid_t>(gettid());
  uid_t seen_uid = 0;
  gid_t seen_gid = 0;
  int caller_euid = -1, made = -1, read_errno = 0, groups = -1;
  auto s = RunAs(kUid, kGid, [&] {
    seen_uid = geteuid();
    seen_gid = getegid();
    groups = getgroups(0, nullptr);
    caller_euid = TaskEuid(caller);
    made = open((dir / "made").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    if (made >= 0) close(made);
    // errno is per thread, so it must be copied out while still on the worker.
    if (open((dir / "root-only").c_str(), O_RDONLY) < 0) read_errno = errno;
  });
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(seen_uid, kUid);
  EXPECT_EQ(seen_gid, kGid);
  EXPECT_EQ(groups, 1);
  EXPECT_EQ(caller_euid, 0) << "the caller's thread must keep root's rights";
  EXPECT_GE(made, 0);
  EXPECT_EQ(read_errno, EACCES);
  struct stat st {};
  ASSERT_EQ(stat((dir / "made").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUid);
  EXPECT_EQ(st.st_gid, kGid);
  EXPECT_EQ(geteuid(), 0u);
  EXPECT_EQ(getegid(), 0u);
}

// With target 0 the ID comparisons pass (0 equals 0), and effective capabilities are cleared only
// when the effective user leaves 0, so NoEffectiveCaps is what refuses.
TEST_F(Creds, RootAsTheTargetKeepsRootsPowersAndRunsNothing) {
  bool ran = false;
  auto s = RunAs(0, 0, [&] { ran = true; });
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrKeptRoot));
  EXPECT_FALSE(ran);
}

TEST_F(Creds, AProcessWithoutRootCannotSwitch) {
  // Giving up all three user IDs can't be undone, so a forked child does it; exit code 3 means the
  // setup failed, 1 a wrong result.
  pid_t child = fork();
  if (child == 0) {
    if (setresuid(65534, 65534, 65534) != 0) _exit(3);
    bool ran = false;
    auto s = RunAs(kUid, kGid, [&] { ran = true; });
    _exit(!s && Is(s.error(), ErrSwitchFailed) && !ran && geteuid() == 65534 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Creds, ManyAtOnceNeverChangeAnotherThread) {
  std::mutex mu;
  std::set<pid_t> callers;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, samples{0}, wrong{0};
  std::thread monitor([&] {
    while (!done) {
      std::set<pid_t> snapshot;
      {
        std::lock_guard l(mu);
        snapshot = callers;
      }
      for (pid_t t : snapshot) {
        int e = TaskEuid(t);
        if (e > 0) ++bad;
        ++samples;
      }
    }
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&, i] {
      {
        std::lock_guard l(mu);
        callers.insert(static_cast<pid_t>(gettid()));
      }
      for (int k = 0; k < 30; ++k) {
        // Each caller has its own target, 54321 to 54326, so credentials leaking between workers
        // would show as a mismatch.
        const uid_t want = kUid + static_cast<uid_t>(i);
        uid_t got = 0;
        auto s = RunAs(want, kGid, [&] { got = geteuid(); });
        if (!s || got != want || geteuid() != 0) ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  // Set only after the callers are joined, so that sampling spans all their switches.
  done = true;
  monitor.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(samples.load(), 0);
  EXPECT_EQ(TaskEuid(static_cast<pid_t>(gettid())), 0);
}

}  // namespace
}  // namespace qvl::platform

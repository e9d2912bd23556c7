// The server's parts on a temporary data root: status publishing, reload,
// process holds at start, the watch monitor and the intake callbacks.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sys/stat.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "alerts/alerts.h"
#include "base/testutil.h"
#include "config/state.h"
#include "base/text.h"
#include "config/public.h"
#include "notify/notify.h"
#include "paths/paths.h"
#include "platform/freezer.h"
#include "platform/testchild.h"
#include "procinfo/procinfo.h"
#include "service/dispatch.h"
#include "service/server.h"
#include "service/service.h"
#include "service/fixture_test.h"
#include "svcctl/svcctl.h"

extern char** environ;

namespace qvl::service {
namespace {

using namespace std::chrono_literals;

using testing::Eventually;
using testing::Root;

// The service and the programs it runs have a soft limit of open files of
// kOpenFiles, whatever the service was started with: a higher one is
// lowered, a lower one raised (up to the hard limit, which is kept).
TEST(OpenFiles, TheServiceAndWhatItRunsKeepAModestSoftLimit) {
  rlimit was{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
  auto soft = [] {
    auto out = qvl::Run(Command{.argv = {"/bin/sh", "-c", "ulimit -Sn"}});
    return out ? std::string(TrimSpace(out->out)) : std::string("?");
  };
  for (rlim_t start : {kOpenFiles * 4, kOpenFiles / 4}) {
    if (start > was.rlim_max) continue;  // this machine can't raise it that far
    rlimit r = was;
    r.rlim_cur = start;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &r), 0);
    LimitOpenFiles();
    rlimit now{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, std::min(kOpenFiles, was.rlim_max));
    EXPECT_EQ(now.rlim_max, was.rlim_max);
    EXPECT_EQ(soft(), std::to_string(std::min(kOpenFiles, was.rlim_max)));
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
  // A hard limit below kOpenFiles is as far as it goes (in a child: a hard
  // limit lowered may not come back up).
  if (was.rlim_max < kOpenFiles / 2) return;
  const pid_t kid = fork();
  if (kid == 0) {
    const rlimit low{kOpenFiles / 8, kOpenFiles / 2};
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(2);
    LimitOpenFiles();
    rlimit now{};
    _exit(getrlimit(RLIMIT_NOFILE, &now) == 0 && now.rlim_cur == kOpenFiles / 2 && now.rlim_max == kOpenFiles / 2 ? 0
                                                                                                                  : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(kid, &status, 0), kid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Publish, ABurstOfBackgroundPublishesGivesAtMostTwoWritesWithTheCountsAlwaysWritten) {
  Root r;
  server s(false);
  ASSERT_TRUE(s.reload());
  for (int i = 0; i < 100; ++i) s.publishSoon();
  ASSERT_TRUE(Eventually([&] { return !s.pubQueued && s.publishes >= 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_LE(s.publishes.load(), 2);
  const std::string text = testutil::ReadText(paths::PublicStatusFile());
  EXPECT_NE(text.find("\"waiting\": 0"), std::string::npos) << text;
  EXPECT_NE(text.find("\"cutOff\": 0"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"latest\""), std::string::npos) << text;
}

TEST(Reload, ADamagedSettingsFileKeepsTheSettingsInForce) {
  Root r;
  server s(false);
  ASSERT_TRUE(s.reload());
  auto before = s.settings();
  testutil::WriteText(paths::ConfigFile(), "{\"preset\": ");
  auto st = s.reload();
  ASSERT_FALSE(st);
  EXPECT_EQ(s.settings(), before);
  std::filesystem::remove(paths::ConfigFile());
  auto gone = s.reload();
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().Text().find("QVL is not installed"), std::string::npos) << gone.error().Text();
}

TEST(Holds, OnlyLiveUnfrozenPendingEntriesWithTheSameStartAreResumedAndPendingEmpties) {
  Root r;
  server s(false);
  auto fp = [](uint32_t pid, int64_t ct, std::string image) {
    config::FrozenProcess f;
    f.PID = pid, f.CreateTime = ct, f.Image = std::move(image);
    return f;
  };
  config::State st;
  st.Pending = {fp(4000001, 10, "/tmp/go"), fp(4000002, 20, "/tmp/frozen"), fp(4000003, 30, "/tmp/other start"),
                fp(4000004, 40, "/tmp/gone\nforged line")};
  st.Frozen = {fp(4000002, 20, "/tmp/frozen")};
  // 4000003 lives with another start time now; 4000004 is gone.
  auto alive = [](uint32_t pid, int64_t ct) { return (pid == 4000001 && ct == 10) || (pid == 4000002) || (pid == 4000003 && ct == 31); };
  const auto go = letGo(st.Pending, st.Frozen, alive);
  ASSERT_EQ(go.size(), 1u);
  EXPECT_EQ(go[0].PID, 4000001u);
  s.resumePending(st, alive);
  EXPECT_TRUE(st.Pending.empty());
  const std::string log = r.Log();
  EXPECT_NE(log.find("let go of \"/tmp/go\" (pid 4000001): frozen while QVL was deciding"), std::string::npos) << log;
  EXPECT_EQ(log.find("4000002"), std::string::npos);
}

TEST(Monitor, WatchingFileFollowsTheWatchAndEachFullDiskAccessWaitRaisesOneAlert) {
  Root r;
  testutil::FakeClock clock(Time::Unix(1'700'000'000));
  server s(false);
  ASSERT_TRUE(s.reload());
  Monitor m;
  WatchState noAccess;
  noAccess.err = eswatch::ErrNoDiskAccess;
  auto poll = [&](const WatchState& ws, int n) {
    for (int i = 0; i < n; ++i) {
      s.monitorPoll(m, ws, Now());
      clock.now = clock.now.Add(100ms);
    }
  };
  auto alertsOnFile = [] {
    auto list = alerts::List(0);
    return list ? list->size() : 0u;
  };
  // 125 s without access: the waiting line at polls 20 and 120 and one alert.
  poll(noAccess, 1251);
  ASSERT_TRUE(Eventually([&] { return alertsOnFile() == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(alertsOnFile(), 1u);
  auto list = alerts::List(0);
  EXPECT_EQ(list->front().Kind, "audit-disabled");
  EXPECT_EQ(list->front().Tier, "critical");
  EXPECT_EQ(CountOf(r.Log(), "waiting for Full Disk Access (System Settings > Privacy & Security > Full Disk Access: "
                             "Brisvane)"),
            13u);

  // Access granted: up once it has run for more than 300 ms.
  WatchState up;
  up.running = true;
  up.since = clock.now;
  poll(up, 3);
  EXPECT_FALSE(std::filesystem::exists(svcctl::WatchingFile()));
  poll(up, 2);
  EXPECT_EQ(testutil::ReadText(svcctl::WatchingFile()), std::to_string(getpid()));
  EXPECT_TRUE(s.listening.Closed());
  poll(WatchState{}, 1);
  EXPECT_FALSE(std::filesystem::exists(svcctl::WatchingFile()));

  // A later wait gets its own alert.
  poll(noAccess, 1210);
  ASSERT_TRUE(Eventually([&] { return alertsOnFile() == 2; }));
}

TEST(Intake, AHardLinkIsWatchedNotedAsEvasionAndCountsAsARead) {
  Root r;
  server s(false);
  s.prepare();
  eswatch::Event e;
  e.At = Now();
  e.Op = eswatch::Op::Link;
  e.Path = "/home/p/.ssh/id_rsa";
  e.Alias = "/tmp/x\n2026-01-01 00:00:00.000 forged";
  e.Proc.PID = static_cast<uint32_t>(getpid());
  e.Proc.UID = geteuid();
  e.Proc.Image = "/usr/bin/ln";
  e.SecondName = true;
  s.onEvent(e);
  const Item it = s.box.Next();
  ASSERT_EQ(it.kind, Item::Access);
  EXPECT_EQ(it.access.Op, detect::Op::Read);
  EXPECT_EQ(it.access.Path, e.Path);
  EXPECT_EQ(it.access.Alias, e.Alias);
  EXPECT_TRUE(it.access.SecondName);
  EXPECT_EQ(it.access.PID, e.Proc.PID);
  EXPECT_EQ(it.access.UserID, std::to_string(geteuid()));
  EXPECT_FALSE(it.access.User.empty());
  const std::string log = r.Log();
  EXPECT_NE(log.find("bait \"/home/p/.ssh/id_rsa\" was given another name: \"/tmp/x\\n2026-01-01"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("\n2026-01-01 00:00:00.000 forged"), std::string::npos) << "a line feed forged a line";
}

TEST(Intake, AnAccessOfAnExitedProcessGoesToItsLivingAncestor) {
  Root r;
  server s(false);
  const char* argv[] = {"/bin/true", nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
  waitpid(child, nullptr, 0);
  eswatch::Event e;
  e.At = Now();
  e.Op = eswatch::Op::Read;
  e.Path = "/home/p/wallet.dat";
  e.Proc.PID = static_cast<uint32_t>(child);
  e.Proc.PPID = static_cast<uint32_t>(getpid());
  e.Proc.Image = "/usr/bin/true";
  s.onEvent(e);
  const Item it = s.box.Next();
  ASSERT_EQ(it.kind, Item::Access);
  EXPECT_EQ(it.access.PID, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(it.access.Image, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_NE(r.Log().find(fmt::format("bait \"/home/p/wallet.dat\" was opened by \"/usr/bin/true\" (pid {}), which had "
                                     "already exited; put down to",
                                     child)),
            std::string::npos)
      << r.Log();
}

TEST(Intake, TheLoggersLineOfAnOpenTheGateHandedOnJoinsIt) {
  Root r;
  server s(false);
  s.prepare();
  const auto self = static_cast<uint32_t>(getpid());
  detect::Access held;
  held.Time = Now();
  held.Op = detect::Op::Read;
  held.Path = "/home/p/.ssh/id_rsa";
  held.PID = self;
  held.Image = "/home/p/Downloads/grab";
  held.Gate = true;
  s.gateHeld(held);
  const Item first = s.box.Next();
  ASSERT_EQ(first.kind, Item::Access);
  EXPECT_TRUE(first.access.Gate);
  EXPECT_EQ(first.access.UserID, std::to_string(geteuid()));
  auto line = [&](std::string path, eswatch::Op op) {
    eswatch::Event e;
    e.At = Now();
    e.Op = op;
    e.Path = std::move(path);
    e.Proc.PID = self;
    e.Proc.UID = geteuid();
    e.Proc.Image = held.Image;
    return e;
  };
  // The same open's line joins it; its write and another decoy's open don't.
  s.onEvent(line(held.Path, eswatch::Op::Read));
  s.onEvent(line(held.Path, eswatch::Op::Write));
  s.onEvent(line("/home/p/.aws/credentials", eswatch::Op::Read));
  const Item next = s.box.Next();
  ASSERT_EQ(next.kind, Item::Access);
  EXPECT_EQ(next.access.Op, detect::Op::Write);
  EXPECT_FALSE(next.access.Gate);
  EXPECT_EQ(s.box.Next().access.Path, "/home/p/.aws/credentials");
  // Joined once: a later open of the same decoy is an access of its own.
  s.onEvent(line(held.Path, eswatch::Op::Read));
  EXPECT_EQ(s.box.Next().access.Path, held.Path);
}

TEST(Holds, AtStartWhatTheFrozenGroupHoldsWithoutARecordIsLetGo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // A group of this test's own: it lets go of every member it has no record
  // of, and the other tests of this program run beside it.
  const std::string group = "qvl.test-unrecorded-" + std::to_string(getpid());
  Override<decltype(platform::FreezerGroupName)> groupHook{platform::FreezerGroupName, [group] { return group; }};
  Root r;
  server s(false);
  const char* argv[] = {"/bin/sleep", "30", nullptr};
  pid_t loose = 0, kept = 0;
  ASSERT_EQ(posix_spawn(&loose, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  ASSERT_EQ(posix_spawn(&kept, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  struct End {
    pid_t a, b;
    ~End() {
      for (pid_t p : {a, b}) kill(p, SIGKILL);
      for (pid_t p : {a, b}) waitpid(p, nullptr, 0);
      (void)platform::RemoveFreezer();
    }
  } end{loose, kept};
  const auto l = static_cast<uint32_t>(loose), k = static_cast<uint32_t>(kept);
  ASSERT_TRUE(Eventually([&] { return procinfo::CreateTime(l) && procinfo::CreateTime(k); }));
  Status held = platform::HoldInFreezer(l);
  if (!held && held.error().Text() == "no process freezer is mounted") GTEST_SKIP() << "no freezer here";
  ASSERT_TRUE(held);
  ASSERT_TRUE(platform::HoldInFreezer(k));
  ASSERT_TRUE(config::UpdateState([&](config::State& st) {
    st.Frozen.push_back(config::FrozenProcess{.PID = k, .CreateTime = *procinfo::CreateTime(k), .Image = "/bin/sleep"});
    return Ok();
  }));
  s.releaseUnrecorded();
  EXPECT_FALSE(platform::InFreezer(l));
  EXPECT_TRUE(platform::InFreezer(k));
  const std::string log = r.Log();
  EXPECT_NE(log.find(fmt::format("(pid {}): held in the frozen group, but no record names it", loose)),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(fmt::format("(pid {})", kept)), std::string::npos) << log;
}

// A hold outlives the service that took it: its record keeps the group the
// process came from, and the next run, which never saw that group, lets the
// process go back there.
TEST(Holds, AfterARestartTheLetGoPutsTheProcessBackInItsOwnGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  if (platform::FreezerHierarchy().empty()) GTEST_SKIP() << "no freezer here";
  const std::string group = "qvl.test-home-" + std::to_string(getpid());
  Override<decltype(platform::FreezerGroupName)> groupHook{platform::FreezerGroupName, [group] { return group; }};
  Root r;
  qvl::testutil::OwnGroup own(group + ".own");
  ASSERT_TRUE(own.Ok());
  qvl::testutil::Child person = qvl::testutil::Child::Spawn({"/bin/sleep", "30"});
  const auto pid = person.UPid();
  ASSERT_TRUE(Eventually([&] { return procinfo::ImagePath(pid).value_or("") == "/bin/sleep" ||
                                      procinfo::ImagePath(pid).value_or("") == "/usr/bin/sleep"; }));
  ASSERT_TRUE(own.Take(person.Pid()));
  struct End {
    ~End() { (void)platform::RemoveFreezer(); }
  } end;
  // The first run freezes it as a catch does, records the hold as undecided,
  // and ends.
  qvl::testutil::Child first = qvl::testutil::Child::Fork([&](int out) {
    server s(false);
    const engine::TreeFreeze t = s.SuspendTree(pid);
    const Status st = s.UpdateState([&](config::State& x) {
      x.Pending.push_back(config::FrozenProcess{.PID = pid, .CreateTime = *procinfo::CreateTime(pid), .Image = "/bin/sleep"});
      return Ok();
    });
    const std::string line = t.PIDs.size() == 1 && st ? "held\n" : "not held\n";
    (void)!write(out, line.data(), line.size());
  });
  ASSERT_EQ(first.ReadLine(), "held");
  first.Reap();
  ASSERT_TRUE(platform::InFreezer(pid));
  auto st = config::LoadState();
  ASSERT_TRUE(st);
  ASSERT_EQ(st->Pending.size(), 1u);
  EXPECT_TRUE(std::ranges::any_of(st->Pending[0].HomeGroups, [&](const std::string& l) { return l.ends_with(":" + own.path); }));
  // The next run starts: what was held while undecided goes home, running.
  server s(false);
  s.resumePending(*st, procinfo::Alive);
  EXPECT_FALSE(platform::InFreezer(pid));
  EXPECT_TRUE(own.Holds(person.Pid()));
  EXPECT_NE(qvl::testutil::ProcState(person.Pid()), 'T');
}

// Once pumped, accesses reach the dispatcher with nobody taking items off
// the main loop (busy with a health check, say): those that waited first,
// then the new ones, in order; a full dispatcher refuses them.
TEST(Intake, PumpedAccessesReachTheDispatcherWhileTheLoopIsBusy) {
  std::stop_source ctx;
  Mailbox box(ctx.get_token());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint32_t> handled;
  Dispatcher disp(
      [&](const detect::Access& a) {
        std::lock_guard l(mu);
        handled.push_back(a.PID);
        cv.notify_all();
      },
      nullptr, 1, 3);
  auto acc = [](uint32_t pid) {
    detect::Access a;
    a.PID = pid;
    a.Path = "/bait";
    return a;
  };
  ASSERT_TRUE(box.PutAccess(acc(7)));
  ASSERT_TRUE(box.PutAccess(acc(7)));
  box.Pump([&](detect::Access a) { return disp.Push(std::move(a), nullptr); });
  ASSERT_TRUE(box.PutAccess(acc(7)));
  {
    std::unique_lock l(mu);
    EXPECT_TRUE(cv.wait_for(l, 30s, [&] { return handled.size() == 3; }));
    EXPECT_EQ(handled, (std::vector<uint32_t>{7, 7, 7}));
  }
  disp.Stop();
  EXPECT_FALSE(box.PutAccess(acc(8)));  // refused by the pump: told to the caller
}

TEST(Intake, AFullEventQueueTellsTheFirstDropThenCountsAtMostOnceAMinute) {
  Root r;
  testutil::FakeClock clock(Time::Unix(1'700'000'000));
  server s(false);
  auto acc = [](uint32_t pid) {
    detect::Access a;
    a.PID = pid;
    a.Path = "/bait";
    a.Image = "/tmp/evil\nname";
    return a;
  };
  for (int i = 0; i < kEventQueue; ++i) s.enqueue(acc(1));
  for (int i = 0; i < 3; ++i) s.enqueue(acc(2));
  std::string log = r.Log();
  EXPECT_EQ(CountOf(log, "too many bait opens at once"), 1u) << log;
  EXPECT_NE(log.find("too many bait opens at once: dropped one by pid 2 (\"/tmp/evil\\nname\")"), std::string::npos)
      << log;
  s.flushDrops();
  EXPECT_EQ(CountOf(r.Log(), "too many bait opens at once"), 1u);
  clock.now = clock.now.Add(61s);
  s.flushDrops();
  EXPECT_NE(r.Log().find("too many bait opens at once: dropped 2\n"), std::string::npos) << r.Log();
}

}  // namespace
}  // namespace qvl::service

namespace qvl::service {
namespace {

constexpr int kHung = -100;

// In a child: opens the crash log on the root, then dies of `fault`.
int CrashWith(const std::string& root, const std::function<void()>& fault) {
  const pid_t pid = fork();
  if (pid == 0) {
    paths::Root = [root] { return root; };
    if (!OpenCrashLog("v9.9.9")) _exit(3);
    fault();
    _exit(0);
  }
  // A report that hangs would hold the test for ever: one that has not
  // ended within half a minute is ended, and answered as kHung.
  int status = 0;
  for (int i = 0; waitpid(pid, &status, WNOHANG) == 0; ++i) {
    if (i == 3000) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return kHung;
    }
    std::this_thread::sleep_for(10ms);
  }
  return WIFSIGNALED(status) ? WTERMSIG(status) : -WEXITSTATUS(status);
}

TEST(CrashLog, FaultsAndUncaughtExceptionsAreAppendedAndAFullLogIsMovedAside) {
  testutil::TempDir dir;
  const std::string data = dir.Path() + "/Library/Application Support/Brisvane/Data";
  const std::string log = data + "/crash.log";
  testutil::WriteText(log, std::string(6 << 20, 'x'));
  EXPECT_EQ(CrashWith(dir.Path(), [] { raise(SIGSEGV); }), SIGSEGV);
  EXPECT_EQ(std::filesystem::file_size(log + ".1"), static_cast<uintmax_t>(6 << 20)) << "a full log is kept aside";
  // Thrown where nothing catches it (the test body would).
  EXPECT_EQ(CrashWith(dir.Path(), [] { std::thread([] { throw std::runtime_error("no way on"); }).join(); }), SIGABRT);
  const std::string text = testutil::ReadText(log);
  EXPECT_TRUE(text.starts_with("--- service v9.9.9 started ")) << text;
  EXPECT_NE(text.find("fatal error: SEGV\n"), std::string::npos) << text;
  EXPECT_NE(text.find("fatal error: uncaught exception: no way on\n"), std::string::npos) << text;
  EXPECT_EQ(CountOf(text, "--- service v9.9.9 started "), 2u) << "appended, never truncated";
  struct stat sb {};
  ASSERT_EQ(stat(log.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

// A heap found corrupt aborts inside the allocator, with the allocator's lock
// held: the report allocates nothing, so it writes the stack and the process
// ends instead of waiting on that lock.
TEST(CrashLog, AFaultInsideTheAllocatorIsReportedWithItsStack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps no such lists to find corrupt";
#endif
  testutil::TempDir dir;
  const std::string data = dir.Path() + "/Library/Application Support/Brisvane/Data";
  std::filesystem::create_directories(data);
  const std::string log = data + "/crash.log";
  const auto spoilTheHeap = [] {
    // Once a second thread has run the allocator takes its locks.
    std::thread([] {}).join();
    // What the thread's cache holds of small blocks is taken out, so that
    // the report's own allocations (had it any) would need that lock too, as
    // they do on a thread that ends.
    [[maybe_unused]] static void* volatile taken;
    for (size_t n = 8; n <= 1032; n += 16)
      for (int i = 0; i < 8; ++i) taken = malloc(n);
    void* const volatile block = malloc(4096);
    taken = malloc(4096);  // keeps the block off the heap's end
    free(block);
    // Freed again: the allocator finds it freed already, under its lock.
    free(block);
  };
  EXPECT_EQ(CrashWith(dir.Path(), spoilTheHeap), SIGABRT);
  const std::string text = testutil::ReadText(log);
  EXPECT_NE(text.find("fatal error: ABRT\n"), std::string::npos) << text;
  EXPECT_NE(text.find("(abort+"), std::string::npos) << "the stack, through the allocator's abort\n" << text;
}

// ---- Activity log, learning notice and weekly summary ----------------------------

// Local time is UTC for these tests; 2026-03-16 is a Monday.
struct UTC {
  UTC() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  ~UTC() {
    unsetenv("TZ");
    tzset();
  }
};

TEST(Activity, TouchesAndShieldBlocksReachTheFile) {
  Root r;
  server s(false);
  ASSERT_TRUE(s.reload());
  s.touched(Now(), true);  // before the log is open: nothing to count into
  s.startActivity();
  s.touched(Now(), true);
  s.touched(Now(), true);
  s.touched(Now(), false);
  s.saveActivity();
  const std::string text = testutil::ReadText(paths::DataDir() + "/activity.json");
  EXPECT_NE(text.find("\"seeded\":true"), std::string::npos) << text;
  EXPECT_NE(text.find("\"quiet\":2,\"alerts\":1}"), std::string::npos) << text;
}

TEST(Learning, NoticeOnceWhenSomeoneIsThereAndNeverForAnOldPeriod) {
  UTC utc;
  Root r;
  testutil::FakeClock clock(Time::Date(2026, 3, 16, 10, 0, 0));
  config::Config c = config::Defaults();
  c.Responses[config::kWarn] = {config::kFreeze};
  c.LearningUntil = clock.now.Add(-1h);
  c.Ignore.resize(2);
  ASSERT_TRUE(config::SaveConfig(c));
  server s(false);
  ASSERT_TRUE(s.reload());
  std::vector<std::string> inputs;
  bool someone = false;
  s.notifyCommand = [&](std::string_view in) -> Result<bool> {
    inputs.emplace_back(in);
    return someone;
  };
  s.learningCheck();
  EXPECT_EQ(inputs.size(), 1u);
  EXPECT_TRUE(config::LoadState()->LearningNotice.IsZero());  // tried again later
  someone = true;
  s.learningCheck();
  s.learningCheck();
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[1], "{\"learningEnded\":true,\"trusted\":2}");
  EXPECT_EQ(config::LoadState()->LearningNotice, c.LearningUntil);
  EXPECT_NE(r.Log().find("learning mode ended (2026-03-16T09:00:00Z); user notified"), std::string::npos) << r.Log();

  c.LearningUntil = clock.now.Add(-8 * 24h);
  ASSERT_TRUE(config::SaveConfig(c));
  ASSERT_TRUE(s.reload());
  s.learningCheck();
  EXPECT_EQ(inputs.size(), 2u);
  EXPECT_EQ(config::LoadState()->LearningNotice, c.LearningUntil);
  EXPECT_EQ(r.Log().find("learning mode ended (2026-03-08"), std::string::npos) << r.Log();
}

TEST(Dial, ThePhoneHostIsLookedUpAgainAndKeptInTheStateButNotWhileCutOff) {
  Root r;
  ASSERT_TRUE(config::SaveConfig(config::Defaults()));
  server s(false);
  ASSERT_TRUE(s.reload());
  {
    auto in = s.mu.lock();
    in->secrets.Phone.Kind = "ntfy";
    in->secrets.Phone.Ntfy = {.Server = "https://ntfy.test/", .Topic = "t"};
    if (!in->dial) in->dial = std::make_shared<notify::DialCache>();
  }
  std::vector<std::string> asked;
  Override look(notify::hooks::LookupHost,
                [&](std::string_view host, std::chrono::milliseconds) -> Result<std::vector<std::string>> {
                  asked.emplace_back(host);
                  return std::vector<std::string>{"192.0.2.7"};
                });
  ASSERT_TRUE(config::UpdateState([](config::State& st) {
    st.Isolation = config::Isolation{.Since = Now()};
    return Ok();
  }));
  s.refreshDial({});
  EXPECT_TRUE(asked.empty()) << "while the Mac is cut off the addresses stay as they are";
  ASSERT_TRUE(config::UpdateState([](config::State& st) {
    st.Isolation.reset();
    return Ok();
  }));
  s.refreshDial({});
  EXPECT_EQ(asked, std::vector<std::string>{"ntfy.test"});
  auto st = config::LoadState();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->DialCache["ntfy.test"], std::vector<std::string>{"192.0.2.7"});
}

TEST(Weekly, AttemptRecordedFirstThreeSendsThenSent) {
  UTC utc;
  Root r;
  const Time monday = Time::Date(2026, 3, 16, 10, 0, 0);
  testutil::FakeClock clock(monday);
  config::Config c = config::Defaults();
  c.WeeklySummary = true;
  c.WeeklySince = monday.Add(-30 * 24h);
  ASSERT_TRUE(config::SaveConfig(c));
  server s(false);
  ASSERT_TRUE(s.reload());
  s.mu.lock()->secrets.Phone.Kind = "ntfy";
  std::vector<notify::Message> sent;
  int fails = 3;
  s.phoneSend = [&](const config::PhoneConfig&, notify::DialCache&, const notify::Message& m) -> Status {
    sent.push_back(m);
    if (fails-- > 0) return Fail(Error::New("no route"));
    return Ok();
  };
  const Time start = clock.now;  // building the server may have slept
  s.weeklyCheck();
  ASSERT_TRUE(Eventually([&] { return !s.weeklySending; }));
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].Priority, 2);
  EXPECT_TRUE(sent[0].Title.starts_with("QVL weekly summary")) << sent[0].Title;
  EXPECT_EQ(sent[0].Body, "This week: no baits planted, 0 catches.");
  EXPECT_GE(clock.now.Sub(start), 14s);  // 2, 4 and 8 s after the failures (other tasks may sleep too)
  auto st = config::LoadState();
  EXPECT_EQ(st->Weekly.Tries, 1);
  EXPECT_EQ(st->Weekly.Tried, start);
  EXPECT_TRUE(st->Weekly.Sent.IsZero());
  EXPECT_NE(r.Log().find("weekly summary: no route (tried again in an hour)"), std::string::npos) << r.Log();

  s.weeklyCheck();  // not an hour yet
  EXPECT_EQ(sent.size(), 3u);
  clock.now = monday.Add(2h);
  s.weeklyCheck();
  ASSERT_TRUE(Eventually([&] { return !s.weeklySending; }));
  ASSERT_EQ(sent.size(), 4u);
  st = config::LoadState();
  EXPECT_EQ(st->Weekly.Tries, 2);
  EXPECT_FALSE(st->Weekly.Sent.Before(monday.Add(2h))) << st->Weekly.Sent.RFC3339();
  EXPECT_NE(r.Log().find("weekly summary sent"), std::string::npos) << r.Log();
  s.weeklyCheck();  // sent for this week
  EXPECT_EQ(sent.size(), 4u);
}

}  // namespace
}  // namespace qvl::service

#include <signal.h>
#include <unistd.h>

#include <poll.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/hooks.h"
#include "platform/freezer.h"
#include "platform/proc.h"
#include "platform/testchild.h"
#include "procinfo/internal.h"

namespace qvl::procinfo {
namespace {

using testutil::Child;
using testutil::ProcState;
using testutil::WaitFor;

const uint32_t kSelf = static_cast<uint32_t>(getpid());

// Held: in the frozen group (a tree freeze before the verdict), or stopped
// (a hold once the verdict froze it, or where no freezer is mounted).
bool Frozen(pid_t pid) {
  return WaitFor([&] { return platform::InFreezer(static_cast<uint32_t>(pid)) || ProcState(pid) == 'T'; });
}
bool Running(pid_t pid) {
  return WaitFor([&] {
    return (ProcState(pid) == 'S' || ProcState(pid) == 'R') && !platform::InFreezer(static_cast<uint32_t>(pid));
  });
}

// Records every signal sent while it lives (and still sends it).
struct SignalLog {
  std::vector<std::pair<uint32_t, int>> sent;
  Override<decltype(SendSignal)> guard{SendSignal,
                                       [this](uint32_t pid, int sig, const std::function<Status()>& check) {
                                         Status st = platform::Signal(pid, sig, check);
                                         if (st) sent.emplace_back(pid, sig);
                                         return st;
                                       }};
  size_t count(int sig) const {
    return static_cast<size_t>(std::count_if(sent.begin(), sent.end(), [&](auto& s) { return s.second == sig; }));
  }
};

// A shell with two sleeping children; its process group dies with the test.
struct ShellTree {
  Child sh = Child::Spawn({"/bin/sh", "-c", "sleep 300 & sleep 300 & wait"});
  std::vector<uint32_t> members;
  ShellTree() {
    WaitFor([&] {
      auto snap = Snapshot();
      if (!snap) return false;
      members = Tree(*snap, sh.UPid());
      return members.size() == 3;
    });
  }
};

TEST(Refusals, NeverTheKernelInitOrThisProgram) {
  for (uint32_t pid : {0u, 1u, kSelf}) {
    Status s = Suspend(pid);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), fmt::format("refusing to freeze pid {}", pid));
    EXPECT_TRUE(IsRefusal(s.error()));
    Status k = Kill(pid, 0);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().Text(), fmt::format("refusing to kill pid {}", pid));
    Status n = ShutdownSockets(pid);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Text(), fmt::format("refusing to touch pid {}", pid));
    TreeFreeze t = SuspendTree(pid);
    EXPECT_TRUE(t.pids.empty());
    ASSERT_FALSE(t.err);
    EXPECT_EQ(t.err.error().Text(), fmt::format("refusing to freeze pid {}", pid));
    Status kt = KillTree(pid, 0);
    ASSERT_FALSE(kt);
    EXPECT_EQ(kt.error().Text(), fmt::format("refusing to kill pid {}", pid));
    EXPECT_TRUE(SuspendTreeExcept(pid, {}, nullptr).empty());
  }
}

TEST(Refusals, NeverItsOwnParentsNorWhatTheServiceStarted) {
  // The parent that started this program (the test runner here, the keeper
  // or a harness for the service).
  const auto parent = static_cast<uint32_t>(getppid());
  EXPECT_TRUE(OwnLine(parent));
  EXPECT_FALSE(Suspend(parent));
  EXPECT_TRUE(SuspendTree(parent).pids.empty());
  EXPECT_FALSE(Kill(parent, 0));
  EXPECT_FALSE(Hold(parent, CreateTime(parent).value_or(0)));
  // A child is frozen here; in the service, which starts only its own
  // helpers, it is spared.
  Child c = Child::Spawn({"/bin/sleep", "30"});
  EXPECT_FALSE(OwnLine(c.UPid()));
  SpareOwnChildren = true;
  EXPECT_TRUE(OwnLine(c.UPid()));
  EXPECT_FALSE(Suspend(c.UPid()));
  EXPECT_TRUE(SuspendTree(c.UPid()).pids.empty());
  SpareOwnChildren = false;
}

TEST(TreeFreeze, ParentFirstOnceAndKilledChildrenFirst) {
  ShellTree tree;
  ASSERT_EQ(tree.members.size(), 3u);
  const uint32_t sh = tree.sh.UPid();
  const int64_t ct = CreateTime(sh).value_or(0);

  SignalLog log;
  TreeFreeze t = SuspendTree(sh);
  ASSERT_TRUE(t.err) << t.err.error().Text();
  EXPECT_EQ(t.pids, tree.members);  // the shell first, then its children by ID
  // Held in the frozen group, with no stop signal its shell would see.
  for (uint32_t pid : tree.members) EXPECT_TRUE(platform::InFreezer(pid)) << pid;
  for (uint32_t pid : tree.members) EXPECT_NE(ProcState(static_cast<pid_t>(pid)), 'T') << pid;
  EXPECT_EQ(log.count(SIGSTOP), 0u);

  // Frozen already: the plain freeze adds the stop (pending while the group
  // holds it), counted once; the tree freezes find nothing new.
  Status again = Suspend(sh);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), errFrozenAlready));
  EXPECT_EQ(again.error().Text(), "it's frozen already");
  TreeFreeze t2 = SuspendTree(sh);
  EXPECT_TRUE(t2.pids.empty());
  ASSERT_FALSE(t2.err);
  EXPECT_TRUE(Is(t2.err.error(), errFrozenAlready));
  EXPECT_TRUE(SuspendTreeExcept(sh, {}, nullptr).empty());
  EXPECT_EQ(log.count(SIGSTOP), 1u);

  // Another process continued a child: the frozen group still holds it, and
  // a second freeze counts it once.
  ASSERT_TRUE(WaitFor([&] { return platform::InFreezer(tree.members[1]); }));
  kill(static_cast<pid_t>(tree.members[1]), SIGCONT);
  Status re = Suspend(tree.members[1]);
  ASSERT_FALSE(re);
  EXPECT_TRUE(Is(re.error(), errFrozenAlready));
  EXPECT_TRUE(platform::InFreezer(tree.members[1]));

  // A start time that isn't the process's: nothing happens to it.
  Status wrong = KillTree(sh, ct + 1);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), fmt::format("pid {} is gone", sh));
  Status wrong_resume = Resume(sh, ct + 1);
  ASSERT_FALSE(wrong_resume);
  EXPECT_EQ(wrong_resume.error().Text(), fmt::format("pid {} is gone", sh));
  EXPECT_EQ(log.count(SIGKILL), 0u);
  EXPECT_EQ(log.count(SIGCONT), 0u);
  EXPECT_EQ(frozenCreateTime(sh), ct);

  ASSERT_TRUE(KillTree(sh, ct));
  const std::vector<std::pair<uint32_t, int>> killed = {
      {tree.members[2], SIGKILL}, {tree.members[1], SIGKILL}, {sh, SIGKILL}};
  EXPECT_EQ(std::vector(log.sent.end() - 3, log.sent.end()), killed);
  EXPECT_TRUE(WaitFor([&] { return ProcState(tree.sh.Pid()) == 'Z'; }));
  for (uint32_t pid : tree.members) EXPECT_FALSE(frozenCreateTime(pid)) << pid;
}

TEST(TreeFreeze, ExceptLeavesTheChosenRunning) {
  ShellTree tree;
  ASSERT_EQ(tree.members.size(), 3u);
  const uint32_t sh = tree.sh.UPid();
  auto frozen = SuspendTreeExcept(sh, {tree.members[1]}, [&](uint32_t pid) { return pid != tree.members[2]; });
  EXPECT_EQ(frozen, std::vector<uint32_t>{sh});
  EXPECT_TRUE(Frozen(tree.sh.Pid()));
  for (uint32_t pid : {tree.members[1], tree.members[2]}) {
    EXPECT_NE(ProcState(static_cast<pid_t>(pid)), 'T');
    EXPECT_FALSE(platform::InFreezer(pid));
  }

  ASSERT_TRUE(Resume(sh, 0));
  EXPECT_TRUE(Running(tree.sh.Pid()));
  EXPECT_FALSE(frozenCreateTime(sh));
  ASSERT_TRUE(KillTree(sh, 0));
}

TEST(TreeFreeze, ChildrenThatComeAndGoMidWalk) {
  Child sh = Child::Spawn({"/bin/sh", "-c", "while :; do /bin/true; done"});
  ASSERT_TRUE(WaitFor([&] { return CreateTime(sh.UPid()).has_value(); }));
  for (int i = 0; i < 50; ++i) {
    auto snap = Snapshot();
    ASSERT_TRUE(snap);
    auto members = Tree(*snap, sh.UPid());
    ASSERT_EQ(members.front(), sh.UPid());
    for (uint32_t pid : members) {
      ParentChain(*snap, pid, 4);
      (void)Args(pid);
      (void)CreateTime(pid);
    }
  }
  TreeFreeze t = SuspendTree(sh.UPid());
  ASSERT_TRUE(t.err) << t.err.error().Text();
  ASSERT_FALSE(t.pids.empty());
  EXPECT_EQ(t.pids.front(), sh.UPid());
  EXPECT_TRUE(Frozen(sh.Pid()));
  EXPECT_TRUE(KillTree(sh.UPid(), 0));
}

// Every member forks every 2 ms: the root keeps three children, each later
// process one, so three chains grow a level every 2 ms while the freeze walks
// them (up to a depth that keeps the number of processes small).
void ForkEvery2ms() {
  int depth = 0, children = 3, live = 0;
  for (;;) {
    usleep(2000);
    while (waitpid(-1, nullptr, WNOHANG) > 0) --live;
    if (depth >= 100 || live >= children) continue;
    const pid_t p = fork();
    if (p == 0) {
      depth++, children = 1, live = 0;
    } else if (p > 0) {
      ++live;
    }
  }
}

TEST(TreeFreeze, AForkStormIsStoppedWhole) {
  Child storm = Child::Fork([](int) { ForkEvery2ms(); });
  const uint32_t root = storm.UPid();
  ASSERT_TRUE(WaitFor([&] {
    auto snap = Snapshot();
    return snap && Tree(*snap, root).size() > 6;
  }));
  TreeFreeze t = SuspendTree(root);
  ASSERT_TRUE(t.err) << t.err.error().Text();
  EXPECT_TRUE(t.running.empty());
  auto snap = Snapshot();
  ASSERT_TRUE(snap);
  const std::vector<uint32_t> members = Tree(*snap, root);
  EXPECT_GT(members.size(), 6u);
  for (uint32_t pid : members) EXPECT_TRUE(platform::InFreezer(pid)) << pid;
  std::vector<uint32_t> frozen = t.pids, all = members;
  std::sort(frozen.begin(), frozen.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(frozen, all);
  // The group, stopped or not, dies with `storm`.
}

TEST(TreeFreeze, GivingUpNamesWhatStillRuns) {
  ShellTree tree;
  ASSERT_EQ(tree.members.size(), 3u);
  const uint32_t sh = tree.sh.UPid();
  // No walk at all: the children are what a tree still growing leaves.
  TreeFreeze t = suspendTreeWithin(sh, 0);
  EXPECT_EQ(t.pids, std::vector<uint32_t>{sh});
  EXPECT_EQ(t.running, std::vector(tree.members.begin() + 1, tree.members.end()));
  ASSERT_FALSE(t.err);
  EXPECT_EQ(t.err.error().Text(), fmt::format("pid {}'s tree kept starting processes: 2 still running", sh));
  for (uint32_t pid : t.running) EXPECT_FALSE(platform::InFreezer(pid)) << pid;
  ASSERT_TRUE(KillTree(sh, 0));
}

TEST(Resume, ClearsTheRecordEvenForAProcessThatIsGone) {
  Child c = Child::Spawn({"/bin/true"});
  const uint32_t gone = c.UPid();
  c.Reap();
  setFrozen(gone, 0);
  Status r = Resume(gone, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), fmt::format("process {}: no such process", gone));
  EXPECT_FALSE(frozenCreateTime(gone));
  Status k = Kill(gone, 0);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().Text(), "no such process");
  Status s = Suspend(gone);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), fmt::format("process {}: no such process", gone));
}

TEST(Kill, ChecksTheStartTimeAndForgetsTheFreeze) {
  Child c = Child::Spawn({"/bin/sleep", "300"});
  const uint32_t pid = c.UPid();
  ASSERT_TRUE(WaitFor([&] { return CreateTime(pid).has_value(); }));
  const int64_t ct = *CreateTime(pid);
  ASSERT_TRUE(Suspend(pid));
  Status wrong = Kill(pid, ct - 1);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), fmt::format("pid {} is gone", pid));
  EXPECT_TRUE(Frozen(c.Pid()));
  ASSERT_TRUE(Kill(pid, ct));
  EXPECT_TRUE(WaitFor([&] { return ProcState(c.Pid()) == 'Z'; }));
  EXPECT_FALSE(frozenCreateTime(pid));
}

// A hold the verdict froze carries a stop, pending while the group holds it;
// another program that resumes it (a command, a later run of the service)
// has no record of that and still continues it. One held only in the group
// gets no SIGCONT.
TEST(Resume, WithoutARecordAPendingStopIsContinuedAndAQuietHoldIsNot) {
  Child held = Child::Spawn({"/bin/sleep", "300"});
  Child quiet = Child::Spawn({"/bin/sleep", "300"});
  ASSERT_TRUE(WaitFor([&] { return CreateTime(held.UPid()) && CreateTime(quiet.UPid()); }));
  const int64_t ct = *CreateTime(held.UPid()), cq = *CreateTime(quiet.UPid());
  ASSERT_TRUE(Hold(held.UPid(), ct));
  ASSERT_TRUE(HoldAtOpen(quiet.UPid()).err);
  ASSERT_TRUE(platform::InFreezer(held.UPid()) && platform::InFreezer(quiet.UPid()));
  // Resumed from a process of its own, which has no record of either.
  Child other = Child::Fork([&](int out) {
    const bool a = static_cast<bool>(Resume(held.UPid(), ct)), b = static_cast<bool>(Resume(quiet.UPid(), cq));
    (void)!write(out, a && b ? "ok\n" : "no\n", 3);
  });
  EXPECT_EQ(other.ReadLine(), "ok");
  EXPECT_TRUE(Running(held.Pid()));
  EXPECT_TRUE(Running(quiet.Pid()));
  usleep(50'000);
  EXPECT_NE(ProcState(held.Pid()), 'T');  // the pending stop didn't land after all
}

// Another program of the installation (the service, while a command lets
// its catch go) may hold the process again as it is let go: then it does
// not run, and the let-go says so instead of reporting it resumed.
TEST(Resume, AProcessHeldAgainAsItIsLetGoIsNoResume) {
  Child c = Child::Spawn({"/bin/sleep", "300"});
  ASSERT_TRUE(WaitFor([&] { return CreateTime(c.UPid()).has_value(); }));
  const int64_t ct = *CreateTime(c.UPid());
  ASSERT_TRUE(Hold(c.UPid(), ct));
  Override<decltype(SendSignal)> again{SendSignal, [](uint32_t pid, int sig, const std::function<Status()>& check) {
                                         if (sig == SIGCONT) (void)platform::HoldInFreezer(pid, false);
                                         return platform::Signal(pid, sig, check);
                                       }};
  Status r = Resume(c.UPid(), ct);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), fmt::format("unfreeze pid {}: it is held in the frozen group again", c.UPid()));
  EXPECT_TRUE(platform::InFreezer(c.UPid()));
  EXPECT_TRUE(platform::LetOutOfFreezer(c.UPid()));
  EXPECT_TRUE(Running(c.Pid()));
}

// A freeze that takes long (here its stop signal is held back until the test
// lets it through; on a busy machine, a stop that lands late or a slow move
// into the group) keeps only its own process's operations waiting: the hold
// of another opener at the decoy gate goes ahead at once, while a let-go of
// the same process waits until its freeze is done and then undoes it.
TEST(Holds, ASlowFreezeKeepsOnlyItsOwnProcessWaiting) {
  Child slow = Child::Spawn({"/bin/sleep", "300"});
  Child opener = Child::Spawn({"/bin/sleep", "300"});
  ASSERT_TRUE(WaitFor([&] { return CreateTime(slow.UPid()) && CreateTime(opener.UPid()); }));
  const int64_t cs = *CreateTime(slow.UPid());
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, through = false;
  Override<decltype(SendSignal)> guard{SendSignal, [&](uint32_t pid, int sig, const std::function<Status()>& check) {
                                         if (pid == slow.UPid() && sig == SIGSTOP) {
                                           std::unique_lock l(mu);
                                           inside = true;
                                           cv.notify_all();
                                           cv.wait(l, [&] { return through; });
                                         }
                                         return platform::Signal(pid, sig, check);
                                       }};
  auto letThrough = [&] {
    std::lock_guard l(mu);
    through = true;
    cv.notify_all();
  };
  std::jthread freezing([&] { EXPECT_TRUE(Suspend(slow.UPid())); });
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return inside; }));
  }
  auto held = std::async(std::launch::async, [&] { return HoldAtOpen(opener.UPid()); });
  const bool answered = held.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  std::atomic<bool> resumed{false};
  std::jthread resuming([&] {
    EXPECT_TRUE(Resume(slow.UPid(), cs));
    resumed = true;
  });
  usleep(100'000);
  const bool resumedEarly = resumed;
  letThrough();
  ASSERT_TRUE(answered) << "the hold of another process waited for a slow freeze";
  EXPECT_TRUE(held.get().err);
  EXPECT_TRUE(platform::InFreezer(opener.UPid()));
  EXPECT_FALSE(resumedEarly) << "a let-go ran in the middle of the same process's freeze";
  freezing.join();
  resuming.join();
  EXPECT_TRUE(Running(slow.Pid()));
  EXPECT_FALSE(frozenCreateTime(slow.UPid()));
  ASSERT_TRUE(Resume(opener.UPid(), 0));
}

TEST(Holds, FreezeOnceRenewAndDrop) {
  Child a = Child::Spawn({"/bin/sleep", "300"});
  Child b = Child::Spawn({"/bin/sleep", "300"});
  ASSERT_TRUE(WaitFor([&] { return CreateTime(a.UPid()) && CreateTime(b.UPid()); }));
  const int64_t cta = *CreateTime(a.UPid()), ctb = *CreateTime(b.UPid());
  Time now = Time::Unix(1'800'000'000);
  Override clock(hooks::Now, [&] { return now; });
  DropHolds(now.Add(std::chrono::hours(24 * 365 * 100)), nullptr);
  SignalLog log;

  Status g = Hold(a.UPid(), cta + 1);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Text(), fmt::format("pid {} is gone", a.Pid()));
  EXPECT_EQ(Held(), 0u);
  EXPECT_FALSE(Hold(1, 0));

  ASSERT_TRUE(Hold(a.UPid(), cta));
  EXPECT_TRUE(Frozen(a.Pid()));
  ASSERT_TRUE(Hold(a.UPid(), cta));  // renewed, not frozen again
  EXPECT_EQ(Held(), 1u);
  // Frozen earlier by Suspend: held without another stop.
  ASSERT_TRUE(Suspend(b.UPid()));
  ASSERT_TRUE(Hold(b.UPid(), ctb));
  EXPECT_EQ(log.count(SIGSTOP), 2u);
  EXPECT_EQ(Held(), 2u);

  // A record an earlier process with this ID left behind doesn't count: the
  // process is really frozen before it is held.
  ASSERT_TRUE(Resume(a.UPid(), cta));
  ASSERT_TRUE(Running(a.Pid()));
  setFrozen(a.UPid(), cta - 1000);
  ASSERT_TRUE(Hold(a.UPid(), cta));
  EXPECT_TRUE(Frozen(a.Pid()));
  EXPECT_EQ(frozenCreateTime(a.UPid()), cta);

  // Only holds taken before the time are offered; dropping touches nothing.
  now = now.Add(std::chrono::minutes(5));
  std::vector<std::string> offered;
  DropHolds(now, [&](const std::string& key) {
    offered.push_back(key);
    return key == HoldKey(b.UPid(), ctb);
  });
  EXPECT_EQ(offered.size(), 2u);
  EXPECT_EQ(Held(), 1u);
  DropHolds(now.Add(std::chrono::hours(1)), [](const std::string&) { return false; });
  EXPECT_EQ(Held(), 0u);
  EXPECT_TRUE(Frozen(a.Pid()));
  EXPECT_TRUE(Frozen(b.Pid()));
  EXPECT_EQ(log.count(SIGCONT), 1u);

  EXPECT_EQ(HoldKey(812, 0x5f1e3c2a9b0c0), "812-5f1e3c2a9b0c0");
  EXPECT_EQ(HoldKey(7, -1), "7-ffffffffffffffff");
}

TEST(ShutdownSockets, APeerReadsEndOfStream) {
  testutil::Loopback lo;
  ASSERT_TRUE(lo.listener.IsOpen());
  const int lfd = lo.listener.Fd();

  Child helper = Child::Fork([&](int out) {
    close(lfd);
    const int s = lo.Connect();
    if (s < 0) _exit(1);
    (void)!write(out, "connected\n", 10);
    char buf[16];
    if (read(s, buf, sizeof buf) == 0) (void)!write(out, "eof\n", 4);
    for (;;) pause();
  });
  ASSERT_EQ(helper.ReadLine(), "connected");
  File conn(accept4(lo.listener.Fd(), nullptr, nullptr, SOCK_CLOEXEC), "conn");
  ASSERT_TRUE(conn.IsOpen());

  ASSERT_TRUE(ShutdownSockets(helper.UPid()));
  pollfd p{conn.Fd(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  char buf[16];
  EXPECT_EQ(read(conn.Fd(), buf, sizeof buf), 0);
  EXPECT_EQ(helper.ReadLine(), "eof");

  const uint32_t pid = helper.UPid();
  helper.Kill();
  EXPECT_FALSE(ShutdownSockets(pid));
}

// Kept in read-only data: the memory reader must never deliver it.
const char kReadOnly[] = "qvl read-only marker 8d1f";

TEST(ReadMemory, FindsAMarkerInAStoppedHelpersHeapAndNothingElse) {
  Child helper = Child::Fork([](int out) {
    static const char reversed[] = "pdeaeh 1lvq";
    char* heap = static_cast<char*>(malloc(1 << 16));
    const size_t n = sizeof reversed - 1;
    for (size_t i = 0; i < n; ++i) heap[i] = reversed[n - 1 - i];
    heap[n] = '\0';
    volatile const char* keep = kReadOnly;
    (void)keep;
    (void)!write(out, "ready\n", 6);
    for (;;) pause();
  });
  ASSERT_EQ(helper.ReadLine(), "ready");
  ASSERT_TRUE(Suspend(helper.UPid()));
  ASSERT_TRUE(Frozen(helper.Pid()));
  const std::string marker = std::string("qvl1 he") + "aedp";  // built only now, after the fork

  auto maps = platform::ParseMaps(*ReadFile(fmt::format("/proc/{}/maps", helper.Pid())));
  bool found = false, read_only_seen = false, outside = false;
  std::string carry;
  uint64_t carry_end = 0;
  auto n = ReadMemory(helper.UPid(), int64_t{1} << 32, [&](uint64_t addr, std::string bytes) {
    bool inside = false;
    for (const auto& r : maps)
      inside |= addr >= r.start && addr + bytes.size() <= r.end && (r.prot & 3) == 3 && !r.shared;
    outside |= !inside;
    // A marker across two pieces of one region still counts.
    std::string window = (carry_end == addr ? carry : std::string()) + bytes;
    found |= window.find(marker) != std::string::npos;
    read_only_seen |= memmem(bytes.data(), bytes.size(), kReadOnly, sizeof kReadOnly - 1) != nullptr;
    carry = bytes.substr(bytes.size() - std::min<size_t>(bytes.size(), 64));
    carry_end = addr + bytes.size();
    return true;
  });
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_GT(*n, 0);
  EXPECT_TRUE(found);
  EXPECT_FALSE(read_only_seen);
  EXPECT_FALSE(outside);

  const uint32_t pid = helper.UPid();
  helper.Kill();
  auto refused = ReadMemory(pid, 1 << 20, [](uint64_t, std::string) { return true; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            fmt::format("macOS won't let QVL look into process {} (task_for_pid: {}): it may be one of Apple's, or "
                        "built with the hardened runtime",
                        pid, ESRCH));
}

}  // namespace
}  // namespace qvl::procinfo

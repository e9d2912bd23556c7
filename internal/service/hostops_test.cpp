// The engine's host operations on a temporary data root: the empty answers,
// the own-program test and its hash cache, the test request, freezing real
// process trees, the desktop and phone notices, decoy retirement and closing
// alerts about trusted programs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "alerts/alerts.h"
#include "base/hooks.h"
#include "base/text.h"
#include "classify/chain.h"
#include "config/secrets.h"
#include "engine/engine.h"
#include "procinfo/procinfo.h"
#include "service/fixture_test.h"
#include "service/server.h"
#include "service/service.h"
#include "platform/platform.h"
#include "platform/testchild.h"

namespace qvl::service {
namespace {

using testing::Eventually;
using testing::Root;
using testing::Stopped;

// A small program stands for the service's own, so that copies are cheap to
// make and hash.
void StandIn(server& s, const testutil::TempDir& d) {
  // StandIn has to run before isSelf first compares a same-size file. hashOwn hashes the two
  // programs once per server, and knowOwn puts in new prints that have no hash yet, so calling it
  // after that hashing would leave copies unrecognised.
  s.selfExe = d / "brisvc-service";
  std::filesystem::copy_file("/usr/bin/tail", s.selfExe);
  chmod(s.selfExe.c_str(), 0755);
  s.cliExe = s.selfExe;
  s.knowOwn();  // as the constructor does for the real programs
}

TEST(Ops, TheEmptyOperationsAnswerTheirFixedForms) {
  Root r;
  server s(false);
  // In these results an error converts to false and success to true, so ASSERT_FALSE(b) demands a
  // failure here. The same holds for every Status and Err checked below.
  auto b = s.Browser(1, "/bin/sh");
  ASSERT_FALSE(b);
  EXPECT_TRUE(Is(b.error(), engine::ErrNoBrowsers));
  EXPECT_EQ(b.error().Text(), "not available on this system");
  auto f = s.Examine("/etc/hostname", {});
  EXPECT_EQ(f.Skip, "QVL couldn't open it");
  EXPECT_TRUE(f.SHA256.empty());
  EXPECT_FALSE(s.FileID("/etc/hostname"));
  EXPECT_TRUE(s.HandleHolders({1}).empty());
  EXPECT_TRUE(s.InjectedCode(1).Note.empty());
  EXPECT_TRUE(s.Lineage(1, 0).empty());
  EXPECT_FALSE(s.Modules(1));
  EXPECT_FALSE(s.Resolve("/bin/sh", "sh", "/", "0"));
  EXPECT_TRUE(s.Siblings(1).empty());
  EXPECT_TRUE(s.SideLoaded(1, "/bin/sh", 1s).Module.empty());
  // The target is the test's own process, so an operation that really froze its tree would stop
  // the test instead of returning an empty list.
  EXPECT_TRUE(s.SuspendTreeSparing(getpid(), [](uint32_t, const std::string&) { return false; }).empty());
  EXPECT_FALSE(s.VisibleWindow({1}).Known);
  EXPECT_FALSE(s.Autopsy({}));
  // The forwarding ones answer what their packages do; failures become the
  // empty forms.
  EXPECT_EQ(s.CommandLine(0), "");
  EXPECT_EQ(s.CreateTime(0), 0);
  // The two sides fail differently, 0 from the operation and -1 from the fallback, so a lookup
  // that fails on both sides can't pass as equal.
  EXPECT_EQ(s.CreateTime(getpid()), procinfo::CreateTime(getpid()).value_or(-1));
}

// The hooks take the place of the network guard, so nothing on the machine is blocked. Each one
// notes what it was given or returns a prepared failure, which shows that arguments go in and
// errors come out unchanged.
TEST(Ops, NetworkResponsesReachTheGuardAndItsFailuresComeBack) {
  Root r;
  server s(false);
  std::string blocked, self;
  Override b(service::hooks::BlockProgram, [&](const std::string& p) -> Status {
    blocked = p;
    return Fail("no process of it could be handled");
  });
  Override i(service::hooks::Isolate, [&](const std::string& p) -> Status {
    self = p;
    return Ok();
  });
  // One adapter is switched off and an error is reported as well: a partly failed call has to hand
  // back both, so that the names of what did go down aren't lost.
  Override d(service::hooks::DisableAdapters, [] { return netguard::Disabled{{"Wi-Fi"}, Fail("networksetup: denied")}; });
  EXPECT_FALSE(s.BlockProgram("/tmp/x"));
  EXPECT_EQ(blocked, "/tmp/x");
  EXPECT_TRUE(s.Isolate());
  EXPECT_EQ(self, s.selfExe);
  auto off = s.DisableAdapters();
  EXPECT_EQ(off.Names, std::vector<std::string>{"Wi-Fi"});
  EXPECT_FALSE(off.Err);
}

TEST(OwnProgram, CopiesAreTheServiceAndOnlyTheFileHashedIsTheFileKeyed) {
  Root r;
  server s(false);
  // An empty path fails to open, so hashFile returns before it makes a key. isSelf returns even
  // earlier, and the cache check below covers both.
  EXPECT_EQ(s.Hash(""), "");
  EXPECT_FALSE(s.IsSelf(""));
  EXPECT_TRUE(s.hashes.lock()->empty()) << "the empty path touched the cache";

  testutil::TempDir d;
  StandIn(s, d);
  const std::string copy = d / "renamed", same = d / "same-size", link = d / "link", fifo = d / "fifo";
  std::filesystem::copy_file(s.selfExe, copy);
  const auto size = std::filesystem::file_size(copy);
  {
    // The filler has the exact size of the program, so it gets past the size test in isSelf and
    // has to be told apart by its hash. A file of another size would be refused without any
    // hashing.
    std::ofstream o(same, std::ios::binary);
    o << std::string(size, 'x');
  }
  // Opening a FIFO for reading can block until a writer comes. The checks on it below would hang
  // here if the path were opened like an ordinary file.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink(copy, link);

  // The copy has an inode of its own, so the quick device and inode test misses. The equal size
  // then leads to hashOwn and the comparison of hashes, which matches.
  EXPECT_TRUE(s.IsSelf(copy));
  EXPECT_FALSE(s.IsSelf(same));
  EXPECT_FALSE(s.IsSelf(d / "missing"));
  EXPECT_FALSE(s.IsSelf(fifo));
  EXPECT_EQ(s.Hash(fifo), "");
  // A directory is not an ordinary file either and gives the empty hash, the same answer as a path
  // that can't be opened.
  EXPECT_EQ(s.Hash(d.Path()), "");
  EXPECT_TRUE(s.IsSelf(link));
  // The link now names another file of the same size: checked again.
  std::filesystem::remove(link);
  // The link's path was just accepted as the service. The cache key comes from fstat on the opened
  // file and not from the path, so the new target gets its own key and the earlier answer isn't
  // reused.
  std::filesystem::create_symlink(same, link);
  EXPECT_FALSE(s.IsSelf(link));
  EXPECT_EQ(s.Hash(link), procinfo::FileSHA256(same).value_or("?"));
  // A file rewritten in place is hashed again.
  testutil::WriteText(d / "f", "abc");
  // This is the well-known SHA-256 of the three bytes abc, so the line checks the digest and its
  // lower-case hex form, not merely that two calls agree.
  EXPECT_EQ(s.Hash(d / "f"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The new text is also three bytes long, so the size in the key stays the same and the rest of
  // the key has to show the change.
  testutil::WriteText(d / "f", "abd");
  EXPECT_NE(s.Hash(d / "f"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(OwnProgram, TheHashCacheIsReplacedWholeWhenFull) {
  Root r;
  server s(false);
  {
    auto c = s.hashes.lock();
    // The entries go straight into the map and bring it exactly to the limit. cachedHash clears
    // when the size is at or above kHashCacheMax, so the next new key triggers it.
    for (size_t i = 0; i < kHashCacheMax; ++i) (*c)["k" + std::to_string(i)] = "h";
  }
  testutil::TempDir d;
  testutil::WriteText(d / "f", "abc");
  EXPECT_FALSE(s.Hash(d / "f").empty());
  // The map was cleared before the new sum was stored, so what remains is the entry for f alone. A
  // count of kHashCacheMax + 1 would mean that the limit isn't kept.
  EXPECT_EQ(s.hashes.lock()->size(), 1u);
}

TEST(PendingTest, OnlyAFreshWholeRequestCounts) {
  Root r;
  server s(false);
  const Time noon = Time::Unix(1'800'000'000);
  // The clock stands still, so the ages at the edge are exact. With a running clock the request of
  // 120 s could turn older than the limit before PendingTest looks at it.
  Override now(qvl::hooks::Now, [&] { return noon; });
  // A negative age puts Since ahead of the clock: request(-4s) is stamped 4 s after noon.
  auto request = [&](std::chrono::seconds ago) {
    engine::TestRequest t;
    t.PID = 42;
    t.CreateTime = 7;
    t.Nonce = "n";
    t.Since = noon.Add(-ago);
    return engine::MarshalTestRequest(t);
  };
  // The limits are inclusive: PendingTest refuses an age greater than kTestFresh, so 120 s counts
  // and 121 s doesn't. Ahead of the clock, 4 s is within kTestAhead and 10 s is beyond it. The
  // last two cases fail in parsing, before any time is compared.
  struct Case {
    std::string name, text;
    bool counts;
  } cases[] = {
      {"120 s old", request(120s), true},
      {"121 s old", request(121s), false},
      {"4 s ahead", request(-4s), true},
      {"10 s ahead", request(-10s), false},
      {"half-written", request(1s).substr(0, 20), false},
      {"garbage", "\x01\x02 not json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::WriteText(paths::TestFile(), c.text);
    auto t = s.PendingTest();
    EXPECT_EQ(t.has_value(), c.counts);
    if (t) {
      EXPECT_EQ(t->CreateTime, 7);
    }
  }
  s.ClearTest();
  EXPECT_FALSE(std::filesystem::exists(paths::TestFile()));
  // With the file gone PendingTest can't open it and answers with no request, the same as for a
  // stale or broken one.
  EXPECT_FALSE(s.PendingTest());
  s.ClearTest();  // nothing to remove: no failure
}

// Processes started for a test, killed and reaped at the end.
struct Procs {
  std::vector<pid_t> pids;
  pid_t Start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    const pid_t pid = fork();
    if (pid == 0) {
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
      // The signal mask survives execv. Clearing it keeps signals that the test process blocks
      // from staying blocked in the started program.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execv(args[0], args.data());
      // Reached when execv fails. _exit skips the exit handlers and buffered output that the fork
      // copied from the test process, which exit would run or write a second time.
      _exit(127);
    }
    pids.push_back(pid);
    return pid;
  }
  ~Procs() {
    for (pid_t p : pids) {
      kill(-p, SIGKILL);
      kill(p, SIGKILL);
      kill(p, SIGCONT);
      // This waits without a time limit, so the signals above have to be sent first. Reaping also
      // keeps a dead child from lingering as a zombie for later tests that scan /proc.
      waitpid(p, nullptr, 0);
    }
  }
};

std::vector<pid_t> Children(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    // Process folders in /proc have names of digits alone. Skipping the others also keeps stoul
    // from throwing on a name such as "self".
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (procinfo::ParentPID(std::stoul(name)) == static_cast<uint32_t>(parent)) out.push_back(std::stoi(name));
  }
  return out;
}

// Follows one process through a freeze, a resume and a kill. The start time in `frozen` is what
// links them: noteFrozen stores it, and Resume and KillTree pass it on so that a process with
// another start time is left alone.
TEST(Freeze, ResumeAndKillUseTheStartTimeNotedAtTheFreeze) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  Root r;
  server s(false);
  // Process 1 is refused. SuspendTree still returns normally, with the failure in Err and a log
  // line that counts 0 frozen.
  auto one = s.SuspendTree(1);
  EXPECT_FALSE(one.Err);
  EXPECT_NE(r.Log().find("freezing pid 1: "), std::string::npos) << r.Log();
  EXPECT_NE(r.Log().find(" (0 frozen)"), std::string::npos) << r.Log();

  Procs p;
  const pid_t pid = p.Start({"/bin/sleep", "30"});
  // Until execv has run, the child is still a fork of the test program. Waiting for the image
  // makes sure that sleep itself gets frozen; the path differs from the one started because /bin
  // is a link to /usr/bin here.
  ASSERT_TRUE(Eventually([&] { return procinfo::ImagePath(pid).value_or("") == "/usr/bin/sleep"; }));
  auto t = s.SuspendTree(pid);
  ASSERT_TRUE(t.Err) << t.Err.error().Text();
  ASSERT_TRUE(Eventually([&] { return Stopped(pid); }));
  // frozenAt gives 0 for an unknown process and the fallback is -1, so a freeze that noted nothing
  // can't pass.
  EXPECT_EQ(s.frozenAt(pid), procinfo::CreateTime(pid).value_or(-1));
  // The ID taken over by another process: neither resumed nor killed.
  (*s.frozen.lock())[pid] = s.frozenAt(pid) + 1'000'000;
  s.Resume({static_cast<uint32_t>(pid)});
  EXPECT_FALSE(s.KillTree(pid));
  // A wrongly sent signal may take a moment to show. Without the pause the next check could see
  // the process still stopped before such a signal took effect.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(Stopped(pid));
  (*s.frozen.lock())[pid] = procinfo::CreateTime(pid).value_or(0);
  s.Resume({static_cast<uint32_t>(pid)});
  EXPECT_TRUE(Eventually([&] { return !Stopped(pid); }));
  // The true start time is back in the map, so the same call that was refused above now goes
  // through.
  EXPECT_TRUE(s.KillTree(pid));
}

TEST(Freeze, MoreOfATreeSparesRootChildrenAndCopiesOfTheService) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  Root r;
  server s(false);
  testutil::TempDir d;
  // Temporary folders are commonly open to their owner alone. Account 65534 has to get through
  // this one to run the copy placed in it.
  chmod(d.Path().c_str(), 0755);
  StandIn(s, d);
  const std::string copy = d / "svc-copy";
  std::filesystem::copy_file(s.selfExe, copy);
  chmod(copy.c_str(), 0755);
  // freezable refuses processes with root rights, so a child that is meant to be frozen has to run
  // under another account. setpriv becomes the program it runs, so the process stays a direct
  // child of the shell.
  const std::string drop = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups ";
  Procs p;
  // The three children differ in one respect each: a sleep as 65534 that may be frozen, a sleep as
  // root, and a copy of the service as 65534. The final wait keeps the shell alive as their
  // parent.
  const pid_t root = p.Start({"/bin/sh", "-c",
                              drop + "/bin/sleep 30 & /bin/sleep 30 & " + drop + copy + " -f /dev/null & wait"});
  std::map<std::string, pid_t> kids;
  // Children are told apart by image and account, and each try starts from an empty map. A child
  // that is still setpriv matches neither image, so three entries mean that all of them run their
  // final program.
  ASSERT_TRUE(Eventually([&] {
    kids.clear();
    for (pid_t k : Children(root)) {
      const std::string img = procinfo::ImagePath(k).value_or("");
      const bool asRoot = procinfo::UserID(k).value_or("") == "0";
      if (img == "/usr/bin/sleep") kids[asRoot ? "root sleep" : "sleep"] = k;
      if (img == copy && !asRoot) kids["copy"] = k;
    }
    return kids.size() == 3;
  })) << kids.size();
  // The shell is passed as already frozen, which makes the walk leave it out and go on to its
  // children. It is in fact running, and it must not appear in the answer.
  auto more = s.SuspendMore(root, {static_cast<uint32_t>(root)});
  EXPECT_EQ(more, std::vector<uint32_t>{static_cast<uint32_t>(kids["sleep"])});
  EXPECT_TRUE(Stopped(kids["sleep"]));
  EXPECT_FALSE(Stopped(kids["root sleep"]));
  EXPECT_FALSE(Stopped(kids["copy"]));
  // Procs knows the shell alone, and killing that would leave its children running, so they are
  // ended by hand.
  for (const auto& [name, k] : kids) kill(k, SIGKILL), kill(k, SIGCONT);
}

// A member of a process group as the hold test sees it.
struct Member {
  uint32_t pid;
  std::string image, uid, last;  // last: its last argument
};

// The members of the process group `leader` leads, once every one of them
// runs its own program (none is setpriv still handing over); empty until
// then.
std::vector<Member> GroupOf(pid_t leader) {
  std::vector<Member> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    // For a process that has gone meanwhile getpgid returns -1, which is no leader's ID, so it is
    // passed over.
    if (getpgid(pid) != leader) continue;
    Member m{static_cast<uint32_t>(pid), procinfo::ImagePath(pid).value_or(""), procinfo::UserID(pid).value_or(""), ""};
    const auto args = procinfo::Args(pid).value_or(std::vector<std::string>{});
    // One unready member empties the whole answer, so a caller can't take a half-started group for
    // a complete one and simply tries again.
    if (m.image.empty() || m.image == "/usr/bin/setpriv" || args.empty()) return {};
    m.last = args.back();
    out.push_back(std::move(m));
  }
  return out;
}

// Lets go, before the group is killed, of what a test held: a process held
// in the v1 freezer dies only once it is out.
struct LetGo {
  server& s;
  std::vector<uint32_t> pids;
  // A LetGo must be declared after both the server and the child group. Locals are destroyed in
  // reverse order, so the processes are resumed while the server still exists and before the group
  // is killed.
  ~LetGo() { s.Resume(pids); }
};

const std::string kAsNobody = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups ";

// The opener (a shell of account 65534 that started two programs) is held
// at its open; the widening takes what it started and the members of its
// process group that run as its account, but never another account's, root's
// or a protected system program, in its tree or beside it.
TEST(Freeze, TheGateHoldTakesOnlyTheOpenersAccountAndNoProtectedProgram) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  Root r;
  server s(false);
  testutil::TempDir d;
  chmod(d.Path().c_str(), 0755);
  const std::string dock = d / "Dock";  // a protected name, signed by the system's maker below
  std::filesystem::copy_file("/bin/sleep", dock);
  chmod(dock.c_str(), 0755);
  // The signature answer is replaced for each path: the copy of sleep named Dock passes as validly
  // signed and everything else as unsigned. Both the name and this answer are set up so that the
  // copy counts as protected.
  Override verify(classify::facts::Verify, [&](const std::string& path) {
    return path == dock ? provenance::Result{.Signed = true, .Valid = true, .Signer = "Apple"} : provenance::Result{};
  });
  // The sleep lengths double as labels. Each process in the group has a different last argument,
  // by which the cases below find it.
  const std::string opener = dock + " 310 & /bin/sleep 311 & wait";
  const std::string asOther = "/usr/bin/setpriv --reuid=1500 --regid=1500 --clear-groups ";
  testutil::Child group =
      testutil::Child::Spawn({"/bin/sh", "-c",
                              kAsNobody + "/bin/sh -c '" + opener + "' & " + kAsNobody + "/bin/sleep 301 & " +
                                  kAsNobody + dock + " 303 & " + asOther + "/bin/sleep 302 & /bin/sleep 304 & wait"});
  struct Case {
    std::string last, uid, why;
    bool held;
  } cases[] = {
      {opener, "65534", "the opener itself, held at its open already", false},
      {"310", "65534", "a protected program the opener started", false},
      {"311", "65534", "what the opener started", true},
      {"301", "65534", "a member of the opener's account", true},
      {"303", "65534", "a protected program of the opener's account", false},
      {"302", "1500", "a member of another account", false},
      {"304", "0", "a member running as root", false},
  };
  std::map<std::string, uint32_t> pid;
  ASSERT_TRUE(Eventually([&] {
    pid.clear();
    for (const Member& m : GroupOf(group.Pid())) pid[m.last] = m.pid;
    // Seven cases and the leading shell make eight. A shell that has forked but not yet started
    // its program still carries its parent's arguments, so it shares a label and the map stays
    // short until everyone is ready.
    return pid.size() == std::size(cases) + 1;  // and the leader, root's shell
  })) << pid.size();

  LetGo letGo{s, {}};
  // The opener is named as held but was never frozen here. The function has to leave it alone,
  // which is why its case expects it to be running.
  letGo.pids = s.HoldStartedBy(pid[opener], {pid[opener]}).PIDs;
  std::vector<uint32_t> want;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Confirms that the account switch worked. Without it a process could be spared for running as
    // root and the case would prove nothing about its own reason.
    EXPECT_EQ(procinfo::UserID(pid[c.last]).value_or(""), c.uid);
    EXPECT_EQ(Stopped(pid[c.last]), c.held);
    if (c.held) want.push_back(pid[c.last]);
  }
  EXPECT_FALSE(Stopped(group.Pid())) << "the opener's ancestor";
  // The result lists the tree first and the rest of the group after it, here 311 before 301, while
  // `want` follows the table. Sorting both makes the comparison independent of order.
  std::vector<uint32_t> got = letGo.pids;
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // HoldStartedBy writes this line when the group exceeded the bound. A small group is held in
  // full, and sparing some members is no reason to log.
  EXPECT_EQ(r.Log().find("decoy gate: held"), std::string::npos) << r.Log();
}

// A group larger than the bound: exactly the bound is held, and one line
// says how many of the opener's account were left running and how many the
// hold never takes.
TEST(Freeze, TheGateHoldTakesAtMostTheBoundOfAGroupAndSaysWhatItLeft) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  Root r;
  server s(false);
  // Without the opener, kMaxGroupHold + 3 sleepers remain. The bound is held and 3 are left
  // running.
  const size_t sleepers = procinfo::kMaxGroupHold + 4;  // the opener, the bound, and three more
  testutil::Child group =
      testutil::Child::Spawn({"/bin/sh", "-c",
                              "/bin/sleep 304 & " + kAsNobody + "/bin/sh -c 'i=0; while [ $i -lt " +
                                  std::to_string(sleepers) + " ]; do /bin/sleep 300 & i=$((i+1)); done; wait' & wait"});
  std::vector<uint32_t> nobody;
  ASSERT_TRUE(Eventually([&] {
    nobody.clear();
    for (const Member& m : GroupOf(group.Pid()))
      if (m.image == "/usr/bin/sleep" && m.uid == "65534") nobody.push_back(m.pid);
    return nobody.size() == sleepers;
  })) << nobody.size();

  // Any sleeper will do as the opener. It has started nothing, so the tree walk finds no one and
  // everything held comes from the process group.
  const uint32_t opener = nobody.front();
  LetGo letGo{s, {}};
  letGo.pids = s.HoldStartedBy(opener, {opener}).PIDs;
  EXPECT_EQ(letGo.pids.size(), procinfo::kMaxGroupHold);
  size_t held = 0;
  // Counts the processes that really stand still, because the returned list alone could name one
  // that was not stopped.
  for (uint32_t p : nobody) held += Stopped(p);
  EXPECT_EQ(held, procinfo::kMaxGroupHold);
  // The 1 that is never held is root's sleep 304. The two shells are ancestors of the opener and
  // appear in neither number.
  EXPECT_EQ(CountOf(r.Log(), fmt::format("decoy gate: held {} of pid {}'s process group; left 3 others running and 1 "
                                         "it never holds (another account's, root's, protected or QVL's own)\n",
                                         procinfo::kMaxGroupHold, opener)),
            1u)
      << r.Log();
}

// What the desktop notice started, through the launch seam.
struct Launched {
  std::string program, input;
  std::vector<std::string> args;
};

// Goes through the ways of NotifyDesktop: straight to the notify program, taken by the app with a
// short toast after it, and offered but not taken. Both callbacks read `takes` and `answer` by
// reference, so changing those between calls steers the next one.
TEST(Desktop, InfoGoesStraightToNotifyOthersAndTestsAreOfferedToTheAppFirst) {
  Root r;
  server s(false);
  s.cliExe = "/opt/brisvc";
  std::vector<Launched> launched;
  std::vector<std::string> offered;
  bool takes = false;
  // Three answers matter: true for a notice that was shown, false when nobody is logged in, and an
  // error when the program couldn't be started.
  Result<bool> answer = true;
  s.notifyCommand = [&](std::string_view in) {
    launched.push_back({s.cliExe, std::string(in), {"notify"}});
    return answer;
  };
  s.offerApp = [&](const alerts::Alert& a, const std::function<void(uint32_t)>&) {
    offered.push_back(a.ID);
    return takes;
  };
  alerts::Alert a;
  a.ID = "20260101-120000-abcd";
  a.Tier = "info";
  a.Title = "Something read a bait";
  a.Summary = "sum";
  a.Status = "open";
  a.Process = alerts::Process{.PID = 9, .Image = "/tmp/x"};

  s.NotifyDesktop(a);  // info: never offered
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_TRUE(offered.empty());
  EXPECT_EQ(launched[0].program, "/opt/brisvc");
  EXPECT_EQ(launched[0].args, std::vector<std::string>{"notify"});
  notify::Envelope env;
  ASSERT_TRUE(notify::UnmarshalEnvelope(launched[0].input, env));
  ASSERT_TRUE(env.Alert);
  EXPECT_EQ(env.Alert->Title, a.Title);
  EXPECT_TRUE(env.Alert->Process);
  EXPECT_FALSE(env.ToastOnly);

  // The test mark outweighs the tier: the same info alert that skipped the app above is now
  // offered to it.
  a.Test = true;  // an info test: offered; the app takes it; the toast follows
  takes = true;
  s.NotifyDesktop(a);
  EXPECT_EQ(offered.size(), 1u);
  ASSERT_EQ(launched.size(), 2u);
  ASSERT_TRUE(notify::UnmarshalEnvelope(launched[1].input, env));
  EXPECT_TRUE(env.ToastOnly);
  EXPECT_EQ(env.Alert->Title, "QVL: Something read a bait");
  // The toast's alert is built field by field from a few fields. The process isn't among them, so
  // its details stay out of the toast, while the title gains the "QVL: " prefix.
  EXPECT_FALSE(env.Alert->Process);
  EXPECT_EQ(env.Alert->Summary, "sum");

  // An offer that isn't taken falls through to the full notice, so a warning is not lost when no
  // app is there to show it. The answer false is then logged as nobody logged in and not as a
  // failure.
  a.Test = false;  // a warning the app doesn't take; nobody at the console
  a.Tier = "warn";
  takes = false;
  answer = false;
  s.NotifyDesktop(a);
  EXPECT_EQ(offered.size(), 2u);
  EXPECT_NE(r.Log().find("desktop notify: nobody logged in; alert 20260101-120000-abcd kept in history"),
            std::string::npos)
      << r.Log();
  answer = Fail("fork/exec /opt/brisvc: no such file or directory");
  s.NotifyDesktop(a);
  EXPECT_NE(r.Log().find("desktop notify: fork/exec /opt/brisvc"), std::string::npos) << r.Log();
}

TEST(Desktop, NobodyAtTheConsoleRunsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the console device must be root's";
  Root r;
  server s(false);
  testutil::TempDir d;
  // The owner of the console device tells who is logged in. This file is written by root, so it
  // reads as a console without a user.
  testutil::WriteText(d / "console", "");
  Override console(platform::ConsoleDevice, [&] { return d / "console"; });
  s.cliExe = d / "notify-ran";  // a program that doesn't exist: running it would fail
  alerts::Alert a;
  a.ID = "20260101-120000-beef";
  a.Tier = "info";
  // notifyCommand isn't set, so this takes the real launch path. An attempt to start the program
  // would log a different line from the one expected below.
  s.NotifyDesktop(a);
  EXPECT_NE(r.Log().find("desktop notify: nobody logged in; alert 20260101-120000-beef kept in history"),
            std::string::npos)
      << r.Log();
}

// A loopback server that takes each connection and closes it at once: a phone
// channel that always fails.
struct Refuser {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  std::atomic<int> accepted{0};
  std::jthread loop;
  Refuser() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 16) != 0) return;
    // The address was bound with port 0, which lets the system choose a free one, and this call
    // reads the choice back. If setting up fails, port stays 0 and the test stops at its first
    // check.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    loop = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        const int c = accept(fd, nullptr, nullptr);
        if (c < 0) return;
        ++accepted;
        close(c);
      }
    });
  }
  ~Refuser() {
    loop.request_stop();
    // A stop request alone doesn't wake a thread blocked in accept. Shutting the socket down makes
    // accept fail, the loop returns, and the jthread can be joined.
    shutdown(fd, SHUT_RDWR);
    close(fd);
  }
};

TEST(Phone, AFailingChannelIsTriedThreeTimesWithGrowingPausesAndATestIsRecordedTwice) {
  Root r;
  server s(false);
  Refuser peer;
  ASSERT_NE(peer.port, 0);
  std::vector<std::chrono::nanoseconds> slept;
  std::vector<bool> retryingAtSleep;
  const std::string id = "20260101-120000-0001";
  // The pauses between attempts go through this hook, so they are recorded and not waited out.
  // Each time it also reads the stored test record, which shows what somebody following the test
  // would see during the pause.
  Override sleep(qvl::hooks::Sleep, [&](std::chrono::nanoseconds d) {
    slept.push_back(d);
    auto rec = config::LoadTestPhone(id);
    retryingAtSleep.push_back(rec && rec->Retrying && !rec->Sent && !rec->Error.empty());
  });

  alerts::Alert none;
  none.ID = "20260101-120000-0002";
  // With no kind of phone channel set, NotifyPhone returns before it starts a task, which the
  // count of unfinished tasks confirms.
  s.NotifyPhone(none);  // no channel: nothing at all
  EXPECT_EQ(s.phones.Unfinished(), 0u);

  s.mu.lock()->secrets.Phone.Kind = "ntfy";
  s.mu.lock()->secrets.Phone.Ntfy = {.Server = "https://127.0.0.1:" + std::to_string(peer.port) + "/", .Topic = "t"};
  alerts::Alert a;
  a.ID = id;
  a.Test = true;
  a.Tier = "info";
  a.Title = "Test";
  s.NotifyPhone(a);
  // The failure line is logged after the last pause, so once it appears the lists filled by the
  // hook are complete and can be read.
  ASSERT_TRUE(Eventually([&] { return r.Log().find("phone alert failed for " + id + ": ") != std::string::npos; },
                         20s))
      << r.Log();
  EXPECT_EQ(peer.accepted.load(), 3);
  // The pause is 2 << attempt seconds, which gives 2, 4 and 8 for attempts 0, 1 and 2. The last
  // failure is followed by a pause too, before the message is given up.
  EXPECT_EQ(slept, (std::vector<std::chrono::nanoseconds>{2s, 4s, 8s}));
  // The record with Retrying set is written after the first failure alone. It is still there at
  // the second and third pause because nothing replaces it until the end.
  EXPECT_EQ(retryingAtSleep, (std::vector<bool>{true, true, true}));
  std::optional<config::TestPhone> rec;
  // sendPhone logs the failure before it stores the final record, so the line found above doesn't
  // yet mean that the record is there.
  ASSERT_TRUE(Eventually([&] { return (rec = config::LoadTestPhone(id)) && !rec->Retrying; }));
  EXPECT_FALSE(rec->Sent);
  EXPECT_FALSE(rec->Error.empty());
  EXPECT_EQ(r.Log().find("0002"), std::string::npos);
}

// A decoy planted in the state for the test's person.
void Plant(const std::string& id, const std::string& name, const std::string& file) {
  // This makes an entry in the state and no file on disk. An ASSERT in a helper leaves just the
  // helper, so a failure here doesn't end the calling test by itself.
  ASSERT_TRUE(config::UpdateState([&](config::State& st) {
    config::BaitState b;
    b.ID = id;
    b.Name = name;
    b.Status = "ok";
    config::BaitFile f;
    f.Path = file;
    f.Audit = true;
    b.Files.push_back(f);
    st.Baits[id] = b;
    return Ok();
  }));
}

std::string BaitStatus(const std::string& id) {
  auto st = config::LoadState();
  // An unreadable state and an unknown decoy both give the empty string, which equals neither "ok"
  // nor "retired" in the checks.
  return st && st->Baits.contains(id) ? st->Baits.at(id).Status : "";
}

std::vector<alerts::Alert> Tampers() {
  std::vector<alerts::Alert> out;
  for (auto& a : alerts::List(0).value_or(std::vector<alerts::Alert>{}))
    if (a.Kind == "tamper") out.push_back(a);
  return out;
}

TEST(Retire, PutOffWhileTheAppRunsThenRetiredOnceAndASecondIsRefusedWithOneAlert) {
  Root r;
  server s(false);
  ASSERT_TRUE(s.reload());
  testutil::TempDir d;
  Plant("filezilla", "FileZilla saved servers", d / "fz.xml");
  Plant("discord", "Discord session", d / "discord.json");
  Plant("chrome-profile", "extra profile inside your Chrome", d / "chrome");

  const std::string app = d / "filezilla";
  // A copy of sleep under the app's name plays the running app, so the test needs no real one and
  // can end it at will.
  std::filesystem::copy_file("/bin/sleep", app);
  Procs p;
  const pid_t running = p.Start({app, "30"});
  ASSERT_TRUE(Eventually([&] { return procinfo::ImagePath(running).value_or("") == app; }));
  const std::string putOff = "decoy filezilla: its real app is running with it open; retiring it once the app has closed";
  s.RetireDecoy("filezilla", "FileZilla read its own file");
  s.RetireDecoy("filezilla", "FileZilla read its own file");
  EXPECT_EQ(CountOf(r.Log(), putOff), 1u) << r.Log();
  // The reason is kept with the postponed request. The decoy's status must stay "ok" meanwhile, so
  // that it goes on being watched.
  EXPECT_EQ(s.mu.lock()->retireLater.at("filezilla"), "FileZilla read its own file");
  EXPECT_EQ(BaitStatus("filezilla"), "ok");

  kill(running, SIGKILL);
  // A killed process remains as a zombie until it is reaped. After this wait it is certainly gone
  // when retirement is asked for again.
  waitpid(running, nullptr, 0);
  // The process is reaped already and its ID may be given to another one, so it has to be off the
  // list before the destructor sends its signals.
  p.pids.clear();
  // The retirement goes through now and takes the day's one allowance, which the Discord requests
  // below run into.
  s.RetireDecoy("filezilla", "FileZilla read its own file");
  EXPECT_EQ(BaitStatus("filezilla"), "retired");
  EXPECT_TRUE(s.mu.lock()->retireLater.empty());
  EXPECT_TRUE(Tampers().empty());

  // Another within the day: kept, with one alert however often it is asked.
  s.RetireDecoy("discord", "Discord read its own file");
  s.RetireDecoy("discord", "Discord read its own file");
  EXPECT_EQ(BaitStatus("discord"), "ok");
  auto t = Tampers();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].Tier, "critical");
  EXPECT_EQ(t[0].Title, "Kept a decoy that something tried to get retired: Discord session");
  // Asking again for the one already retired is no second retirement.
  s.RetireDecoy("filezilla", "again");
  EXPECT_EQ(Tampers().size(), 1u);

  // A fake profile inside a real browser's folder is never retired.
  s.RetireDecoy("chrome-profile", "Chrome read it");
  EXPECT_EQ(BaitStatus("chrome-profile"), "ok");
}

TEST(Retire, AnUnreadableStateDoesNothing) {
  Root r;
  server s(false);
  ASSERT_TRUE(s.reload());
  Plant("discord", "Discord session", "/nonexistent/discord.json");
  std::filesystem::remove(paths::StateFile());
  // A directory in place of the file fails to be read even for root, whom permission bits wouldn't
  // stop.
  std::filesystem::create_directory(paths::StateFile());  // can't be read as a file
  s.RetireDecoy("discord", "why");
  // The directory is still there, so no new state was written over one that couldn't be read.
  EXPECT_TRUE(std::filesystem::is_directory(paths::StateFile()));
  EXPECT_TRUE(s.mu.lock()->retireLater.empty());
  std::filesystem::remove(paths::StateFile());
}

alerts::Alert Caught(const std::string& id, const std::string& image) {
  alerts::Alert a;
  a.ID = id;
  a.Time = Now();
  a.Kind = "read";
  a.Tier = "critical";
  a.Status = "open";
  a.Process = alerts::Process{.PID = 77, .Image = image, .CommandLine = image + " --go", .Dir = "/work"};
  // The hash is in capitals and the signer is a whole certificate name, so that the rules below
  // can test matching without regard to case and by a part of the name.
  a.Process->SHA256 = "ABCDEF";
  a.Process->Signature.Valid = true;
  a.Process->Signature.Signer = "Developer ID Application: Tim Kosse";
  a.Baits.push_back({.ID = "ssh-key", .Name = "SSH key", .Path = "/home/p/.ssh/id", .Access = "read"});
  return a;
}

TEST(Trusted, WhichRulesTrustAnAlertsProgram) {
  const alerts::Alert a = Caught("20260101-120000-0a0a", "/Applications/FileZilla.app/Contents/MacOS/filezilla");
  auto rule = [](auto f) {
    config::IgnoreRule r;
    f(r);
    return r;
  };
  // A rule needs a path, signer or hash to trust a program. The folder and the list of decoys can
  // narrow such a rule, and a folder or command line alone trusts nothing. The narrowing cases all
  // start from the matching hash, so the added field decides.
  struct Case {
    std::string name;
    config::IgnoreRule r;
    bool trusts;
  } cases[] = {
      {"path glob", rule([](auto& r) { r.Path = "/Applications/FileZilla.app/Contents/MacOS/*"; }), true},
      {"signer, any case, contained", rule([](auto& r) { r.Signer = "tim kosse"; }), true},
      {"sha-256, any case", rule([](auto& r) { r.SHA256 = "abcdef"; }), true},
      {"folder only", rule([](auto& r) { r.Dir = "/work"; }), false},
      {"command line only", rule([&](auto& r) { r.CommandLine = a.Process->CommandLine; }), false},
      {"folder must match exactly", rule([](auto& r) { r.SHA256 = "abcdef", r.Dir = "/Work"; }), false},
      {"folder exact", rule([](auto& r) { r.SHA256 = "abcdef", r.Dir = "/work"; }), true},
      {"other decoy only", rule([](auto& r) { r.SHA256 = "abcdef", r.Baits = {"discord"}; }), false},
      {"this decoy", rule([](auto& r) { r.SHA256 = "abcdef", r.Baits = {"ssh-key"}; }), true},
      {"other path", rule([](auto& r) { r.Path = "/tmp/*"; }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trustedBy({c.r}, a), c.trusts);
  }
  // The rule is the path glob that matched above, so the answer changes because of the missing
  // hits alone, and further down because of the missing process.
  alerts::Alert noHits = a;
  noHits.Baits.clear();
  EXPECT_FALSE(trustedBy({cases[0].r}, noHits));
  alerts::Alert noProcess = a;
  noProcess.Process.reset();
  EXPECT_FALSE(trustedBy({cases[0].r}, noProcess));
}

TEST(Trusted, ReloadClosesOnlyOpenAlertsWhoseOnlyAnswerIsTrust) {
  Root r;
  const std::string image = "/Applications/FileZilla.app/Contents/MacOS/filezilla";
  // All four alerts name the program that the rule trusts. The first can be closed, and each of
  // the others has one thing that keeps it as it is: a process still frozen, no bait hit, or a
  // status other than open.
  alerts::Alert open = Caught("20260101-120000-0001", image);
  alerts::Alert frozen = Caught("20260101-120000-0002", image);
  alerts::Alert noHits = Caught("20260101-120000-0003", image);
  noHits.Baits.clear();
  alerts::Alert noted = Caught("20260101-120000-0004", image);
  noted.Status = "noted";
  for (const auto& a : {open, frozen, noHits, noted}) ASSERT_TRUE(alerts::Save(a));
  ASSERT_TRUE(config::UpdateState([&](config::State& st) {
    // The hold is tied to the alert through AlertID. While it stands, somebody still has to decide
    // about the frozen process, so trust alone doesn't settle the alert.
    st.Frozen.push_back({.PID = 77, .CreateTime = 1, .Image = image, .AlertID = frozen.ID});
    return Ok();
  }));
  auto cfg = config::Defaults();
  cfg.Ignore.push_back(config::IgnoreRule{.Path = image});
  ASSERT_TRUE(config::SaveConfig(cfg));
  server s(false);
  ASSERT_TRUE(s.reload());
  // The list in the log holds the first alert alone, which also shows that the other three weren't
  // closed and reopened.
  EXPECT_NE(r.Log().find("closed 1 open alert(s) about programs you've trusted since: [20260101-120000-0001]"),
            std::string::npos)
      << r.Log();
  auto status = [](const std::string& id) { return alerts::Load(id).value_or(alerts::Alert{}).Status; };
  EXPECT_EQ(status(open.ID), "resolved");
  EXPECT_EQ(alerts::Load(open.ID)->Note, "you trusted this program");
  EXPECT_EQ(status(frozen.ID), "open");
  EXPECT_EQ(status(noHits.ID), "open");
  EXPECT_EQ(status(noted.ID), "noted");
}

TEST(PasswordTrap, WhoRanThePromptAndSpansInTheirPlainForm) {
  using classify::PromptKey;
  EXPECT_EQ(passwordWho({{10, 1}}, {"/usr/bin/sudo"}, "/usr/bin/sudo", 10), "sudo (pid 10)");
  // The process IDs and the images are parallel lists, from the prompt tool up to what started it.
  // Neither sudo nor the shell is named, but stealer, the third image, with the third ID, 8.
  EXPECT_EQ(passwordWho({{10, 1}, {9, 1}, {8, 1}}, {"/usr/bin/sudo", "/bin/sh", "/tmp/stealer"}, "/usr/bin/sudo", 10),
            "started by stealer (pid 8)");
  // For 123004ms, goDuration takes off 2 minutes and has 3 s and 4,000,000 ns left. That rest is
  // padded to nine digits, 004000000, and loses its trailing zeros, which gives 2m3.004s. In 3601s
  // the minutes are 0 but are written because there are hours.
  struct {
    std::chrono::nanoseconds d;
    std::string want;
  } spans[] = {{0s, "0s"}, {120ms, "120ms"}, {1500ms, "1.5s"}, {2s, "2s"}, {123004ms, "2m3.004s"}, {3601s, "1h0m1s"}};
  for (const auto& c : spans) EXPECT_EQ(goDuration(c.d), c.want);
}

TEST(PasswordTrap, ThePromptToolsAreLookedAtUnlessTheServiceRanThem) {
  Root r;
  server s(false);
  eswatch::Exec x;
  x.Proc.PID = 4242;
  // Parent 1 is not this process, so the tools count as started by somebody else and have to be
  // looked at.
  x.Proc.PPID = 1;
  for (const std::string tool : {"/usr/bin/sudo", "/usr/bin/security", "/usr/bin/dscl", "/usr/bin/osascript"}) {
    x.Proc.Image = tool;
    EXPECT_TRUE(s.mayBePassword(x)) << tool;
  }
  x.Proc.Image = "/bin/cat";
  EXPECT_FALSE(s.mayBePassword(x));
  x.Proc.Image = "/usr/bin/security";
  // The test process is the service here. The same tool that was looked at above is now its own
  // child, so the parent alone changes the answer.
  x.Proc.PPID = static_cast<uint32_t>(getpid());
  EXPECT_FALSE(s.mayBePassword(x));
}

}  // namespace
}  // namespace qvl::service

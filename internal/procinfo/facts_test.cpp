/*
 * Checks the process facts against live processes, zombies, reaped processes and threads that the
 * tests start themselves, and the parsers against texts laid out by hand. Tests that fill the
 * recent-process cache replace the clock with one they move themselves, so expiry needs no
 * waiting. The cache is shared by all tests in one process, which is why the test that counts
 * entries first lets older ones expire. Parts of it must run as root: the test program is expected
 * to be user 0, and some children switch to other accounts. The lister tests run lsof or a script
 * put in its place.
 */
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/hooks.h"
#include "base/text.h"
#include "base/testutil.h"
#include "platform/platform.h"
#include "platform/testchild.h"
#include "procinfo/internal.h"
#include "procinfo/tables.h"

namespace qvl::procinfo {
namespace {

using testutil::Child;
using ::testing::Contains;

const uint32_t kSelf = static_cast<uint32_t>(getpid());
// Far above any process ID the kernel hands out; the cache tests use their
// own range.
constexpr uint32_t kNoPID = 4'000'000'000u;
// Must leave room below 4294967295 for the offsets that the cache tests add, the largest being
// 10000 plus kRecentCap.
constexpr uint32_t kCachePID = 4'100'000'000u;
// Well in the past, so that what the cache tests store is stale for others.
const Time kLongAgo = Time::Unix(1'000'000'000);

template <class T>
bool Has(const std::vector<T>& v, const T& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// A child that has exited but is not reaped yet.
Child Zombie() {
  // The empty body lets the child exit at once. It stays a zombie for as long as the caller keeps
  // the returned Child, whose destructor reaps it.
  Child c = Child::Fork([](int) {});
  testutil::WaitFor([&] { return testutil::ProcState(c.Pid()) == 'Z'; });
  return c;
}

// The ID belonged to a real process and names none once it is reaped. Linux hands out IDs in turn,
// so it isn't expected to come back during a short test.
uint32_t GonePID() {
  Child c = Child::Spawn({"/bin/true"});
  const uint32_t pid = c.UPid();
  c.Reap();
  return pid;
}

// A thread of this process besides its first, running while this lives.
struct LiveThread {
  // The order of the members matters: `stop` and `id` must exist before `run` starts the thread
  // that uses them, and `tid` comes last because it waits for the thread to store its ID.
  std::atomic<bool> stop = false;
  std::atomic<uint32_t> id = 0;
  std::thread run{[this] {
    // The kernel's number for the thread, which can be looked up like a process ID; std::thread's
    // own ID can't.
    id = static_cast<uint32_t>(syscall(SYS_gettid));
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }};
  const uint32_t tid = [this] {
    testutil::WaitFor([this] { return id != 0; });
    return id.load();
  }();
  ~LiveThread() {
    // The thread has to be told to stop and be joined first, as destroying a std::thread that is
    // still joinable ends the program.
    stop = true;
    run.join();
  }
};

TEST(Identity, StartTimesAreStableAndVanishedProcessesFail) {
  auto ct = CreateTime(kSelf);
  ASSERT_TRUE(ct) << ct.error().Text();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(CreateTime(kSelf).value_or(0), *ct);
  auto snap = Snapshot();
  ASSERT_TRUE(snap);
  ASSERT_TRUE(snap->count(kSelf));
  EXPECT_EQ(snap->at(kSelf).CreateTime, *ct);
  EXPECT_EQ(snap->at(kSelf).PPID, static_cast<uint32_t>(getppid()));
  auto at = StartedAt(kSelf);
  ASSERT_TRUE(at);
  // With no step of the clock since the boot time was recorded, the live
  // frame and the recorded one agree to the millisecond it is kept to.
  EXPECT_NEAR(static_cast<double>(at->UnixMicros()), static_cast<double>(*ct), 2000.0);
  EXPECT_LE(*ct, Now().UnixMicros());
  EXPECT_TRUE(Alive(kSelf, 0));
  EXPECT_TRUE(Alive(kSelf, *ct));
  // One microsecond off already means another process, as a reused ID can only be told by its
  // start time.
  EXPECT_FALSE(Alive(kSelf, *ct + 1));

  Child z = Zombie();
  auto zct = CreateTime(z.UPid());
  ASSERT_FALSE(zct);
  EXPECT_EQ(zct.error().Text(), fmt::format("process {} has exited", z.Pid()));
  // Even 0, which accepts any start time, doesn't make a zombie count as alive.
  EXPECT_FALSE(Alive(z.UPid(), 0));
  EXPECT_FALSE(Snapshot()->count(z.UPid()));

  const uint32_t gone = GonePID();
  auto g = CreateTime(gone);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Text(), fmt::format("process {}: no such process", gone));
  EXPECT_FALSE(StartedAt(gone));
  EXPECT_FALSE(Alive(gone, 0));

  // A thread's ID is not a process.
  LiveThread t;
  auto th = CreateTime(t.tid);
  ASSERT_FALSE(th);
  EXPECT_EQ(th.error().Text(), fmt::format("no process {} (the kernel answered for {})", t.tid, kSelf));
}

// One read of the short record answers as the three facts do, each from the
// full record: for a live process, a zombie, a gone one the recent cache
// knows and a thread's ID, which is no process.
TEST(Identity, BriefIsTheCreateTimeParentAndTerminal) {
  // A Brief carries no error, so a failure of CreateTime has to show up in it as 0.
  auto same = [](uint32_t pid) {
    const Brief b = BriefOf(pid);
    EXPECT_EQ(b.CreateTime, CreateTime(pid).value_or(0)) << pid;
    EXPECT_EQ(b.PPID, ParentPID(pid)) << pid;
    EXPECT_EQ(b.TTY, TTY(pid)) << pid;
    return b;
  };
  EXPECT_NE(same(kSelf).CreateTime, 0);
  Child z = Zombie();
  // The zombie has no start time to give, yet its record still names the parent.
  EXPECT_EQ(same(z.UPid()).PPID, kSelf);

  Time now = kLongAgo;
  Override clock(hooks::Now, [&] { return now; });
  const uint32_t gone = GonePID();
  // The parent 77 is made up, and the process is gone, so this value can only come from the cache.
  Remember({.PID = gone, .PPID = 77, .Image = "/tmp/x"});
  EXPECT_EQ(same(gone).PPID, 77u);

  LiveThread t;
  EXPECT_EQ(same(t.tid).CreateTime, 0);
}

TEST(Identity, UsersAndPrivilege) {
  // Holds only when the tests run as root, which the children below also need in order to change
  // their account.
  EXPECT_EQ(UserID(kSelf).value_or(""), "0");
  EXPECT_TRUE(Elevated(kSelf));
  EXPECT_FALSE(UserSession(kSelf));
  const uint32_t gone = GonePID();
  EXPECT_TRUE(Elevated(gone));  // unknown counts as privileged
  EXPECT_FALSE(UserSession(gone));
  EXPECT_FALSE(UserID(gone));
  EXPECT_EQ(TTY(gone), 0);

  Child person = Child::Fork([](int out) {
    // The group goes first, because once the user is changed the child has no right left to change
    // its group. Real, effective and saved IDs are all set, as Elevated looks at the real and the
    // effective one.
    if (setresgid(1500, 1500, 1500) == 0 && setresuid(1500, 1500, 1500) == 0) (void)!write(out, "ok\n", 3);
    for (;;) pause();
  });
  // The line arrives after the switch, so the checks below can't read the child while it is still
  // root.
  ASSERT_EQ(person.ReadLine(), "ok");
  EXPECT_EQ(UserID(person.UPid()).value_or(""), "1500");
  EXPECT_TRUE(UserSession(person.UPid()));
  EXPECT_FALSE(Elevated(person.UPid()));
  EXPECT_EQ(ParentPID(person.UPid()), kSelf);

  // The numbers sit on both sides of the two edges, 999 and 1000, 60000 and 60001. The largest
  // uint32, 4294967295, is still a service account, while 4294967296 doesn't fit and gives false
  // like any other text that is no number. False therefore doesn't prove that an account is a
  // person's.
  struct {
    const char* uid;
    bool service;
  } cases[] = {{"0", true},     {"999", true},   {"1000", false},      {"60000", false},       {"65534", true},
               {"60001", true}, {"x", false},    {"", false},          {"-1", false},          {"4294967295", true},
               {"4294967296", false}, {" 1000", false}, {"1000 ", false}};
  for (const auto& c : cases) EXPECT_EQ(ServiceAccount(c.uid), c.service) << c.uid;
}

// Each child logs in as an account of its own (a fresh login session, as a
// login does), then becomes that account; it reports its session. Only
// system calls after the fork.
Child LoggedIn(uid_t uid, bool new_session) {
  // Made before the fork because building a string may allocate, and in the child the allocator's
  // lock could be held for good by a thread that no longer exists there.
  const std::string text = std::to_string(uid);
  return Child::Fork([&text, uid, new_session](int out) {
    if (new_session) {
      // Writing the login user starts a new audit session for the child. It has to happen before
      // the switch of account, while the child still has root's rights.
      int fd = open("/proc/self/loginuid", O_WRONLY);
      if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(1);
      close(fd);
    }
    if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(1);
    char sid[32];
    int fd = open("/proc/self/sessionid", O_RDONLY);
    // One byte of the buffer is held back for the newline added below, which ReadLine needs to see
    // the end of the line.
    ssize_t n = fd < 0 ? -1 : read(fd, sid, sizeof sid - 1);
    if (n <= 0) _exit(1);
    sid[n++] = '\n';
    (void)!write(out, sid, n);
    for (;;) pause();
  });
}

TEST(Identity, LoginIsTheAccountAndItsSession) {
  // The first two share an account, so only the session can tell them apart. The third differs in
  // the account too, and the last keeps the session it inherits from the test program.
  Child a = LoggedIn(1500, true), a2 = LoggedIn(1500, true), b = LoggedIn(1501, true), plain = LoggedIn(1502, false);
  const std::string sa = a.ReadLine(), sa2 = a2.ReadLine(), sb = b.ReadLine();
  ASSERT_NE(sa, "?");
  ASSERT_NE(sa, sa2) << "each login is a session of its own";
  EXPECT_EQ(Login(a.UPid()), "1500/" + sa);
  EXPECT_EQ(Login(a2.UPid()), "1500/" + sa2);
  EXPECT_EQ(Login(b.UPid()), "1501/" + sb);
  // Outside any login session only the account is known.
  plain.ReadLine();
  // That child has the test's own session, so the expected text depends on where the tests run: a
  // bare "1502" outside a login session, or "1502/" and the session's number inside one.
  const std::string self_session(TrimSpace(ReadFile("/proc/self/sessionid").value_or("")));
  EXPECT_EQ(Login(plain.UPid()),
            self_session == "4294967295" ? std::string("1502") : "1502/" + self_session);
  EXPECT_EQ(Login(GonePID()), "");
}

TEST(Facts, PathsArgumentsAndEnvironmentOfALiveProcess) {
  testutil::TempDir dir;
  testutil::WriteText(dir / "in.txt", "x");
  // Set only around the start, as the child takes its copy of the environment then. The second
  // equals sign in the value must come through unchanged.
  setenv("QVL_FACTS_TEST", "a=b", 1);
  // The shell sleeps well past the end of the test, so the rest of its script isn't reached; it is
  // there to give Args a password to hide. A command after the sleep also keeps the shell from
  // replacing itself with sleep.
  Child c = Child::Spawn({"/bin/sh", "-c", "sleep 30; echo pw | sudo -S true"}, dir / "in.txt");
  unsetenv("QVL_FACTS_TEST");
  Result<std::vector<std::string>> args;
  ASSERT_TRUE(testutil::WaitFor([&] { return (args = Args(c.UPid())) && args->size() == 3; }));
  EXPECT_EQ(*args, (std::vector<std::string>{"/bin/sh", "-c", "sleep 30; echo \u2039hidden\u203a | sudo -S true"}));
  EXPECT_EQ(CommandLine(c.UPid()).value_or(""), "/bin/sh -c 'sleep 30; echo \u2039hidden\u203a | sudo -S true'");
  // /bin/sh is often a symbolic link, and the kernel names the file it leads to.
  EXPECT_EQ(ImagePath(c.UPid()).value_or(""), std::filesystem::canonical("/bin/sh").string());
  EXPECT_THAT(Environ(c.UPid()), Contains("QVL_FACTS_TEST=a=b"));
  EXPECT_EQ(Cwd(c.UPid()), std::filesystem::current_path().string());
  EXPECT_EQ(Stdin(c.UPid()), dir / "in.txt");
  EXPECT_EQ(ParentPID(c.UPid()), kSelf);
  EXPECT_EQ(WorkingDir(c.UPid()), "");

  auto none = ImagePath(0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "the kernel has no executable");
}

TEST(Facts, ExitedProcessesAreAnsweredFromTheRecentCache) {
  Time now = kLongAgo;
  Override clock(hooks::Now, [&] { return now; });
  const uint32_t gone = GonePID();
  // With nothing remembered yet these facts are missing, which shows that the answers further down
  // come from the cache.
  EXPECT_FALSE(ImagePath(gone));
  EXPECT_FALSE(Args(gone));
  EXPECT_TRUE(Environ(gone).empty());
  EXPECT_EQ(Cwd(gone), "");
  EXPECT_EQ(ParentPID(gone), 0u);

  // The password goes in readable and must come back hidden, since Remember redacts the arguments
  // before it stores them.
  Remember({.PID = gone, .PPID = 77, .Image = "/tmp/x", .Args = {"security", "-p", "pw"}, .Cwd = "/tmp",
            .Stdin = "/dev/null"});
  EXPECT_EQ(ImagePath(gone).value_or(""), "/tmp/x");
  EXPECT_EQ(Args(gone).value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"security", "-p", "\u2039hidden\u203a"}));
  EXPECT_EQ(Cwd(gone), "/tmp");
  EXPECT_EQ(Stdin(gone), "/dev/null");
  EXPECT_EQ(ParentPID(gone), 77u);
  EXPECT_TRUE(Environ(gone).empty());  // never from the cache

  // An age of exactly 120 s still counts, because only older records are refused; one second more
  // ends it, for ImagePath too.
  now = now.Add(std::chrono::seconds(120));
  EXPECT_TRUE(Recent(gone));
  now = now.Add(std::chrono::seconds(1));
  EXPECT_FALSE(Recent(gone));
  EXPECT_FALSE(ImagePath(gone));
}

TEST(RecentCache, MergesPrunesAndStaysBounded) {
  Time now = kLongAgo;
  Override clock(hooks::Now, [&] { return now; });
  Remember({.PID = 0, .Image = "/ignored"});
  EXPECT_FALSE(Recent(0));

  const uint32_t pid = kCachePID;
  Remember({.PID = pid, .PPID = 5, .Image = "/bin/a", .Args = {"a", "1"}, .Cwd = "/w", .Stdin = "/dev/tty1"});
  // The same program again fills in only what the new record lacks.
  Remember({.PID = pid, .Image = "/bin/a", .TeamID = "T"});
  auto r = Recent(pid);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->PPID, 5u);
  EXPECT_EQ(r->Args, (std::vector<std::string>{"a", "1"}));
  EXPECT_EQ(r->Cwd, "/w");
  EXPECT_EQ(r->Stdin, "/dev/tty1");
  EXPECT_EQ(r->TeamID, "T");
  // Another program under the same ID replaces it whole.
  Remember({.PID = pid, .Image = "/bin/b"});
  r = Recent(pid);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Image, "/bin/b");
  EXPECT_TRUE(r->Args.empty());
  EXPECT_EQ(r->PPID, 0u);

  // Entries past their two minutes go at the next sweep, however few there
  // are: a steady trickle of starts holds only the last two minutes.
  now = now.Add(std::chrono::seconds(60));
  for (uint32_t i = 1; i <= 100; ++i) Remember({.PID = kCachePID + i, .Image = "/old"});
  // At the next call the hundred entries are 121 s old and the first record 181 s. More than ten
  // seconds have passed since the last sweep, so all of them go and only the new one is left.
  now = now.Add(std::chrono::seconds(121));
  Remember({.PID = kCachePID + 5000, .Image = "/new"});
  EXPECT_EQ(recentSize(), 1u);
  // Five seconds are below the sweep interval, and nothing is old enough to go, so both entries
  // stay.
  now = now.Add(std::chrono::seconds(5));
  Remember({.PID = kCachePID + 5001, .Image = "/new"});
  EXPECT_EQ(recentSize(), 2u);

  // An exec flood within two minutes can't grow it past its bound.
  now = now.Add(std::chrono::seconds(121));
  // The clock stands still during the flood, so none of its entries can expire. The first call
  // sweeps out the two left from above, and the last one fills the map exactly to the cap.
  for (uint32_t i = 1; i <= kRecentCap; ++i) Remember({.PID = kCachePID + 10000 + i, .Image = "/flood"});
  EXPECT_EQ(recentSize(), kRecentCap);
  // The map is full and holds nothing expired, so it is emptied before this record goes in.
  Remember({.PID = kCachePID + 1, .Image = "/last"});
  EXPECT_EQ(recentSize(), 1u);
  EXPECT_TRUE(Recent(kCachePID + 1));
}

TEST(ProcArgsParser, MalformedAreasNeverCrash) {
  using S = std::string;
  // Writes the count with its lowest byte first, the order in which parseProcArgs puts it
  // together.
  auto area = [](uint32_t argc, S rest) {
    S a(4, '\0');
    for (int i = 0; i < 4; ++i) a[i] = static_cast<char>(argc >> (8 * i));
    return a + rest;
  };
  auto p = parseProcArgs("");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "short procargs");
  p = parseProcArgs(S("\x01\0\0", 3));
  EXPECT_EQ(p.error().Text(), "short procargs");
  // The path has no NUL after it, so the start of the arguments can't be found.
  p = parseProcArgs(area(1, "/bin/x"));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "unreadable procargs");

  // The areas are given with their length, since a plain C string would end at the first NUL. In
  // the first case "junk" is skipped for lack of an equals sign and the empty string hides "C=3".
  // In the fourth "B=2" has no NUL of its own and is left out.
  struct Case {
    S area;
    std::vector<S> args, env;
  } cases[] = {
      {area(2, S("/bin/x\0\0\0x\0-v\0A=1\0junk\0B=2\0\0C=3\0", 31)), {"x", "-v"}, {"A=1", "B=2"}},
      // More arguments counted than present: the list ends at the last one.
      {area(9, S("/bin/x\0x\0y\0", 11)), {"x", "y"}, {}},
      // The last argument runs to the end of the area.
      {area(2, S("/bin/x\0x\0tail", 13)), {"x", "tail"}, {}},
      {area(1, S("/bin/x\0x\0A=1\0B=2", 16)), {"x"}, {"A=1"}},
      {area(0, S("/bin/x\0A=1\0", 11)), {}, {"A=1"}},
      {area(0xffffffff, S("\0", 1)), {}, {}},
  };
  for (const Case& c : cases) {
    auto r = parseProcArgs(c.area);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->args, c.args);
    EXPECT_EQ(parseEnviron(c.area), c.env);
  }
}

TEST(Family, ParentChainAndTreeFollowStartTimes) {
  // No real process has IDs this high, so lookups of images and command lines fail and the results
  // rest on the table alone.
  const uint32_t B = kNoPID;
  Snap snap;
  auto add = [&](uint32_t pid, uint32_t ppid, int64_t ct) { snap[pid] = Entry{pid, ppid, fmt::format("p{}", pid - B), ct}; };
  add(B + 10, 1, 100);
  add(B + 20, B + 10, 200);
  add(B + 30, B + 10, 150);
  add(B + 40, B + 10, 50);   // older than its parent, yet the root's children are all taken
  add(B + 25, B + 20, 300);
  add(B + 45, B + 20, 150);  // older than its parent: that parent's ID was reused
  add(B + 50, B + 50, 10);   // names itself
  add(B + 60, B + 99, 10);   // parent missing
  add(B + 70, 0, 0);

  // 25 stands before 30 because the branch of 20 is finished first. 45 is missing: it started at
  // 150, before its parent 20 at 200.
  EXPECT_EQ(Tree(snap, B + 10), (std::vector<uint32_t>{B + 10, B + 20, B + 25, B + 30, B + 40}));
  // As the root, 20 does keep 45, the same entry that was refused one level down in the tree
  // above.
  EXPECT_EQ(Tree(snap, B + 20), (std::vector<uint32_t>{B + 20, B + 25, B + 45}));
  // 99 has no entry of its own, yet its child is found through the parent ID.
  EXPECT_EQ(Tree(snap, B + 99), (std::vector<uint32_t>{B + 99, B + 60}));
  EXPECT_EQ(Tree(snap, B + 50), (std::vector<uint32_t>{B + 50}));

  auto chain = ParentChain(snap, B + 25, 4);
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0].PID, B + 20);
  EXPECT_EQ(chain[0].Image, "p20");  // no executable to be had: the short name
  EXPECT_FALSE(chain[0].Exited);
  EXPECT_EQ(chain[1].PID, B + 10);
  EXPECT_EQ(chain[2].PID, 1u);  // not in the table
  EXPECT_TRUE(chain[2].Exited);
  EXPECT_EQ(chain[2].Image, "");
  EXPECT_EQ(ParentChain(snap, B + 25, 1).size(), 1u);

  // Three ways for a chain to end at its first step: the parent started later than the child, is
  // missing from the table, or is the process itself.
  struct {
    uint32_t pid, parent;
  } ended[] = {{B + 45, B + 20}, {B + 60, B + 99}, {B + 50, B + 50}};
  for (const auto& e : ended) {
    auto c = ParentChain(snap, e.pid, 4);
    ASSERT_EQ(c.size(), 1u) << e.pid;
    EXPECT_EQ(c[0].PID, e.parent);
    EXPECT_TRUE(c[0].Exited);
  }
  // 70 has parent 0 and 1 is not in the table at all; both give an empty chain rather than an
  // entry marked Exited.
  EXPECT_TRUE(ParentChain(snap, B + 70, 4).empty());
  EXPECT_TRUE(ParentChain(snap, B + 1, 4).empty());
}

TEST(Family, AncestorsAndRunningImageOfRealProcesses) {
  testutil::TempDir dir;
  // A copy under a path of its own, because /bin/sleep may be running elsewhere on the machine and
  // the search below must find this child alone.
  const std::string prog = dir / "Sleeper";
  std::filesystem::copy_file("/bin/sleep", prog);
  chmod(prog.c_str(), 0755);
  Child c = Child::Spawn({prog, "30"});
  ASSERT_TRUE(testutil::WaitFor([&] { return ImagePath(c.UPid()).value_or("") == prog; }));

  auto up = Ancestors(c.UPid(), 8);
  ASSERT_FALSE(up.empty());
  EXPECT_EQ(up[0].PID, kSelf);
  EXPECT_EQ(up[0].Image, ImagePath(kSelf).value_or("?"));
  EXPECT_EQ(up[0].CreateTime, CreateTime(kSelf).value_or(-1));
  EXPECT_EQ(Ancestors(c.UPid(), 1).size(), 1u);
  EXPECT_TRUE(Ancestors(GonePID(), 8).empty());

  EXPECT_EQ(RunningImage(prog), std::vector<uint32_t>{c.UPid()});
  // Another name that differs only in case is another program here.
  EXPECT_TRUE(RunningImage(dir / "sleeper").empty());
  EXPECT_TRUE(RunningImage(dir / "missing").empty());

  auto snap = Snapshot();
  ASSERT_TRUE(snap);
  EXPECT_TRUE(Has(Tree(*snap, kSelf), c.UPid()));
}

class Lister : public ::testing::Test {
 protected:
  // The code asks for /usr/sbin/lsof and this map sends it to /usr/bin/lsof; ListerFailures
  // changes the same entry to run a script instead.
  Override<decltype(platform::Programs)> programs_{platform::Programs,
                                                   std::map<std::string, std::string, std::less<>>{
                                                       {"/usr/sbin/lsof", "/usr/bin/lsof"}}};
};

TEST_F(Lister, ParsesFieldOutputWhateverItHolds) {
  // Descriptor 5 has no type line and must not take over "REG" from descriptor 4. The path with a
  // blank comes twice because two descriptors hold it, and the bare letters near the end must do
  // no harm.
  EXPECT_EQ(parseLsofFiles("p12\nfcwd\ntDIR\nn/home\nf3\ntREG\nn/tmp/a b\nf4\ntREG\nnrelative\nf5\nn/no-type\n"
                           "f6\ntREG\nn/tmp/a b\nftxt\ntREG\nn/bin/x\n\nf\nt\nn\nn/\x01\n"),
            (std::vector<std::string>{"/tmp/a b", "/tmp/a b", "/bin/x"}));
  EXPECT_TRUE(parseLsofFiles("").empty());
  EXPECT_TRUE(parseLsofFiles("\n\n\x00garbage").empty());

  const auto conns = parseLsofConns(
      "COMMAND   PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n"
      "nc      12 root    3u  IPv4  99      0t0  TCP 127.0.0.1:5000 (LISTEN)\n"
      "nc      12 root    4u  IPv6  98      0t0  TCP [::1]:5001->[::1]:40000 (ESTABLISHED)\n"
      "dig     13 root    5u  IPv4  97      0t0  UDP 10.0.0.2:53000->10.0.0.1:53\n"
      "bad     x1 root    5u  IPv4  97      0t0  UDP 1.2.3.4:1\n"
      "short   14 root    5u  IPv4\n"
      "odd     15 root    5u  IPv4  97      0t0  TCP a b (c d))\n"
      "\n");
  // The heading, the line whose PID is "x1", the one with five columns and the empty one are
  // passed over, which leaves two nc lines, dig and odd.
  ASSERT_EQ(conns.size(), 4u);
  EXPECT_EQ(conns[0].PID, 12u);
  EXPECT_EQ(conns[0].Proto, "tcp");
  EXPECT_EQ(conns[0].Local, "127.0.0.1:5000");
  EXPECT_EQ(conns[0].Remote, "");
  EXPECT_EQ(conns[0].State, "LISTEN");
  EXPECT_EQ(conns[1].Proto, "tcp6");
  EXPECT_EQ(conns[1].Local, "[::1]:5001");
  EXPECT_EQ(conns[1].Remote, "[::1]:40000");
  EXPECT_EQ(conns[1].State, "ESTABLISHED");
  EXPECT_EQ(conns[2].Proto, "udp");
  EXPECT_EQ(conns[2].Remote, "10.0.0.1:53");
  EXPECT_EQ(conns[2].State, "");
  // The name "a b (c d))" is split at the first blank followed by a bracket, and the surplus
  // closing brackets are taken off the state.
  EXPECT_EQ(conns[3].Local, "a b");
  EXPECT_EQ(conns[3].State, "c d");
}

TEST_F(Lister, OpenFilesCodeFilesAndConnectionsOfThisProcess) {
  testutil::TempDir dir;
  testutil::WriteText(dir / "held.txt", "x");
  File held(open((dir / "held.txt").c_str(), O_RDONLY | O_CLOEXEC), "held");
  auto files = OpenFiles(kSelf);
  ASSERT_TRUE(files) << files.error().Text();
  EXPECT_TRUE(Has(*files, dir / "held.txt"));

  auto code = CodeFiles(kSelf);
  ASSERT_TRUE(code) << code.error().Text();
  EXPECT_TRUE(Has(*code, *ImagePath(kSelf)));
  EXPECT_TRUE(std::any_of(code->begin(), code->end(), [](const std::string& p) { return p.find("libc") != std::string::npos; }));
  // The file is open through a descriptor but neither mapped nor the executable, so the -d filter
  // leaves it out.
  EXPECT_FALSE(Has(*code, dir / "held.txt"));

  testutil::Loopback lo;
  ASSERT_TRUE(lo.listener.IsOpen());
  // Nobody accepts this connection: the kernel completes the handshake for a listening socket by
  // itself, so the client already shows as established.
  File client(lo.Connect(), "client");
  ASSERT_TRUE(client.IsOpen());
  const std::string local = lo.Address();

  auto conns = Connections({kSelf});
  ASSERT_TRUE(conns) << conns.error().Text();
  bool listening = false, established = false;
  for (const Conn& c : *conns) {
    // No other process may appear, which is what joining lsof's conditions with -a has to achieve.
    EXPECT_EQ(c.PID, kSelf);
    listening |= c.Local == local && c.State == "LISTEN" && c.Proto == "tcp";
    established |= c.Remote == local && c.State == "ESTABLISHED";
  }
  EXPECT_TRUE(listening);
  EXPECT_TRUE(established);

  // A process with no connections: lister status 1 with no output.
  Child quiet = Child::Spawn({"/bin/sleep", "30"});
  auto q = Connections({quiet.UPid()});
  ASSERT_TRUE(q) << q.error().Text();
  EXPECT_TRUE(q->empty());
}

TEST_F(Lister, ListerFailures) {
  testutil::TempDir dir;
  // Prints to standard error only and exits with 2. With no standard output and a status other
  // than 1, the run has to count as failed.
  testutil::WriteText(dir / "lister", "#!/bin/sh\necho oops >&2\nexit 2\n");
  chmod((dir / "lister").c_str(), 0755);
  platform::Programs["/usr/sbin/lsof"] = dir / "lister";
  auto f = OpenFiles(kSelf);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "exit status 2");

  // Output is parsed whatever the status.
  testutil::WriteText(dir / "lister", "#!/bin/sh\nprintf 'f3\\ntREG\\nn/x\\n'\nexit 1\n");
  EXPECT_EQ(OpenFiles(kSelf).value_or(std::vector<std::string>{}), std::vector<std::string>{"/x"});

  // No pids: nothing is run.
  platform::Programs["/usr/sbin/lsof"] = dir / "missing";
  auto none = Connections({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // With an ID in the list the missing program is needed and the call fails, which shows that the
  // empty list above returned before running anything.
  EXPECT_FALSE(Connections({kSelf}));
}

TEST(BrowserFlags, NotesHidingAndRemoteControl) {
  // Notes are expected in the order of the switches, with repeats dropped, so three spellings of
  // headless give one. In the line without notes, 100 is on the screen, "10000" has no comma,
  // "x,y" holds no numbers, and the blank after the equals sign parts "5,5" from its switch.
  struct Case {
    const char* line;
    std::vector<std::string> want;
  } cases[] = {
      {"chrome --headless --HEADLESS=new -headless", {"--headless (no window at all)"}},
      {"chrome \"--window-position=0,20000\"", {"--window-position=0,20000 (a window placed far off the screen)"}},
      {"chrome --window-position=-32000,0 --no-startup-window",
       {"--window-position=-32000,0 (a window placed far off the screen)",
        "--no-startup-window (started without a window)"}},
      {"chrome --window-position=100,100 --window-position=10000 --window-position=x,y --window-position= 5,5", {}},
      {"chrome --remote-debugging-port=9222 --Remote-Debugging-Pipe",
       {"--remote-debugging-port=9222 (lets another program drive it and read its data)",
        "--Remote-Debugging-Pipe (lets another program drive it and read its data)"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(BrowserFlags(c.line), c.want) << c.line;
}

TEST(FileSHA256, HashesOrdinaryFilesOnly) {
  testutil::TempDir dir;
  testutil::WriteText(dir / "abc", "abc");
  EXPECT_EQ(FileSHA256(dir / "abc").value_or(""),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(FileSHA256(dir / "missing"));
  // Reading this device would just give an empty input and a valid digest, so the refusal has to
  // come when the file is opened.
  EXPECT_FALSE(FileSHA256("/dev/null"));
  EXPECT_FALSE(FileSHA256(dir.Path()));
}

TEST(Records, StoredFormOfParentsAndConnections) {
  Parent p{.PID = 7};
  EXPECT_EQ(jsonf::Dump(jsonf::Encode(p), -1), R"({"pid":7})");
  p = {.PID = 7, .Image = "/bin/sh", .CommandLine = "sh -c x", .Exited = true, .Signer = "Apple"};
  EXPECT_EQ(jsonf::Dump(jsonf::Encode(p), -1),
            R"({"pid":7,"image":"/bin/sh","commandLine":"sh -c x","exited":true,"signer":"Apple"})");
  Conn c{.PID = 3, .Proto = "tcp"};
  // An empty local address is still written, while an empty remote address and state are left out.
  EXPECT_EQ(jsonf::Dump(jsonf::Encode(c), -1), R"({"pid":3,"proto":"tcp","local":""})");
  Conn back;
  // The key is spelled "PID" here and "pid" when written, so reading has to match names without
  // regard to case.
  ASSERT_TRUE(jsonf::DecodeInto(*jsonf::Parse(R"({"PID":3,"proto":"udp6","local":"a","remote":"b","state":"X"})"), back));
  EXPECT_EQ(back.PID, 3u);
  EXPECT_EQ(back.Proto, "udp6");
  EXPECT_EQ(back.Remote, "b");
  EXPECT_EQ(back.State, "X");
}

}  // namespace
}  // namespace qvl::procinfo

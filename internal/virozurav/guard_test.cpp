// The DNS switch against the scutil stand-in, a real listener and a real
// upstream (dnsmasq), inside a network and mount namespace of this program's
// own where /etc/resolv.conf is a file of the test's: the host's resolver
// file is never written. Needs root; skipped otherwise. The program is also
// the guard: run as "service virozurav-guard" it runs RunGuard.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/hooks.h"
#include "base/task.h"
#include "base/testutil.h"
#include "platform/platform.h"
#include "virozurav/guard.h"
#include "virozurav/internal.h"
#include "virozurav/nettest.h"

namespace qvl::virozurav {
namespace {

using namespace std::chrono_literals;

// Stays false when the namespaces couldn't be set up; the Switch and Loop tests then skip
// themselves.
bool g_ns = false;
std::string g_self, g_dir;
// A loopback address apart from the shield's, so that both servers can listen on port 53.
const char* kUpstream = "127.0.0.2";
const char* kResolv = "/etc/resolv.conf";
const char* kOriginal = "nameserver 127.0.0.2\n";
const std::string kKey = "State:/Network/Service/QVL-VirOzurav/DNS";

// Needed in both roles of this program: the guard is a new process and starts with its own table
// of programs.
void UseStandIns() {
  platform::Programs["/usr/sbin/scutil"] = QVL_SCUTIL_TOOL;
  platform::Programs["/usr/bin/dscacheutil"] = QVL_DSCACHEUTIL_TOOL;
  platform::Programs["/usr/bin/killall"] = QVL_KILLALL_TOOL;
}

bool EnterNamespaces() {
  if (geteuid() != 0 || unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return false;
  // Must come before the bind mount: on a shared mount tree the bind would spread to the host and
  // cover its resolver file.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  char tmpl[] = "/tmp/qvl-guard-ns-XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  const std::string dir = g_dir = tmpl;
  testutil::WriteText(dir + "/resolv.conf", kOriginal);
  if (mount((dir + "/resolv.conf").c_str(), kResolv, nullptr, MS_BIND, nullptr) != 0) return false;
  setenv("QVL_SCUTIL_DIR", (dir + "/store").c_str(), 1);
  unsetenv("QVL_RESOLV_CONF");
  // A new network namespace starts with its loopback interface down, and the servers here need it.
  return nettest::LoopbackUp();
}

std::string Resolv() { return testutil::ReadText(kResolv); }

std::string Getent(const std::string& name) {
  auto out = Run(Command{.argv = {"/usr/bin/getent", "ahostsv4", name}, .timeout = 10s});
  if (!out || !out->Success() || out->out.empty()) return "";
  return out->out.substr(0, out->out.find(' '));
}

// A program of the test's, killed at the end.
struct Child {
  pid_t pid = -1;
  int in = -1, out = -1;
  explicit Child(std::vector<std::string> argv, bool pipes = false) {
    int a[2] = {-1, -1}, b[2] = {-1, -1};
    if (pipes) {
      if (pipe(a) != 0 || pipe(b) != 0) return;
    }
    pid = fork();
    if (pid == 0) {
      if (pipes) {
        dup2(a[0], 0);
        dup2(b[1], 1);
        // If the child kept this end, it would hold its own input open and not see the end when
        // the test closes `in`.
        close(a[1]);
        close(b[0]);
      }
      std::vector<char*> args;
      for (auto& s : argv) args.push_back(s.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    if (pipes) {
      close(a[0]);
      close(b[1]);
      in = a[1];
      out = b[0];
    }
  }
  ~Child() {
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Puts the shield's address under the guard's key through a plain scutil session, so a test can
// have the entry without a guard.
const std::string kHold = "d.init\nd.add ServerAddresses * 127.113.118.108\nd.add SupplementalMatchDomains * \"\"\nadd " +
                          kKey + " temporary\n";

class Switch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_ns) GTEST_SKIP() << "needs root (a network and mount namespace of its own)";
    testutil::WriteText(kResolv, kOriginal);
    detail::guardTimes = {};
  }
  void TearDown() override {
    (void)Disengage();
    hooks::GuardCommand = nullptr;
    detail::guardTimes = {};
    Logf = nullptr;
  }
  // Polls every 20 ms and tries at least once; false means the limit passed first.
  static bool WaitFor(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ok()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
};

TEST_F(Switch, StandInHoldsTheKeyOnlyWhileTheSessionLives) {
  {
    Child s({QVL_SCUTIL_TOOL}, true);
    ASSERT_EQ(write(s.in, kHold.data(), kHold.size()), static_cast<ssize_t>(kHold.size()));
    // keyHeld opens a second session, so this shows that the entry is visible outside the one that
    // added it.
    ASSERT_TRUE(WaitFor(detail::keyHeld, 2000ms));
    EXPECT_EQ(Resolv(), "# held by scutil for a temporary DNS setting\nnameserver 127.113.118.108\n");
    auto dns = detail::scutilDNS(true);
    ASSERT_TRUE(dns);
    ASSERT_EQ(dns->size(), 3u);
    EXPECT_EQ((*dns)[0].servers, std::vector<std::string>{kUpstream});
    EXPECT_TRUE((*dns)[1].ours() && (*dns)[1].supplemental && (*dns)[1].domain.empty());
    // SIGKILL leaves the session no chance to tidy up after itself, and the entry still has to go.
    kill(s.pid, SIGKILL);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(WaitFor([] { return Resolv() == kOriginal; }, 1000ms)) << Resolv();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_FALSE(detail::keyHeld());
  }
  {
    // A clean end (end of input) gives it back too.
    Child s({QVL_SCUTIL_TOOL}, true);
    ASSERT_EQ(write(s.in, kHold.data(), kHold.size()), static_cast<ssize_t>(kHold.size()));
    ASSERT_TRUE(WaitFor(detail::keyHeld, 2000ms));
    close(s.in);
    // Keeps the destructor from closing the same number again.
    s.in = -1;
    EXPECT_TRUE(WaitFor([] { return Resolv() == kOriginal; }, 1000ms)) << Resolv();
  }
}

TEST_F(Switch, DisengageRemovesALeftoverEntry) {
  // Nothing to switch off is a plain false, not an error.
  auto none = Disengage();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // No guard is known to the service here, so Disengage has to find the entry in the store and
  // remove it there.
  Child s({QVL_SCUTIL_TOOL}, true);
  ASSERT_EQ(write(s.in, kHold.data(), kHold.size()), static_cast<ssize_t>(kHold.size()));
  ASSERT_TRUE(WaitFor(detail::keyHeld, 2000ms));
  EXPECT_TRUE(Engaged());
  auto off = Disengage();
  ASSERT_TRUE(off) << off.error().Text();
  EXPECT_TRUE(*off);
  EXPECT_FALSE(Engaged());
  EXPECT_EQ(Resolv(), kOriginal);
}

TEST_F(Switch, ServiceSideOfAGuardThatMisbehaves) {
  // Short enough for the 500 ms sleep below to count as silence.
  detail::guardTimes.silent = 400ms;
  int starts = 0;
  hooks::GuardCommand = [&] {
    ++starts;
    // Says "ready" once and then sends no beat. The exec gives sleep the shell's pid, so the kill
    // hits it directly.
    return std::vector<std::string>{"/bin/sh", "-c", "echo ready; exec sleep 30"};
  };
  auto e = Engage({});
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_TRUE(*e);
  e = Engage({});
  ASSERT_TRUE(e);
  EXPECT_FALSE(*e) << "a healthy guard is kept";
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(Lost(), "");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Lost(), "its guard stopped answering");
  // The loss was reported by the call before, which also forgot the guard.
  EXPECT_EQ(Lost(), "");

  struct Case {
    std::string script, want;
  } cases[] = {
      {"echo 'virozurav guard: scutil ended' >&2; printf '\\n✗ scutil ended\\n' >&2; exit 1", "✗ scutil ended"},
      {"exit 3", "its guard ended (exit status 3)"},
      {"printf 'virozurav guard: %04100d' 0 >&2; kill -9 $$", "its guard ended (signal: killed)"},
  };
  // The first script shows that the last non-empty line wins over the exit state. The second says
  // nothing, so the exit state is used. The third writes 4117 bytes without a break, which is over
  // the 4096 limit and is dropped, so the signal is reported.
  for (const auto& c : cases) {
    hooks::GuardCommand = [&] { return std::vector<std::string>{"/bin/sh", "-c", c.script}; };
    e = Engage({});
    ASSERT_FALSE(e) << c.script;
    EXPECT_EQ(e.error().Text(), c.want);
  }

  // This guard stays alive but doesn't say "ready", so the start limit is what ends the wait.
  detail::guardTimes.start = 300ms;
  hooks::GuardCommand = [] { return std::vector<std::string>{"/bin/sh", "-c", "exec sleep 30"}; };
  e = Engage({});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "its guard didn't switch it in");
}

TEST(LastLine, KeepsTheLastLineAndDropsRunaways) {
  std::vector<std::string> logged;
  Logf = [&](std::string_view l) { logged.emplace_back(l); };
  detail::lastLine l;
  // The count covers all bytes taken: 6 for "first" with its break, 3 for the blank line and 3 for
  // the unfinished "sec".
  EXPECT_EQ(l.Write("first\n  \nsec"), 12u);
  EXPECT_EQ(l.String(), "first");
  // Completes the kept "sec"; the trailing spaces are trimmed before the line is stored.
  l.Write("ond  \n");
  EXPECT_EQ(l.String(), "second");
  // Over 4096 bytes without a break, so it is dropped and "tail" begins a new line.
  l.Write(std::string(5000, 'x'));
  l.Write("tail\n");
  EXPECT_EQ(l.String(), "tail");
  EXPECT_EQ(logged, (std::vector<std::string>{"first", "second", "tail"}));
  Logf = nullptr;
}

// The guard's loop over a real scutil session; the probe and the service are
// the test's.
class Loop : public Switch {
 protected:
  void SetUp() override {
    Switch::SetUp();
    // A skip in the base SetUp returns from that function alone, so it has to be checked here
    // before descriptors are made.
    if (IsSkipped()) return;
    // The loop reads own[1] as its service input and the test writes to own[0]; its "ready" and
    // "ok" lines come out of outp[0].
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, own), 0);
    ASSERT_EQ(pipe(outp), 0);
  }
  void TearDown() override {
    for (int fd : {own[0], own[1], outp[0], outp[1]})
      if (fd >= 0) close(fd);
    Switch::TearDown();
  }
  // Runs the loop on a task; the result lands in `result`.
  Task Start(const std::function<Status()>& probe, Child& sc) {
    // `probe` is copied but `sc` is held by reference, so the Child must outlive the task. `done`
    // is set after `result`, so a reader that sees it set finds the result in place.
    return Task("loop", [this, probe, &sc](std::stop_token) {
      result = detail::guardLoop({sc.in, sc.out, own[1], outp[1]}, probe, nullptr, 100ms, 3);
      done = true;
    });
  }
  std::string ReadOut() {
    char buf[256];
    // Blocks until the loop writes something, and may return several lines or part of one; callers
    // gather the pieces.
    const ssize_t n = read(outp[0], buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  int own[2] = {-1, -1}, outp[2] = {-1, -1};
  Result<std::string> result = std::string();
  std::atomic<bool> done{false};
};

TEST_F(Loop, QuitWhileTheShieldIsSilentAddsNothing) {
  Child sc({QVL_SCUTIL_TOOL}, true);
  Task t = Start([] { return Status(Fail("silent")); }, sc);
  // Well inside the 2.75 s in which the loop waits for a first good probe, so "quit" arrives
  // before the entry would be added.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(write(own[0], "quit\n", 5), 5);
  t.Join();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "asked to stop");
  EXPECT_FALSE(detail::keyHeld());
  EXPECT_EQ(Resolv(), kOriginal);
}

TEST_F(Loop, BeatsThroughShortOutagesAndEndsWhenTheEntryIsTakenOut) {
  Child sc({QVL_SCUTIL_TOOL}, true);
  std::atomic<int> calls{0};
  // Good, then two failures, then good again.
  Task t = Start(
      [&] {
        // Call 1 is the wait for the shield and call 2 gives the first "ok". Calls 3 and 4 fail,
        // one short of the limit of 3, and call 5 gives the second "ok".
        const int n = ++calls;
        return n == 3 || n == 4 ? Status(Fail("no")) : Ok();
      },
      sc);
  std::string out;
  // Two beats in a row in the output prove that the outage sent nothing and didn't end the loop.
  ASSERT_TRUE(WaitFor([&] { return (out += ReadOut()).find("ok\nok\n") != std::string::npos; }, 3000ms)) << out;
  EXPECT_TRUE(out.starts_with("ready\n")) << out;
  EXPECT_FALSE(done);
  EXPECT_GE(calls.load(), 5);
  EXPECT_EQ(Resolv(), "# held by scutil for a temporary DNS setting\nnameserver 127.113.118.108\n");
  // Another session takes the entry out; the loop's next check gets "No such key" and ends with a
  // reason, not an error.
  ASSERT_TRUE(detail::tool("remove " + kKey + "\n", "/usr/sbin/scutil", {}));
  t.Join();
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(*result, "taken out by another program");

  Child sc2({QVL_SCUTIL_TOOL}, true);
  Task t2 = Start([] { return Status(Fail("no")); }, sc2);
  // Takes about 2.75 s: all twelve first probes fail, and that is an error.
  t2.Join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "QVL's resolver doesn't answer");
}

// The whole switch: a real listener on the shield's address and port 53, a
// real upstream, the guard as its own process, and the system's resolver
// (getent) going through it.
TEST_F(Switch, RealGuardFiltersTheSystemsLookups) {
  Child dnsmasq({"/usr/sbin/dnsmasq", "-k", "-C", "/dev/null", "--no-resolv", "--no-hosts", "--user=root",
                 "--pid-file=", "--listen-address=" + std::string(kUpstream), "--bind-interfaces", "--port=53",
                 "--cache-size=0", "--address=/shop.test/192.0.2.7"});
  Resolver resolver{std::string(kShieldAddr)};
  resolver.SetUpstreams({*ParseAddrPort(std::string(kUpstream) + ":53")}, {});
  auto l = ParseList("ads.shop.test\n", 10);
  ASSERT_TRUE(l);
  std::vector<uint8_t> cats(l->Hashes.size(), 1);
  resolver.SetSet(std::make_shared<const Set>(l->Hashes, cats));
  resolver.SetOn(true);
  Server server(std::string(kShieldAddr), 53,
                [&](auto ctx, View q, bool tcp, Reply done) { resolver.Handle(ctx, q, tcp, std::move(done)); });
  ASSERT_TRUE(server.Start());
  // The resolver file still names the upstream, so this waits for dnsmasq before the switch is
  // tried.
  ASSERT_TRUE(WaitFor([] { return Getent("www.shop.test") == "192.0.2.7"; }, 5000ms)) << "upstream not up";

  std::vector<std::string> logged;
  std::mutex logMu;
  Logf = [&](std::string_view line) {
    // The guard's error lines are logged from a task, at the same time as the test's own thread
    // runs.
    std::lock_guard lk(logMu);
    logged.emplace_back(line);
  };
  hooks::GuardCommand = [] { return std::vector<std::string>{g_self, "service", "virozurav-guard"}; };
  auto e = Engage({kUpstream});
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_TRUE(*e);
  EXPECT_TRUE(Engaged());
  EXPECT_EQ(Getent("x.ads.shop.test"), "0.0.0.0");
  EXPECT_EQ(Getent("www.shop.test"), "192.0.2.7");
  e = Engage({kUpstream});
  ASSERT_TRUE(e);
  EXPECT_FALSE(*e);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Lost(), "") << "the guard beats every second";

  // Killed from outside: the system's DNS is back within a second.
  auto held = detail::tool("", "/usr/bin/pgrep", {"-f", "-P", std::to_string(getpid()), "virozurav-guard"});
  ASSERT_TRUE(held);
  const pid_t guard = std::stoi(*held);
  // Kills the guard alone, not its group: scutil has to notice the end of its input and give the
  // entry up by itself.
  kill(guard, SIGKILL);
  EXPECT_TRUE(WaitFor([] { return Resolv() == kOriginal; }, 1000ms)) << Resolv();
  ASSERT_TRUE(WaitFor([] { return !detail::keyHeld(); }, 1000ms));
  std::string lost;
  ASSERT_TRUE(WaitFor([&] { return !(lost = Lost()).empty(); }, 2000ms));
  EXPECT_EQ(lost, "its guard ended (signal: killed)");
  // The blocked name now gets the upstream's answer, which shows that lookups go past the shield
  // again.
  EXPECT_EQ(Getent("x.ads.shop.test"), "192.0.2.7");

  // Switched in again and out through the protocol: the guard says why.
  e = Engage({kUpstream});
  ASSERT_TRUE(e) << e.error().Text();
  auto off = Disengage();
  ASSERT_TRUE(off) << off.error().Text();
  EXPECT_TRUE(*off);
  EXPECT_EQ(Resolv(), kOriginal);
  std::lock_guard lk(logMu);
  // The line is in by now: the waiter reads the guard's last words before it marks the guard as
  // ended, and Disengage waits for that mark.
  EXPECT_NE(std::find(logged.begin(), logged.end(), "virozurav guard: asked to stop"), logged.end());
}

}  // namespace
}  // namespace qvl::virozurav

int main(int argc, char** argv) {
  qvl::virozurav::g_self = std::filesystem::read_symlink("/proc/self/exe");
  // The guard role comes before any test setup: it is started from inside the namespaces and
  // inherits them with the environment.
  if (argc >= 3 && std::string(argv[1]) == "service" && std::string(argv[2]) == "virozurav-guard") {
    qvl::virozurav::UseStandIns();
    auto st = qvl::virozurav::RunGuard();
    if (st) return 0;
    // Ends with the error on a line of its own, which the service then keeps as the last line and
    // reports.
    const std::string report = "\n✗ " + st.error().Text() + "\n";
    (void)!write(2, report.data(), report.size());
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  qvl::virozurav::UseStandIns();
  qvl::virozurav::g_ns = qvl::virozurav::EnterNamespaces();
  const int rc = RUN_ALL_TESTS();
  if (!qvl::virozurav::g_dir.empty()) {
    // Detached before the directory goes, because the file mounted there lives in it.
    umount2(qvl::virozurav::kResolv, MNT_DETACH);
    // A failed removal is ignored, so that the exit code speaks for the tests alone.
    std::error_code ec;
    std::filesystem::remove_all(qvl::virozurav::g_dir, ec);
  }
  return rc;
}

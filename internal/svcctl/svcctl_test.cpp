/*
 * Tests the service control functions on a temporary root, with launchctl and codesign replaced by
 * test tools through platform::Programs. Most tests let those tools and shell scripts run as real
 * processes; where launchd must give a particular answer, FakeLaunchd takes over launchctl calls,
 * and FakeClock shortens the waits. The expected property lists are spelled out as text, so a
 * change in the writer's layout shows up. The tests expect files owned by user 0 and change owners
 * themselves, so they need to run as root.
 */
#include "svcctl/svcctl.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/hooks.h"
#include "base/testutil.h"
#include "base/text.h"
#include "paths/paths.h"
#include "platform/platform.h"
#include "provenance/provenance.h"
#include "svcctl/testlaunchd.h"

namespace qvl::svcctl {
namespace {

using testlaunchd::Alive;
using testlaunchd::Eventually;
using testutil::ReadText;
using testutil::TempDir;
using testutil::WriteText;
using ::testing::HasSubstr;

// Passed to codesign as the signing identity and looked for again in its "Authority=" line.
constexpr std::string_view kDeveloper = "Developer ID Application: Jane Roe (ABCDE12345)";

// Written out by hand instead of through PlistText, so that the writer isn't checked against
// itself. The program goes in unescaped, so this fits paths without XML's special characters. The
// 63 is octal 077 in decimal.
std::string DaemonText(const std::string& program) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "\t<key>Label</key>\n"
         "\t<string>com.brisvane.service</string>\n"
         "\t<key>ProgramArguments</key>\n"
         "\t<array>\n"
         "\t\t<string>" + program + "</string>\n"
         "\t\t<string>service</string>\n"
         "\t\t<string>run</string>\n"
         "\t</array>\n"
         "\t<key>AssociatedBundleIdentifiers</key>\n"
         "\t<array>\n"
         "\t\t<string>com.brisvane.service</string>\n"
         "\t</array>\n"
         "\t<key>RunAtLoad</key>\n"
         "\t<true/>\n"
         "\t<key>KeepAlive</key>\n"
         "\t<true/>\n"
         "\t<key>ThrottleInterval</key>\n"
         "\t<integer>2</integer>\n"
         "\t<key>ExitTimeOut</key>\n"
         "\t<integer>25</integer>\n"
         "\t<key>Umask</key>\n"
         "\t<integer>63</integer>\n"
         "\t<key>ProcessType</key>\n"
         "\t<string>Standard</string>\n"
         "</dict>\n"
         "</plist>\n";
}

constexpr std::string_view kInfoText =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "\t<key>CFBundleIdentifier</key>\n"
    "\t<string>com.brisvane.service</string>\n"
    "\t<key>CFBundleName</key>\n"
    "\t<string>Brisvane</string>\n"
    "\t<key>CFBundleDisplayName</key>\n"
    "\t<string>Brisvane</string>\n"
    "\t<key>CFBundleExecutable</key>\n"
    "\t<string>brisvc</string>\n"
    "\t<key>CFBundlePackageType</key>\n"
    "\t<string>APPL</string>\n"
    "\t<key>CFBundleInfoDictionaryVersion</key>\n"
    "\t<string>6.0</string>\n"
    "\t<key>LSMinimumSystemVersion</key>\n"
    "\t<string>14.0</string>\n"
    "\t<key>LSBackgroundOnly</key>\n"
    "\t<true/>\n"
    "\t<key>LSUIElement</key>\n"
    "\t<true/>\n"
    "</dict>\n"
    "</plist>\n";

// launchd answering as a test says: `print` gives the text (or fails with
// 113 when it is empty); other launchctl commands succeed or fail as set.
// Every other program runs for real.
struct FakeLaunchd {
  // Read at the time of each call, so a test can change the answer while the fake is in place.
  std::string print;
  int exit_code = 0;
  std::string err;
  // The launchctl commands in order, without the program name, such as "kickstart
  // system/com.brisvane.service".
  std::vector<std::string> calls;
  // The lambda holds this object's address, so the fake must stay where it was created.
  Override<decltype(hooks::Run)> run{hooks::Run, [this](const Command& c) -> Result<Output> {
                                       // Compared with the test tool's path, because the fixture
                                       // maps /bin/launchctl to it before the command gets here.
                                       if (c.argv.empty() || c.argv[0] != QVL_LAUNCHCTL_TOOL) return RealRun(c);
                                       calls.push_back(JoinStrings({c.argv.begin() + 1, c.argv.end()}, " "));
                                       Output o;
                                       if (c.argv.size() > 1 && c.argv[1] == "print") {
                                         // A failing print is what jobFacts takes for a job that
                                         // isn't loaded.
                                         o.exit_code = print.empty() ? 113 : 0;
                                         o.out = print;
                                       } else {
                                         o.exit_code = exit_code;
                                         o.err = err;
                                       }
                                       return o;
                                     }};
};

// A clock that only moves when something sleeps.
struct FakeClock {
  // Real time is read once as the starting point; after that the clock moves by the requested
  // sleeps alone.
  Time start = RealNow();
  Time now = start;
  Override<decltype(hooks::Now)> clock{hooks::Now, [this] { return now; }};
  Override<decltype(hooks::Sleep)> sleep{hooks::Sleep, [this](std::chrono::nanoseconds d) {
                                           now = now.Add(d);
                                           // A short real pause lets real child processes get on.
                                           // Start's 200 polls of 200 ms then cost about 200 ms of
                                           // real sleep instead of 40 s.
                                           std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                         }};
  std::chrono::nanoseconds Elapsed() const { return now.Sub(start); }
};

class Svcctl : public ::testing::Test {
 protected:
  TempDir root;
  // Every path built from paths::Root then lies in the temporary directory.
  Override<decltype(paths::Root)> rooted{paths::Root, [this] { return root.Path(); }};
  Override<decltype(platform::Programs)> programs{
      platform::Programs,
      decltype(platform::Programs){{"/bin/launchctl", QVL_LAUNCHCTL_TOOL}, {"/usr/bin/codesign", QVL_CODESIGN_TOOL}}};
  testlaunchd::Launchd launchd{QVL_LAUNCHCTL_TOOL};

  void SetUp() override {
    setenv("QVL_CODESIGN_REGISTRY", (root / "registry").c_str(), 1);
    unsetenv("QVL_CODESIGN_SYSROOT");
    // Dropped before and after each test, so that no signature result is carried over from another
    // one.
    provenance::forgetCache();
    ASSERT_TRUE(MkdirAll(paths::DataDir(), 0755));
  }
  void TearDown() override {
    unsetenv("QVL_CODESIGN_REGISTRY");
    provenance::forgetCache();
  }

  // The installed executable: a shell script standing in for the service.
  void Service(const std::string& body) {
    // Written at the path the bundle's executable has, so it is both what codesign seals and what
    // launchd runs. Without mode 0755 it couldn't be executed.
    const std::string exe = paths::InstalledService();
    WriteText(exe, "#!/bin/sh\n" + body);
    chmod(exe.c_str(), 0755);
  }
  // A service that reports itself ready and notes the signals it gets.
  void ReadyService() {
    // The traps are set before the process ID is written, so once Start returns the script is able
    // to take signals. The ID from $$ is the shell's own, the same one launchd reports. The sleep
    // runs in the background because a trap interrupts wait at once, while a foreground sleep
    // would hold it back until it ended.
    Service(fmt::format("ready='{}'\nsig='{}'\n"
                        "trap 'echo hup >> \"$sig\"' HUP\ntrap 'echo usr1 >> \"$sig\"' USR1\n"
                        "trap 'echo usr2 >> \"$sig\"' USR2\n"
                        "echo $$ > \"$ready\"\nwhile :; do sleep 1 & wait $!; done\n",
                        ReadyFile(), root / "signals"));
  }

  Output Codesign(std::vector<std::string> args) {
    // The arguments are taken by value, so putting the program in front doesn't touch the caller's
    // list. A codesign that can't be run gives an empty Output.
    args.insert(args.begin(), QVL_CODESIGN_TOOL);
    auto r = qvl::Run(Command{.argv = args});
    return r ? *r : Output{};
  }
};

TEST_F(Svcctl, PropertyListsAreWrittenAsApplesTools) {
  Service("exit 0\n");
  const std::string exe = paths::InstalledService();
  // The executable alone doesn't count as installed; the daemon's property list is what Status
  // looks for.
  EXPECT_EQ(Status(), kNotInstalled);
  ASSERT_TRUE(InstallOrUpdate(exe));

  EXPECT_EQ(ReadText(DaemonPlist()), DaemonText(exe));
  struct stat st {};
  ASSERT_EQ(stat(DaemonPlist().c_str(), &st), 0);
  // The mask keeps the set-ID and sticky bits too, so the mode must be exactly 0644.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  const std::string info = Bundle() + "/Contents/Info.plist";
  EXPECT_EQ(ReadText(info), kInfoText);
  ASSERT_EQ(stat(info.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // What a real reader makes of them.
  EXPECT_EQ(nlohmann::json::parse(testlaunchd::PlistAsJSON(DaemonPlist())),
            nlohmann::json({{"Label", "com.brisvane.service"},
                            {"ProgramArguments", {exe, "service", "run"}},
                            {"AssociatedBundleIdentifiers", {"com.brisvane.service"}},
                            {"RunAtLoad", true},
                            {"KeepAlive", true},
                            {"ThrottleInterval", 2},
                            {"ExitTimeOut", 25},
                            {"Umask", 63},
                            {"ProcessType", "Standard"}}));
  EXPECT_EQ(nlohmann::json::parse(testlaunchd::PlistAsJSON(info)),
            nlohmann::json({{"CFBundleIdentifier", "com.brisvane.service"},
                            {"CFBundleName", "Brisvane"},
                            {"CFBundleDisplayName", "Brisvane"},
                            {"CFBundleExecutable", "brisvc"},
                            {"CFBundlePackageType", "APPL"},
                            {"CFBundleInfoDictionaryVersion", "6.0"},
                            {"LSMinimumSystemVersion", "14.0"},
                            {"LSBackgroundOnly", true},
                            {"LSUIElement", true}}));

  // The bundle is sealed ad hoc under the daemon's identifier.
  EXPECT_EQ(Codesign({"--verify", "--strict", Bundle()}).exit_code, 0);
  // codesign writes its description to standard error, hence the checks on err.
  const Output shown = Codesign({"-dv", "--verbose=2", Bundle()});
  EXPECT_THAT(shown.err, HasSubstr("Identifier=com.brisvane.service\n"));
  EXPECT_THAT(shown.err, HasSubstr("Signature=adhoc\n"));
  EXPECT_EQ(Program(), exe);

  // A program path with XML's special characters comes back as it was.
  const std::string odd = root / "a&b <c>/Contents/MacOS/brisvc";
  // The bundle still verifies from the first install, so nothing is written next to this made-up
  // path; only the daemon's property list changes.
  ASSERT_TRUE(InstallOrUpdate(odd));
  EXPECT_THAT(ReadText(DaemonPlist()), HasSubstr("\t\t<string>" + root.Path() +
                                                 "/a&amp;b &lt;c&gt;/Contents/MacOS/brisvc</string>\n"));
  // Program undoes what PlistText escaped, so the path survives the round trip.
  EXPECT_EQ(Program(), odd);
  EXPECT_EQ(nlohmann::json::parse(testlaunchd::PlistAsJSON(DaemonPlist()))["ProgramArguments"][0], odd);
}

TEST_F(Svcctl, ProgramReadsTheFirstArgument) {
  // The first case has blanks between the elements and a doubly escaped "&amp;lt;", which is
  // decoded one level to "&lt;". An empty string is a result, not an error. The last three fail
  // for a missing key, a string without its array, and a string that is never closed.
  const struct {
    std::string body;
    Result<std::string> want;
  } cases[] = {
      {"<key>ProgramArguments</key> \n\t<array>\n  <string>/x/&amp;lt;y&gt;</string>", "/x/&lt;y>"},
      {"<key>ProgramArguments</key><array><string></string></array>", ""},
      {"<key>Label</key><string>x</string>", Fail(DaemonPlist() + " has no ProgramArguments")},
      {"<key>ProgramArguments</key><string>/x</string>", Fail(DaemonPlist() + " has no ProgramArguments")},
      {"<key>ProgramArguments</key><array><string>/x", Fail(DaemonPlist() + " has no ProgramArguments")},
  };
  for (const auto& c : cases) {
    WriteText(DaemonPlist(), "<plist><dict>" + c.body + "</dict></plist>");
    auto got = Program();
    // An ASSERT, because the lines below read the value or the error depending on it.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.body;
    if (got) EXPECT_EQ(*got, *c.want) << c.body;
    else EXPECT_EQ(got.error().Text(), c.want.error().Text()) << c.body;
  }
  unlink(DaemonPlist().c_str());
  // A missing file gives the read error itself, which callers can tell from a list without the
  // key.
  auto missing = Program();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
}

TEST_F(Svcctl, StartsSignalsStopsAndDeletesTheDaemon) {
  ReadyService();
  ASSERT_TRUE(InstallOrUpdate(paths::InstalledService()));
  // The property list exists but nothing is loaded yet, which is "stopped" and not "not
  // installed".
  EXPECT_EQ(Status(), kStopped);
  EXPECT_EQ(Send(kCheck).error().Text(), "the service isn't running");

  auto started = Start();
  ASSERT_TRUE(started) << started.error().Text();
  EXPECT_EQ(Status(), kRunning);
  const long pid = launchd.PID(std::string(kTarget));
  // Send refuses process IDs of 1 and below, so the signals further down depend on this.
  ASSERT_GT(pid, 1);
  EXPECT_EQ(TrimSpace(ReadText(ReadyFile())), std::to_string(pid));
  EXPECT_TRUE(Start());  // already running

  // Each control signal reaches the service by its name.
  for (Signal s : {kReload, kCheck, kReconcile}) ASSERT_TRUE(Send(s)) << s;
  // Three lines that each end in a newline split into four parts, the last one empty. The wait is
  // needed because the script writes them after Send has returned.
  EXPECT_TRUE(Eventually([&] { return Split(ReadText(root / "signals"), "\n").size() == 4; }));
  EXPECT_EQ(ReadText(root / "signals"), "hup\nusr1\nusr2\n");

  // Watching only with this run's process ID.
  EXPECT_FALSE(Watching());
  // White space around the number is ignored.
  WriteText(WatchingFile(), " " + std::to_string(pid) + "\n");
  EXPECT_TRUE(Watching());
  // A file with another process's ID, as an earlier run would leave it, doesn't count.
  WriteText(WatchingFile(), std::to_string(pid + 1));
  EXPECT_FALSE(Watching());

  ASSERT_TRUE(Stop());
  // Stop waits for the process to end, so it can be checked at once without polling.
  EXPECT_FALSE(Alive(pid));
  EXPECT_EQ(Status(), kStopped);
  EXPECT_EQ(Send(kReload).error().Text(), "the service isn't running");
  EXPECT_TRUE(Stop());  // not loaded: nothing to do

  // Started again: the ready file of the earlier run doesn't count.
  ASSERT_TRUE(Start());
  const long again = launchd.PID(std::string(kTarget));
  EXPECT_NE(again, pid);
  EXPECT_EQ(TrimSpace(ReadText(ReadyFile())), std::to_string(again));

  ASSERT_TRUE(Delete());
  EXPECT_FALSE(Alive(again));
  EXPECT_EQ(Status(), kNotInstalled);
  // The second time there is no job to stop and no file to remove, and both count as success.
  EXPECT_TRUE(Delete());
}

TEST_F(Svcctl, StartWaitsForThisRunsReadyFile) {
  // The service never says it is ready; a ready file of an earlier run is
  // there. Start waits the whole 40 s and is content that it runs.
  Service("exec sleep 60\n");
  // The job can't have process ID 1, so this file doesn't match.
  WriteText(ReadyFile(), "1\n");
  ASSERT_TRUE(InstallOrUpdate(paths::InstalledService()));
  FakeClock clock;
  auto r = Start();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_GE(clock.Elapsed(), std::chrono::seconds(40));
  // Start's own polls come to 200 times 200 ms, exactly 40 s; the limit leaves room for two more.
  EXPECT_LT(clock.Elapsed(), std::chrono::milliseconds(40400));
  EXPECT_EQ(Status(), kRunning);
}

TEST_F(Svcctl, StartReportsWhatLaunchdSays) {
  Service("exit 0\n");
  ASSERT_TRUE(InstallOrUpdate(paths::InstalledService()));
  const std::string log = paths::LogFile();
  // The lower limit of 10001 ms shows that nothing is reported while 30 s are left. At 50 polls,
  // 10.0 s, exactly 30 s remain and Start goes on; poll 51 at 10.2 s reports. In the second case
  // the line with two tabs is nested and must not hide "not running". In the last, process ID 0
  // means no process, so Status isn't "running" when time is up.
  const struct {
    std::string print;
    std::string error;
    std::chrono::milliseconds min, max;
  } cases[] = {
      // Given up on: believed only after the first 10 s.
      {"x = {\n\tstate = waiting\n}\n", fmt::format("the service didn't start (launchd says \"waiting\"; see {})", log),
       std::chrono::milliseconds(10001), std::chrono::milliseconds(10400)},
      {"x = {\n\tstate = not running\n\t\tstate = running\n}\n",
       fmt::format("the service didn't start (launchd says \"not running\"; see {})", log),
       std::chrono::milliseconds(10001), std::chrono::milliseconds(10400)},
      // On its way up all the time, or running but not as launchd's job.
      {"x = {\n\tstate = spawn scheduled\n}\n", fmt::format("the service didn't start in time (see {})", log),
       std::chrono::seconds(40), std::chrono::milliseconds(40400)},
      {"x = {\n\tstate = running\n\tpid = 0\n}\n", fmt::format("the service didn't start in time (see {})", log),
       std::chrono::seconds(40), std::chrono::milliseconds(40400)},
  };
  for (const auto& c : cases) {
    // A new fake for each case, so that the recorded calls start out empty.
    FakeLaunchd fake;
    fake.print = c.print;
    FakeClock clock;
    auto r = Start();
    ASSERT_FALSE(r) << c.print;
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_GE(clock.Elapsed(), c.min) << c.print;
    EXPECT_LE(clock.Elapsed(), c.max) << c.print;
    // A loaded job is kickstarted, not loaded again.
    EXPECT_THAT(fake.calls, ::testing::Contains("kickstart system/com.brisvane.service"));
    EXPECT_THAT(fake.calls, ::testing::Not(::testing::Contains(HasSubstr("bootstrap"))));
  }

  // A bootstrap that fails points at the log.
  chmod(DaemonPlist().c_str(), 0666);
  // The fakes ended with the loop, so the test launchctl answers again. It refuses a property list
  // that everyone can write to, and Start passes on its first line with the log's path added.
  auto r = Start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), fmt::format("launchctl bootstrap system {}: Bootstrap failed: 5: Input/output error "
                                          "(see {})",
                                          DaemonPlist(), log));
}

TEST_F(Svcctl, StatusAndSendFollowLaunchd) {
  // Status checks that the file exists and doesn't read it, so any text will do.
  WriteText(DaemonPlist(), "x");
  // Process ID 1 is enough for "running", but Send won't signal it. An empty state and a pid that
  // isn't a number both count as not given. In the last case the first pid line wins, so the
  // signal goes to this process and not to 1.
  const struct {
    std::string print;
    std::string state;
    std::string send;  // "" when Send succeeds
  } cases[] = {
      {"", "stopped", "the service isn't running"},
      {"x = {\n\tstate = running\n}\n", "stopped", "the service isn't running"},
      {"x = {\n\tstate = running\n\tpid = 1\n}\n", "running", "the service isn't running"},
      {"x = {\n\tstate = spawn scheduled\n}\n", "starting", "the service isn't running"},
      {"x = {\n\tstate = spawning\n}\n", "starting", "the service isn't running"},
      {"x = {\n\tstate = waiting\n}\n", "stopped", "the service isn't running"},
      {"x = {\n\tstate = \n\tpid = x\n}\n", "stopped", "the service isn't running"},
      {fmt::format("x = {{\n\tstate = running\n\tpid = {}\n\tpid = 1\n}}\n", getpid()), "running", ""},
  };
  // This process stands in for the service; it gets SIGUSR2.
  struct sigaction ignore {}, old {};
  // The default action of SIGUSR2 would end the test program.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGUSR2, &ignore, &old);
  for (const auto& c : cases) {
    FakeLaunchd fake;
    fake.print = c.print;
    EXPECT_EQ(Status(), c.state) << c.print;
    auto sent = Send(kReconcile);
    EXPECT_EQ(sent ? "" : sent.error().Text(), c.send) << c.print;
  }
  sigaction(SIGUSR2, &old, nullptr);
  // Both lie just outside the range and are refused before launchd is asked.
  for (Signal s : {-1, 3}) EXPECT_EQ(Send(s).error().Text(), fmt::format("unknown signal {}", s));
  unlink(DaemonPlist().c_str());
  EXPECT_EQ(Status(), kNotInstalled);
}

TEST_F(Svcctl, ReadyAndWatchingFiles) {
  // The service's side.
  EXPECT_TRUE(RemoveMarks());
  // The removal before this found no files and still succeeded, as it must at the service's first
  // start.
  ASSERT_TRUE(WriteReady());
  ASSERT_TRUE(WriteWatching());
  const std::string me = std::to_string(getpid());
  // The file holds the bare number, with no newline after it.
  EXPECT_EQ(ReadText(ReadyFile()), me);
  EXPECT_EQ(ReadText(WatchingFile()), me);
  for (const std::string& f : {ReadyFile(), WatchingFile()}) {
    struct stat st {};
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << f;
  }
  EXPECT_EQ(ReadyFile(), paths::DataDir() + "/ready");
  EXPECT_EQ(WatchingFile(), paths::DataDir() + "/watching");

  // Read as launchd's job reports it.
  FakeLaunchd fake;
  // Doubled braces are how fmt writes a single one.
  fake.print = fmt::format("x = {{\n\tstate = running\n\tpid = {}\n}}\n", me);
  EXPECT_TRUE(Watching());
  // Without a process ID from launchd, a file with a valid number isn't enough.
  fake.print = "x = {\n\tstate = running\n}\n";
  EXPECT_FALSE(Watching());
  // The file still holds this process's ID, so a different one from launchd has to be rejected.
  fake.print = "x = {\n\tstate = running\n\tpid = 12345678\n}\n";
  EXPECT_FALSE(Watching());

  // launchd reports the matching ID again, so the false answer below can come from the removed
  // file alone.
  fake.print = fmt::format("x = {{\n\tstate = running\n\tpid = {}\n}}\n", me);
  ASSERT_TRUE(RemoveWatching());
  EXPECT_FALSE(Watching());
  EXPECT_TRUE(RemoveWatching());
  // Removing the watching mark leaves the ready file in place.
  EXPECT_EQ(ReadText(ReadyFile()), me);
  ASSERT_TRUE(RemoveMarks());
  EXPECT_FALSE(std::filesystem::exists(ReadyFile()));
}

TEST_F(Svcctl, SignedBundles) {
  Service("exit 0\n");
  const std::string exe = paths::InstalledService();
  const std::string info = Bundle() + "/Contents/Info.plist";

  // A bundle with a real signature that verifies: its information list and
  // signature stay as they are.
  WriteText(info, "custom");
  // Signed after the information list was changed, so the signature covers the text "custom". The
  // bundle then verifies, and InstallOrUpdate neither rewrites the list nor signs.
  ASSERT_EQ(Codesign({"--sign", std::string(kDeveloper), Bundle()}).exit_code, 0);
  ASSERT_TRUE(InstallOrUpdate(exe));
  EXPECT_EQ(ReadText(info), "custom");
  EXPECT_THAT(Codesign({"-dv", "--verbose=2", Bundle()}).err, HasSubstr("Authority=" + std::string(kDeveloper)));
  EXPECT_EQ(Codesign({"--verify", "--strict", Bundle()}).exit_code, 0);

  // A bundle that no longer verifies while its program carries a real
  // signature is never re-signed ad hoc.
  unlink(DaemonPlist().c_str());
  // Signing the executable by itself keeps its own signature valid, while the extra file below
  // breaks the bundle's. That is the combination in which seal refuses.
  ASSERT_EQ(Codesign({"--force", "--sign", std::string(kDeveloper), exe}).exit_code, 0);
  WriteText(Bundle() + "/Contents/Resources/extra", "changed");
  const std::string refusal = fmt::format("the signature of {} doesn't match its files", Bundle());
  auto r = InstallOrUpdate(exe);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), refusal);
  // The seal failed before the daemon's property list was due to be written.
  EXPECT_FALSE(std::filesystem::exists(DaemonPlist()));
  // Put there by hand so that Start finds an installed daemon and gets as far as its own call to
  // seal.
  WriteText(DaemonPlist(), DaemonText(exe));
  r = Start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), refusal);
  EXPECT_THAT(Codesign({"-dv", "--verbose=2", Bundle()}).err, HasSubstr("Authority=" + std::string(kDeveloper)));

  // Nothing to seal: codesign's own words are kept.
  std::filesystem::remove_all(Bundle());
  // The program lies outside the bundle, so writing its information list doesn't bring the removed
  // bundle back. There is no installed executable with a valid signature either, so seal goes on
  // to codesign and returns its failure.
  r = InstallOrUpdate(root / "elsewhere/Contents/MacOS/brisvc");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), ::testing::StartsWith(fmt::format("sign {}: exit status 1 (", Bundle())));
  EXPECT_THAT(r.error().Text(), HasSubstr("No such file or directory)"));
}

TEST_F(Svcctl, LaunchctlFailures) {
  std::string out;
  auto r = Launchctl({"print", "system/com.example.none"}, &out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "launchctl print system/com.example.none: Bad request.");
  // The error text carries the first line alone, while the caller's string gets all of it.
  EXPECT_EQ(out, "Bad request.\nCould not find service \"com.example.none\" in domain for system");
  {
    FakeLaunchd fake;
    fake.exit_code = 3;
    r = Launchctl({"kickstart", "system/x"}, &out);
    ASSERT_FALSE(r);
    // With no output to quote, the message falls back on the exit status.
    EXPECT_EQ(r.error().Text(), "launchctl kickstart system/x: exit status 3");
    EXPECT_EQ(out, "");
    fake.exit_code = 0;
    fake.err = "  fine  \n";
    EXPECT_TRUE(Launchctl({"kickstart", "system/x"}, &out));
    // Text on standard error reaches the caller on success as well, trimmed.
    EXPECT_EQ(out, "fine");
  }
  platform::Programs["/bin/launchctl"] = root / "none";
  r = Launchctl({"print", "system/x"});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), ::testing::StartsWith("launchctl print system/x: fork/exec " + root / "none"));
  // The program couldn't be started, so there is no output; the wrapped cause still tells that a
  // file was missing.
  EXPECT_TRUE(IsNotExist(r.error()));
  EXPECT_EQ(Status(), kNotInstalled);
}

TEST_F(Svcctl, PersonAtTheScreen) {
  const std::string console = root / "console";
  WriteText(console, "");
  Override<decltype(platform::ConsoleDevice)> dev{platform::ConsoleDevice, [&] { return console; }};
  // The file was just created by this process, which runs as root, so its owner is user 0.
  EXPECT_EQ(ConsoleUser(), 0u);
  EXPECT_EQ(OpenFullDiskAccess().error().Text(), "nobody is logged in at the screen");
  // A user ID without an account gets past the login check and fails in the name lookup.
  ASSERT_EQ(chown(console.c_str(), 3999999, 3999999), 0);
  EXPECT_EQ(ConsoleUser(), 3999999u);
  EXPECT_EQ(OpenFullDiskAccess().error().Text(), "user: unknown userid 3999999");

  // The pane opens as the person, through launchd's asuser and sudo.
  TempDir shared;
  // The script writes its result here as user 65534, so the directory must be open to others.
  chmod(shared.Path().c_str(), 0777);
  const std::string opener = shared / "open";
  // Records the user it runs as and its arguments, which shows both the switch of user and the
  // address.
  WriteText(opener, fmt::format("#!/bin/sh\necho \"$(id -u) $*\" > {}\nexit 0\n", shared / "opened"));
  chmod(opener.c_str(), 0755);
  // The real sudo is used, since the test depends on an actual change of user.
  platform::Programs["/usr/bin/sudo"] = "/usr/bin/sudo";
  platform::Programs["/usr/bin/open"] = opener;
  ASSERT_EQ(chown(console.c_str(), 65534, 65534), 0);
  auto r = OpenFullDiskAccess();
  ASSERT_TRUE(r) << r.error().Text();
  // The leading 65534 proves that the opener ran as the console's owner and not as root.
  EXPECT_EQ(ReadText(shared / "opened"),
            "65534 x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_AllFiles\n");

  // A failure of the launch is returned.
  WriteText(opener, "#!/bin/sh\necho cannot open >&2\nexit 1\n");
  r = OpenFullDiskAccess();
  ASSERT_FALSE(r);
  // The script's message passes through sudo and launchctl and becomes the quoted line of the
  // error.
  EXPECT_THAT(r.error().Text(), ::testing::EndsWith(": cannot open"));

  unlink(console.c_str());
  // A console that can't be examined gives no user, which differs from user 0, yet the pane
  // reports both in the same words.
  EXPECT_EQ(ConsoleUser(), std::nullopt);
  EXPECT_EQ(OpenFullDiskAccess().error().Text(), "nobody is logged in at the screen");
}

}  // namespace
}  // namespace qvl::svcctl

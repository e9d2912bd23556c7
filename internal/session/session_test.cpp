/*
 * Runs the session code against real accounts, processes and sockets, with the console device
 * replaced by a plain file whose owner decides who is at the screen. The fixture points the
 * console and tool hooks into a temporary folder and makes an administrator and a plain account
 * when first asked for. Launched shell scripts write what they saw to a temporary name and rename
 * it, so a test that polls for the file never reads half of it. Launching needs root, so without
 * it the fixture's tests are skipped. Tests that start processes also reap them, as a leftover one
 * could answer a later lookup.
 */
#include "session/session.h"

#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/hooks.h"
#include "base/testutil.h"
#include "base/text.h"
#include "platform/creds.h"
#include "platform/platform.h"

namespace qvl::session {
namespace {

using testutil::ReadText;
using testutil::TempDir;
using testutil::WriteText;

// An account made for the test and removed afterwards.
class TestAccount {
 public:
  // Success is judged by the account lookup after the loop and not by the tool's result, so an
  // attempt that made the account but timed out still counts. Up to 50 attempts are made, 100 ms
  // apart; after that uid_ stays 0 and Made() answers false.
  TestAccount(const std::string& name, bool admin) : name_(name) {
    std::vector<std::string> argv = {"/usr/sbin/useradd", "-M", "-N", "-s", "/usr/sbin/nologin", "-d",
                                     "/home/" + name};
    // Membership of the sudo group is the only difference between the two kinds of account, and it
    // is what the tests expect IsAdmin to tell apart.
    if (admin) argv.insert(argv.end(), {"-G", "sudo"});
    argv.push_back(name);
    // Other test programs may hold the account files' lock for a moment.
    for (int i = 0; i < 50; ++i) {
      auto out = Run(Command{.argv = argv, .timeout = std::chrono::seconds(20)});
      if (out && out->Success()) break;
      Sleep(std::chrono::milliseconds(100));
    }
    const passwd* pw = getpwnam(name.c_str());
    if (pw) uid_ = pw->pw_uid;
  }
  // Does nothing for an account that was never found. Otherwise it retries like the constructor,
  // because a busy lock on the account files would leave the account behind on the machine.
  ~TestAccount() {
    if (!uid_) return;
    for (int i = 0; i < 50; ++i) {
      auto out = Run(Command{.argv = {"/usr/sbin/userdel", name_}, .timeout = std::chrono::seconds(20)});
      if (out && (out->Success() || out->exit_code == 6 /* no such user */)) return;
      Sleep(std::chrono::milliseconds(100));
    }
  }
  const std::string& Name() const { return name_; }
  uint32_t UID() const { return uid_; }
  // 0 doubles as "not made": it is root's ID, which a newly added account does not get.
  bool Made() const { return uid_ != 0; }

 private:
  std::string name_;
  uint32_t uid_ = 0;
};

class SessionTest : public ::testing::Test {
 protected:
  // The accounts are static, so they are removed here, once the suite's last test is done, and not
  // after each test.
  static void TearDownTestSuite() {
    admin_.reset();
    plain_.reset();
  }
  // Accounts are made on first use, once per test program.
  static const TestAccount& Admin() {
    // The process ID in the name keeps test programs running at the same time from making or
    // deleting each other's accounts.
    if (!admin_) admin_.emplace(fmt::format("qvls{}a", getpid()), true);
    return *admin_;
  }
  static const TestAccount& Plain() {
    if (!plain_) plain_.emplace(fmt::format("qvls{}p", getpid()), false);
    return *plain_;
  }

  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test has to check for root
    // itself.
    if (geteuid() != 0) GTEST_SKIP() << "launching into a session needs root";
    // Programs run as the test accounts write what they see into `out`.
    chmod(dir.Path().c_str(), 0755);
    std::filesystem::create_directory(out);
    // Set by chmod because the mode given when a folder is created is cut down by the umask. The
    // scripts need write permission on the folder itself to create their temporary file and rename
    // it.
    chmod(out.c_str(), 0777);
    WriteText(console, "");
  }

  // AppPeople and LaunchWithInput learn the person from this file's owner alone, so one chown logs
  // someone in and owner 0 brings back the login window. A failed assertion here returns only from
  // this helper, not from the calling test.
  void ConsoleOwnedBy(uint32_t uid) { ASSERT_EQ(chown(console.c_str(), uid, 0), 0); }

  // Gives up after about 10 seconds and then answers nullopt, so a launch that hangs fails the
  // caller's comparison instead of blocking the test program.
  static std::optional<uint32_t> WaitEnded(AppLaunch& l) {
    for (int i = 0; i < 1000 && !l.Exited(); ++i) Sleep(std::chrono::milliseconds(10));
    return l.Exited();
  }
  // For launches that hand back no AppLaunch to wait on. The closing END line marks a whole
  // report; after about 10 seconds whatever is there is returned, so the caller's assertions can
  // show it.
  static std::string WaitFile(const std::string& path) {
    for (int i = 0; i < 1000; ++i) {
      const std::string text = ReadText(path);
      if (text.ends_with("END\n")) return text;
      Sleep(std::chrono::milliseconds(10));
    }
    return ReadText(path);
  }

  // Members are built in this order and destroyed in reverse, so the folder must stay above the
  // paths made from it and the hooks that use them.
  TempDir dir;
  const std::string out = dir / "out";
  const std::string console = dir / "console";
  Override<decltype(platform::ConsoleDevice)> dev{platform::ConsoleDevice, [this] { return console; }};
  Override<decltype(platform::Programs)> programs{
      platform::Programs, decltype(platform::Programs){{"/bin/launchctl", QVL_LAUNCHCTL_TOOL},
                                                       {"/usr/sbin/dseditgroup", QVL_DSEDITGROUP_TOOL}}};

  static inline std::optional<TestAccount> admin_, plain_;
};

// What a launched program saw: user, working folder, session, standard input.
const std::string kReport =
    R"(f=$1; { id -u; pwd; cut -d' ' -f6 /proc/$$/stat; cat; echo; echo END; } > "$f.tmp"; mv "$f.tmp" "$f"; )";

TEST_F(SessionTest, PeopleAtTheScreen) {
  ASSERT_TRUE(Admin().Made() && Plain().Made());

  ConsoleOwnedBy(0);  // the login window
  auto none = AppPeople();
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());

  // The two accounts take turns at the same console, so the second pass also shows that nothing of
  // the first person is kept between calls.
  for (const TestAccount* a : {&Admin(), &Plain()}) {
    ConsoleOwnedBy(a->UID());
    auto people = AppPeople();
    ASSERT_TRUE(people) << people.error().Text();
    ASSERT_EQ(people->size(), 1u);
    const AppPerson& p = people->front();
    EXPECT_EQ(p.UID, a->UID());
    EXPECT_EQ(p.Name, a->Name());
    EXPECT_EQ(p.Home, "/home/" + a->Name());
    EXPECT_EQ(p.Admin, a == &Admin()) << a->Name();
    EXPECT_TRUE(p.Verified);
    // No process of a freshly made account names a display, so GraphicalSession finds nothing to
    // report.
    EXPECT_TRUE(p.Env.empty());
  }

  // Climbs from a high number until no account has it, so the lookup is sure to find nobody.
  uint32_t unknown = 4242420;
  while (getpwuid(unknown)) ++unknown;
  ConsoleOwnedBy(unknown);
  auto lost = AppPeople();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Text(), fmt::format("user: unknown userid {}", unknown));

  // With the device gone, stat fails before any account is looked up, and the error must still
  // carry its errno for IsNotExist to recognise it.
  std::filesystem::remove(console);
  auto gone = AppPeople();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotExist(gone.error())) << gone.error().Text();
}

TEST_F(SessionTest, NamesThatLookLikeOptionsAreNeverAdministrators) {
  int runs = 0;
  // Answers yes to every command, so a refused name can only come from IsAdmin's own check, and
  // the counter shows that the tool was not run.
  Override<decltype(hooks::Run)> run{hooks::Run, [&](const Command&) -> Result<Output> {
                                       ++runs;
                                       return Output{.exit_code = 0};
                                     }};
  EXPECT_FALSE(IsAdmin("-a"));
  EXPECT_FALSE(IsAdmin(""));
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(IsAdmin("someone"));  // the tool's yes is believed
  EXPECT_EQ(runs, 1);
}

TEST_F(SessionTest, LaunchRunsAsThePersonWithItsInputAndReportsTheExitCode) {
  ASSERT_TRUE(Plain().Made());
  AppPerson person{.UID = Plain().UID(), .Name = Plain().Name()};
  const struct {
    std::string tail;
    uint32_t code;
  } cases[] = {{"exit 3", 3}, {"exit 0", 0}, {"kill -TERM $$", 1}};
  // The last script kills its own shell with a signal. That is no normal exit with a status, and
  // it is expected to be reported as 1.
  for (const auto& tc : cases) {
    const std::string report = out + "/" + std::to_string(tc.code);
    // After the script, "sh" becomes $0 and the report's path becomes $1, which kReport reads.
    auto l = LaunchAppFor("/bin/sh", "ticket-123\n", {"-c", kReport + tc.tail, "sh", report}, person);
    ASSERT_TRUE(l) << l.error().Text();
    EXPECT_GT((*l)->PID, 0);
    EXPECT_EQ((*l)->UID, Plain().UID());
    // The rename comes before the tail that ends the shell, so once the launch has ended the
    // report is complete and needs no polling.
    EXPECT_EQ(WaitEnded(**l), tc.code) << tc.tail;
    const auto lines = Split(ReadText(report), "\n");
    // Six lines end in a newline, which splits into seven pieces, the last one empty. The input
    // brings its own newline, so the script's bare echo adds an empty line before END.
    ASSERT_EQ(lines.size(), 7u) << ReadText(report);
    EXPECT_EQ(lines[0], std::to_string(Plain().UID()));
    EXPECT_EQ(lines[1], "/");
    EXPECT_NE(lines[2], std::to_string(getsid(0)));  // a session of its own
    EXPECT_EQ(lines[3], "ticket-123");
    (*l)->Close();
  }
}

// Gone: no such process, or one that has ended and waits to be reaped.
bool Gone(int pid) {
  const std::string stat = ReadText(fmt::format("/proc/{}/stat", pid));
  // The command name in parentheses may itself hold spaces or a parenthesis, so the state letter
  // is found from the last one: in "12 (a) b) Z 1" it is two characters after the second ")".
  const size_t paren = stat.rfind(')');
  return stat.empty() || (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

TEST_F(SessionTest, TerminateEndsTheLauncherAndItsProgram) {
  ASSERT_TRUE(Plain().Made());
  // The program may outlive its launcher for a moment; it then comes back to
  // this process to be reaped.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const std::string pidfile = out + "/pid";
  // exec keeps the shell's process ID, so the number written to the file is that of the sleep
  // which must later be gone.
  auto l = LaunchAppFor("/bin/sh", "", {"-c", R"(echo $$ > "$1.tmp"; mv "$1.tmp" "$1"; exec sleep 30)", "sh", pidfile},
                        AppPerson{.UID = Plain().UID()});
  ASSERT_TRUE(l) << l.error().Text();
  for (int i = 0; i < 1000 && ReadText(pidfile).empty(); ++i) Sleep(std::chrono::milliseconds(10));
  const int program = std::atoi(ReadText(pidfile).c_str());
  // The kill below relies on this: atoi answers 0 for an empty file, and kill(0, ...) would signal
  // this test program's own process group.
  ASSERT_GT(program, 0);
  EXPECT_EQ((*l)->Exited(), std::nullopt);
  (*l)->Terminate();
  EXPECT_EQ(WaitEnded(**l), 1u);
  bool gone = false;
  // Termination reaches the program separately from its launcher, so its end is polled for. A
  // zombie counts as gone, since it has still to be reaped here.
  for (int i = 0; i < 500 && !(gone = Gone(program)); ++i) Sleep(std::chrono::milliseconds(10));
  EXPECT_TRUE(gone) << "the program the launcher started still runs";
  (*l)->Terminate();  // ended: nothing is signalled
  kill(program, SIGKILL);
  // Takes the adopted program's exit status so that no zombie is left; if it never came to this
  // process, the call just fails.
  waitpid(program, nullptr, 0);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(SessionTest, StopEndsTheWaitersAndLeavesTheLauncherUnreaped) {
  ASSERT_TRUE(Plain().Made());
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const std::string pidfile = out + "/pid";
  // The program never reads: its waiter is stuck feeding a full pipe.
  auto l = LaunchAppFor("/bin/sh", std::string(1 << 20, 'x'),
                        {"-c", R"(echo $$ > "$1.tmp"; mv "$1.tmp" "$1"; exec sleep 30)", "sh", pidfile},
                        AppPerson{.UID = Plain().UID()});
  ASSERT_TRUE(l) << l.error().Text();
  for (int i = 0; i < 1000 && ReadText(pidfile).empty(); ++i) Sleep(std::chrono::milliseconds(10));
  const int program = std::atoi(ReadText(pidfile).c_str());
  ASSERT_GT(program, 0);

  // The waiter sits in poll for room in the pipe. The stop wakes it through its eventfd and it
  // returns without calling waitpid; 0 means that no task is still running.
  EXPECT_EQ(Stop(std::chrono::seconds(5)), 0u);
  (*l)->Terminate();  // still the launcher's ID: nobody reaped it
  siginfo_t info{};
  // Works only while the launcher is still an unreaped child: had the waiter reaped it, this would
  // fail with ECHILD. It also does the reaping that the stopped waiter left undone.
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>((*l)->PID), &info, WEXITED), 0);
  EXPECT_EQ(info.si_code, CLD_KILLED);
  // Only the waiter records an exit code, so Terminate polled in vain for its whole grace period
  // before it sent SIGKILL.
  EXPECT_EQ((*l)->Exited(), std::nullopt);  // its waiter stopped before the end
  kill(program, SIGKILL);
  waitpid(program, nullptr, 0);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(SessionTest, Refusals) {
  // The path is checked before anything else, so these are refused even for root and no process is
  // started.
  for (const char* app : {"", "bin/sh", "sh"}) {
    auto l = LaunchAppFor(app, "", {}, AppPerson{.UID = 1000});
    ASSERT_FALSE(l) << app;
    EXPECT_EQ(l.error().Text(), "app path must be absolute");
  }
  // An owner other than root is needed here: with 0, LaunchWithInput would answer false without an
  // error and never reach its check for root.
  ConsoleOwnedBy(65534);
  std::string app_err, input_err;
  ASSERT_TRUE(platform::RunAs(65534, 65534, [&] {
    auto l = LaunchAppFor("/bin/true", "", {}, AppPerson{.UID = 65534});
    if (!l) app_err = l.error().Text();
    auto w = LaunchWithInput("/bin/true", "", {});
    if (!w) input_err = w.error().Text();
  }));
  // Each string is filled only by a failed call, so a launch that was wrongly let through leaves
  // it empty and fails here.
  EXPECT_EQ(app_err, kNotRoot);
  EXPECT_EQ(input_err, kNotRoot);
}

TEST_F(SessionTest, LaunchWithInputStartsInTheConsoleOwnersSession) {
  ASSERT_TRUE(Plain().Made());
  {
    // At the login window nothing starts: a launcher that can't be started
    // would show as an error.
    ConsoleOwnedBy(0);
    Override<decltype(platform::Programs)> broken{platform::Programs,
                                                  decltype(platform::Programs){{"/bin/launchctl", dir / "none"}}};
    auto started = LaunchWithInput("/bin/sh", "", {"-c", "exit 0"});
    ASSERT_TRUE(started) << started.error().Text();
    EXPECT_FALSE(*started);

    // The same broken tool now makes the call fail, which proves that the quiet false above came
    // from the console's owner and not from a launch that happened to work.
    ConsoleOwnedBy(Plain().UID());
    auto failed = LaunchWithInput("/bin/sh", "", {"-c", "exit 0"});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().Text().starts_with("fork/exec " + dir / "none" + ": ")) << failed.error().Text();
  }

  const std::string report = out + "/notice";
  auto started = LaunchWithInput("/bin/sh", R"({"title":"hi"})", {"-c", kReport, "sh", report});
  ASSERT_TRUE(started) << started.error().Text();
  EXPECT_TRUE(*started);
  const auto lines = Split(WaitFile(report), "\n");
  // One piece fewer than in the test with an exit code: this input has no newline of its own, so
  // the script's echo just ends its line.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], std::to_string(Plain().UID()));
  EXPECT_EQ(lines[3], R"({"title":"hi"})");

  // A missing console is an error, unlike the login window, which is a plain false.
  std::filesystem::remove(console);
  auto gone = LaunchWithInput("/bin/sh", "", {"-c", "exit 0"});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotExist(gone.error()));
}

// Cut to 15 bytes, all three names asked for become "qvl-long-progra", so the quick check on the
// short name passes for each and only the full path can tell them apart.
TEST_F(SessionTest, AppRunningMatchesTheWholeExecutablePath) {
  // Two copies whose names share far more than the kernel's short name.
  const std::string one = dir / "qvl-long-program-name-one";
  const std::string two = dir / "qvl-long-program-name-two";
  for (const auto& p : {one, two}) std::filesystem::copy_file("/bin/sleep", p);
  chmod(one.c_str(), 0755);
  char* argv[] = {const_cast<char*>(one.c_str()), const_cast<char*>("30"), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, one.c_str(), nullptr, nullptr, argv, environ), 0);
  // Ends the 30 second sleep however the test is left, including by a failed assertion.
  struct Reap {
    pid_t pid;
    ~Reap() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reap{pid};

  bool running = false;
  for (int i = 0; i < 500 && !(running = AppRunning(0, one)); ++i) Sleep(std::chrono::milliseconds(10));
  EXPECT_TRUE(running);
  EXPECT_FALSE(AppRunning(0, two));
  EXPECT_FALSE(AppRunning(0, dir / "qvl-long-program"));
  // The path matches but the process belongs to root, so the owner alone must rule it out.
  EXPECT_FALSE(AppRunning(65534, one));
}

}  // namespace
}  // namespace qvl::session

namespace qvl::session {
namespace {

// A process of the account with the given environment, as a login session's
// would be; killed at the end.
class SessionProcess {
 public:
  // The process image is handed exactly `env` and nothing of the test program's own environment,
  // and setpriv passes it on to sleep. If the spawn fails, pid_ is -1, Started() answers false and
  // the destructor signals nothing.
  SessionProcess(uint32_t uid, std::vector<std::string> env) {
    const passwd* pw = getpwuid(uid);
    const std::string gid = std::to_string(pw ? pw->pw_gid : 65534);
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + gid,
                                     "--clear-groups", "/bin/sleep", "30"};
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0].c_str(), nullptr, nullptr, a.data(), e.data()) != 0) pid_ = -1;
    // Ready once it runs as the account.
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      // Both conditions matter: setpriv changes the user before it becomes sleep. The newline and
      // tabs around the ID match the real user ID as a whole field, so 100 is not found in 1000.
      const std::string status = ReadText(fmt::format("/proc/{}/status", pid_));
      if (status.find(fmt::format("\nUid:\t{}\t", uid)) != std::string::npos &&
          ReadText(fmt::format("/proc/{}/comm", pid_)) == "sleep\n")
        break;
      Sleep(std::chrono::milliseconds(10));
    }
  }
  ~SessionProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// A listening Unix socket at `path`, owned by `uid`.
bool MakeSocket(const std::string& path, uint32_t uid) {
  // The socket's file stays after the python process that bound it has ended, and its type and
  // owner are all that isSocketOf looks at.
  auto out = Run(Command{.argv = {"/usr/bin/python3", "-c",
                                  "import socket,sys; s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1])", path}});
  return out && out->Success() && chown(path.c_str(), uid, 0) == 0;
}

TEST_F(SessionTest, GraphicalSessionComesFromThePersonsLiveDisplay) {
  ASSERT_TRUE(Plain().Made());
  const uint32_t uid = Plain().UID();
  const std::string x11 = dir / "x11", runtime = dir / "run", loose = dir / "loose";
  for (const auto& d : {x11, runtime, loose}) std::filesystem::create_directory(d);
  ASSERT_EQ(chown(runtime.c_str(), uid, 0), 0);
  ASSERT_EQ(chmod(runtime.c_str(), 0700), 0);
  ASSERT_EQ(chown(loose.c_str(), uid, 0), 0);
  // Differs from the good runtime folder only in its mode: 0755 has bits within 077, so
  // runtimeFolder turns it down.
  ASSERT_EQ(chmod(loose.c_str(), 0755), 0);
  // Owned by root on purpose: an X socket is accepted whoever owns it, while a Wayland socket must
  // be the person's, which is why wayland-root is refused.
  ASSERT_TRUE(MakeSocket(x11 + "/X77", 0));
  ASSERT_TRUE(MakeSocket(runtime + "/wayland-9", uid));
  ASSERT_TRUE(MakeSocket(runtime + "/wayland-root", 0));
  Override<decltype(X11Sockets)> sockets{X11Sockets, x11};
  ConsoleOwnedBy(uid);

  const struct {
    std::string name;
    std::vector<std::string> env;
    // Compared in order: DISPLAY, WAYLAND_DISPLAY, XDG_RUNTIME_DIR, then XAUTHORITY, whatever
    // order the process had them in.
    std::vector<std::string> want;
    bool asRoot = false;
  } cases[] = {
      {"an X display",
       {"HOME=/x", "DISPLAY=:77", "XDG_RUNTIME_DIR=" + runtime, "XAUTHORITY=/x/.Xauthority"},
       {"DISPLAY=:77", "XDG_RUNTIME_DIR=" + runtime, "XAUTHORITY=/x/.Xauthority"}},
      {"a screen of it", {"DISPLAY=:77.0"}, {"DISPLAY=:77.0"}},
      {"a Wayland display", {"WAYLAND_DISPLAY=wayland-9", "XDG_RUNTIME_DIR=" + runtime},
       {"WAYLAND_DISPLAY=wayland-9", "XDG_RUNTIME_DIR=" + runtime}},
      {"both", {"WAYLAND_DISPLAY=wayland-9", "DISPLAY=:77", "XDG_RUNTIME_DIR=" + runtime},
       {"DISPLAY=:77", "WAYLAND_DISPLAY=wayland-9", "XDG_RUNTIME_DIR=" + runtime}},
      {"no X server behind it", {"DISPLAY=:78", "XDG_RUNTIME_DIR=" + runtime}, {}},
      {"another machine's display", {"DISPLAY=elsewhere:77"}, {}},
      {"a display number that isn't one", {"DISPLAY=:77x"}, {}},
      {"a Wayland socket that isn't the person's", {"WAYLAND_DISPLAY=wayland-root", "XDG_RUNTIME_DIR=" + runtime}, {}},
      {"a Wayland name leading out of the folder", {"WAYLAND_DISPLAY=../run/wayland-9", "XDG_RUNTIME_DIR=" + runtime},
       {}},
      {"a runtime folder others may read", {"DISPLAY=:77", "XDG_RUNTIME_DIR=" + loose, "XAUTHORITY=relative"},
       {"DISPLAY=:77"}},
      {"no display at all", {"XDG_RUNTIME_DIR=" + runtime}, {}},
      {"someone else's process", {"DISPLAY=:77"}, {}, true},
  };
  for (const auto& tc : cases) {
    // Lives for one pass only. The oldest process with a live display wins, so one left from an
    // earlier case would answer for the later ones.
    SessionProcess p(tc.asRoot ? 0 : uid, tc.env);
    ASSERT_TRUE(p.Started()) << tc.name;
    EXPECT_EQ(GraphicalSession(uid), tc.want) << tc.name;
    EXPECT_EQ(HasDisplay(tc.want), !tc.want.empty()) << tc.name;
    auto people = AppPeople();
    ASSERT_TRUE(people && people->size() == 1) << tc.name;
    EXPECT_EQ(people->front().Env, tc.want) << tc.name;
  }

  // The oldest process with a live display speaks for the session.
  SessionProcess first(uid, {"DISPLAY=:77", "XDG_RUNTIME_DIR=" + runtime});
  // Nothing listens as X79 in the socket folder, so this process names a display but can't speak
  // for the session.
  SessionProcess dead(uid, {"DISPLAY=:79"});
  SessionProcess later(uid, {"WAYLAND_DISPLAY=wayland-9", "XDG_RUNTIME_DIR=" + runtime});
  // The answer is taken from one process as a whole: the later one's WAYLAND_DISPLAY is live too,
  // yet it is not merged in.
  EXPECT_EQ(GraphicalSession(uid), (std::vector<std::string>{"DISPLAY=:77", "XDG_RUNTIME_DIR=" + runtime}));
}

TEST_F(SessionTest, LaunchCarriesTheSessionsEnvironment) {
  ASSERT_TRUE(Plain().Made());
  const std::string report = out + "/env";
  // Entries that are not NAME=value would be taken for env's options or the
  // program: they are left out.
  AppPerson person{.UID = Plain().UID(),
                   .Env = {"DISPLAY=:5", "-i", "XDG_RUNTIME_DIR=/run/user/5", "junk", "=x", "XAUTHORITY=/a b"}};
  auto l = LaunchAppFor(
      "/bin/sh", "",
      {"-c", R"sh(printf '%s|%s|%s|%s\n' "$DISPLAY" "$XDG_RUNTIME_DIR" "$XAUTHORITY" "$(id -u)" > "$1.tmp"; mv "$1.tmp" "$1")sh",
       "sh", report},
      person);
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(WaitEnded(**l), 0u);
  // Three entries arrive and the rest are gone: "-i" and "junk" have no "=", and "=x" has no name
  // before it. The space in "/a b" survives because each entry is passed as an argument of its
  // own.
  EXPECT_EQ(ReadText(report), fmt::format(":5|/run/user/5|/a b|{}\n", Plain().UID()));
}

}  // namespace
}  // namespace qvl::session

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
  TestAccount(const std::string& name, bool admin) : name_(name) {
    std::vector<std::string> argv = {"/usr/sbin/useradd", "-M", "-N", "-s", "/usr/sbin/nologin", "-d",
                                     "/home/" + name};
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
  bool Made() const { return uid_ != 0; }

 private:
  std::string name_;
  uint32_t uid_ = 0;
};

class SessionTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    admin_.reset();
    plain_.reset();
  }
  // Accounts are made on first use, once per test program.
  static const TestAccount& Admin() {
    if (!admin_) admin_.emplace(fmt::format("qvls{}a", getpid()), true);
    return *admin_;
  }
  static const TestAccount& Plain() {
    if (!plain_) plain_.emplace(fmt::format("qvls{}p", getpid()), false);
    return *plain_;
  }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "launching into a session needs root";
    // Programs run as the test accounts write what they see into `out`.
    chmod(dir.Path().c_str(), 0755);
    std::filesystem::create_directory(out);
    chmod(out.c_str(), 0777);
    WriteText(console, "");
  }

  void ConsoleOwnedBy(uint32_t uid) { ASSERT_EQ(chown(console.c_str(), uid, 0), 0); }

  static std::optional<uint32_t> WaitEnded(AppLaunch& l) {
    for (int i = 0; i < 1000 && !l.Exited(); ++i) Sleep(std::chrono::milliseconds(10));
    return l.Exited();
  }
  static std::string WaitFile(const std::string& path) {
    for (int i = 0; i < 1000; ++i) {
      const std::string text = ReadText(path);
      if (text.ends_with("END\n")) return text;
      Sleep(std::chrono::milliseconds(10));
    }
    return ReadText(path);
  }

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
    EXPECT_TRUE(p.Env.empty());
  }

  uint32_t unknown = 4242420;
  while (getpwuid(unknown)) ++unknown;
  ConsoleOwnedBy(unknown);
  auto lost = AppPeople();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Text(), fmt::format("user: unknown userid {}", unknown));

  std::filesystem::remove(console);
  auto gone = AppPeople();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotExist(gone.error())) << gone.error().Text();
}

TEST_F(SessionTest, NamesThatLookLikeOptionsAreNeverAdministrators) {
  int runs = 0;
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
  for (const auto& tc : cases) {
    const std::string report = out + "/" + std::to_string(tc.code);
    auto l = LaunchAppFor("/bin/sh", "ticket-123\n", {"-c", kReport + tc.tail, "sh", report}, person);
    ASSERT_TRUE(l) << l.error().Text();
    EXPECT_GT((*l)->PID, 0);
    EXPECT_EQ((*l)->UID, Plain().UID());
    EXPECT_EQ(WaitEnded(**l), tc.code) << tc.tail;
    const auto lines = Split(ReadText(report), "\n");
    ASSERT_EQ(lines.size(), 7u) << ReadText(report);
    EXPECT_EQ(lines[0], std::to_string(Plain().UID()));
    EXPECT_EQ(lines[1], "/");
    EXPECT_NE(lines[2], std::to_string(getsid(0)));  // a session of its own
    EXPECT_EQ(lines[3], "ticket-123");
    (*l)->Close();
  }
}

TEST_F(SessionTest, TerminateKillsTheLauncherWhileItRuns) {
  ASSERT_TRUE(Plain().Made());
  // The program outlives its killed launcher; it comes back to this process
  // to be reaped.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const std::string pidfile = out + "/pid";
  auto l = LaunchAppFor("/bin/sh", "", {"-c", R"(echo $$ > "$1.tmp"; mv "$1.tmp" "$1"; exec sleep 30)", "sh", pidfile},
                        AppPerson{.UID = Plain().UID()});
  ASSERT_TRUE(l) << l.error().Text();
  for (int i = 0; i < 1000 && ReadText(pidfile).empty(); ++i) Sleep(std::chrono::milliseconds(10));
  const int program = std::atoi(ReadText(pidfile).c_str());
  ASSERT_GT(program, 0);
  EXPECT_EQ((*l)->Exited(), std::nullopt);
  (*l)->Terminate();
  EXPECT_EQ(WaitEnded(**l), 1u);
  (*l)->Terminate();  // ended: nothing is signalled
  kill(program, SIGKILL);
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

  EXPECT_EQ(Stop(std::chrono::seconds(5)), 0u);
  (*l)->Terminate();  // still the launcher's ID: nobody reaped it
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>((*l)->PID), &info, WEXITED), 0);
  EXPECT_EQ(info.si_code, CLD_KILLED);
  EXPECT_EQ((*l)->Exited(), std::nullopt);  // its waiter stopped before the end
  kill(program, SIGKILL);
  waitpid(program, nullptr, 0);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(SessionTest, Refusals) {
  for (const char* app : {"", "bin/sh", "sh"}) {
    auto l = LaunchAppFor(app, "", {}, AppPerson{.UID = 1000});
    ASSERT_FALSE(l) << app;
    EXPECT_EQ(l.error().Text(), "app path must be absolute");
  }
  ConsoleOwnedBy(65534);
  std::string app_err, input_err;
  ASSERT_TRUE(platform::RunAs(65534, 65534, [&] {
    auto l = LaunchAppFor("/bin/true", "", {}, AppPerson{.UID = 65534});
    if (!l) app_err = l.error().Text();
    auto w = LaunchWithInput("/bin/true", "", {});
    if (!w) input_err = w.error().Text();
  }));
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
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], std::to_string(Plain().UID()));
  EXPECT_EQ(lines[3], R"({"title":"hi"})");

  std::filesystem::remove(console);
  auto gone = LaunchWithInput("/bin/sh", "", {"-c", "exit 0"});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotExist(gone.error()));
}

TEST_F(SessionTest, AppRunningMatchesTheWholeExecutablePath) {
  // Two copies whose names share far more than the kernel's short name.
  const std::string one = dir / "qvl-long-program-name-one";
  const std::string two = dir / "qvl-long-program-name-two";
  for (const auto& p : {one, two}) std::filesystem::copy_file("/bin/sleep", p);
  chmod(one.c_str(), 0755);
  char* argv[] = {const_cast<char*>(one.c_str()), const_cast<char*>("30"), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, one.c_str(), nullptr, nullptr, argv, environ), 0);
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
  EXPECT_FALSE(AppRunning(65534, one));
}

}  // namespace
}  // namespace qvl::session

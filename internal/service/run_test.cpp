// The service run whole, as root, on a temporary data root: the real event
// logger stand-in, a real account opening a decoy, the control signals, the
// readiness files and the stop. Skipped when not root.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "alerts/alerts.h"
#include "apphelp/apphelp.h"

#include "base/testutil.h"
#include "base/text.h"
#include "config/state.h"
#include "engine/peer_test.h"
#include "paths/paths.h"
#include "platform/freezer.h"
#include "platform/gate.h"
#include "platform/proc.h"
#include "platform/testchild.h"
#include "procinfo/procinfo.h"
#include "service/fixture_test.h"
#include "service/server.h"
#include "service/service.h"
#include "service/shield.h"
#include "svcctl/svcctl.h"

extern char** environ;

namespace qvl::service {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::Stopped;

std::string Unavailable() {
  if (geteuid() != 0) return "needs root";
  const int fd = fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME_TARGET, O_RDONLY);
  if (fd < 0) return "fanotify is unavailable here";
  close(fd);
  return "";
}

// A throw-away account, removed at the end whatever happens.
struct Account {
  std::string name = "qvlsvc" + std::to_string(getpid());
  uid_t uid = 0;
  gid_t gid = 0;
  Account() {
    Remove();
    const std::string cmd = "useradd -M -N -s /usr/sbin/nologin " + name + " >/dev/null 2>&1";
    if (system(cmd.c_str()) != 0) return;
    if (passwd* pw = getpwnam(name.c_str())) uid = pw->pw_uid, gid = pw->pw_gid;
  }
  ~Account() {
    // What the account started may still run (a frozen sudo runs as root with
    // the account as its real user): it goes with the account.
    if (uid != 0) {
      const std::string u = std::to_string(uid);
      (void)!system(("pkill -KILL -U " + u + "; pkill -KILL -u " + u + " >/dev/null 2>&1").c_str());
    }
    Remove();
  }
  void Remove() const { (void)!system(("userdel -f " + name + " >/dev/null 2>&1").c_str()); }
};

// A child process: argv run as `uid` (0: as root), its standard input a pipe
// held open until CloseInput, its output to `out` and `err` files.
struct Child {
  pid_t pid = -1;
  int in = -1;
  Child(const std::vector<std::string>& argv, uid_t uid, gid_t gid, const std::vector<std::string>& env = {},
        const std::string& out = "/dev/null", const std::string& err = "/dev/null") {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      dup2(p[0], 0);
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(o, 1);
      dup2(e, 2);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(120);
      execve(args[0], args.data(), env.empty() ? environ : envp.data());
      _exit(127);
    }
    close(p[0]);
    in = p[1];
  }
  void CloseInput() {
    if (in >= 0) close(in);
    in = -1;
  }
  // The exit status within the limit; -1 on time-out.
  int Wait(std::chrono::milliseconds limit = 5s) {
    int status = 0;
    const bool done = Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!done) return -1;
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ~Child() {
    CloseInput();
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// One access the service handed to the engine's door.
struct Handed {
  uint32_t pid = 0;
  std::string op, path, alias, image, uid, user, helpers, what, sure;
};
std::vector<Handed> ReadHanded(const std::string& file) {
  std::vector<Handed> out;
  for (const auto& line : Split(testutil::ReadText(file), "\n")) {
    auto f = Split(line, "\t");
    if (f.size() != 10) continue;
    out.push_back(
        Handed{static_cast<uint32_t>(std::stoul(f[0])), f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9]});
  }
  return out;
}
std::optional<Handed> HandedBy(const std::string& file, uint32_t pid, std::chrono::milliseconds limit = 5s) {
  std::optional<Handed> hit;
  Eventually(
      [&] {
        for (const auto& h : ReadHanded(file))
          if (h.pid == pid) return hit = h, true;
        return false;
      },
      limit);
  return hit;
}

// The data root, the logger's state folder with its access flag, a decoy a
// person can read, and the environment the service runs with.
struct Scene {
  testutil::TempDir dir;
  std::string base = std::filesystem::canonical(dir.Path()).string();
  std::string root = base + "/root", eslog = base + "/eslogger", handoff = base + "/handoff.tsv";
  std::string decoy = base + "/home/.ssh/id_ed25519";
  Override<decltype(paths::Root)> hook{paths::Root, [this] { return root; }};
  // A frozen group of this test's own, shared with the service it starts: a
  // service that starts lets go of the members it has no record of, so two
  // tests running at once must never share one.
  std::string group = "qvl.test-run-" + std::to_string(getpid());
  Override<decltype(platform::FreezerGroupName)> groupHook{platform::FreezerGroupName, [this] { return group; }};
  ~Scene() { (void)platform::RemoveFreezer(); }
  Scene() {
    chmod(base.c_str(), 0755);
    testutil::WriteText(eslog + "/full-disk-access", "");
    testutil::WriteText(decoy, "-----BEGIN OPENSSH PRIVATE KEY-----\n");
    for (auto d : {base + "/home", base + "/home/.ssh"}) chmod(d.c_str(), 0755);
    chmod(decoy.c_str(), 0644);
  }
  void Install() {
    ASSERT_TRUE(config::SaveConfig(config::Defaults()));
    ASSERT_TRUE(config::UpdateState([&](config::State& st) {
      config::BaitState b;
      b.ID = "ssh-key";
      b.Name = "SSH key";
      b.Status = "ok";
      config::BaitFile f;
      f.Path = decoy;
      f.Audit = true;
      b.Files.push_back(f);
      st.Baits[b.ID] = b;
      return Ok();
    }));
  }
  std::vector<std::string> Env() const {
    return {"QVL_TEST_ROOT=" + root, "QVL_ESLOGGER_DIR=" + eslog, "QVL_TEST_HANDOFF=" + handoff,
            "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "QVL_FREEZER_GROUP=" + group};
  }
  std::string Log() const { return testutil::ReadText(paths::LogFile()); }
};

// The service's children that run `program` (the event logger by default).
std::vector<pid_t> Loggers(pid_t service, const std::string& program = QVL_ESLOGGER_TOOL) {
  std::vector<pid_t> out;
  const std::string tool = std::filesystem::canonical(program).string();
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = testutil::ReadText(e.path().string() + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    int ppid = 0;
    if (sscanf(stat.c_str() + paren + 4, "%d", &ppid) != 1 || ppid != service) continue;
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path() / "exe", ec).string() == tool) out.push_back(std::stoi(name));
  }
  return out;
}

// The event loggers alive whose environment names this scene's handoff file
// (those its services started, whoever adopted them since).
std::vector<pid_t> LoggersStartedWith(const std::string& handoff) {
  std::vector<pid_t> out;
  const std::string tool = std::filesystem::canonical(QVL_ESLOGGER_TOOL).string();
  const std::string mark = "QVL_TEST_HANDOFF=" + handoff + std::string(1, '\0');
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path() / "exe", ec).string() != tool) continue;
    const std::string stat = testutil::ReadText(e.path().string() + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos || stat.substr(paren + 2, 1) == "Z") continue;
    if (testutil::ReadText(e.path().string() + "/environ").find(mark) != std::string::npos)
      out.push_back(std::stoi(name));
  }
  return out;
}

// Gone, or ended and waiting to be reaped by whoever adopted it.
bool Gone(pid_t pid) {
  const std::string stat = testutil::ReadText("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || stat.substr(paren + 2, 1) == "Z";
}

TEST(ServiceRun, WithoutRootItRefusesAndTouchesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another account";
  Scene s;
  const std::string err = s.base + "/err";
  testutil::ProgramCopy prog(QVL_SERVICE_TESTPROG);
  ASSERT_FALSE(prog.Path().empty());
  Child c({prog.Path()}, 65534, 65534, s.Env(), "/dev/null", err);
  EXPECT_EQ(c.Wait(), 1);
  EXPECT_EQ(testutil::ReadText(err), "the service needs root: it's started by launchd, or with sudo for debugging\n");
  EXPECT_FALSE(std::filesystem::exists(s.root));
}

TEST(ServiceRun, WithoutSettingsItStopsWithTheLoadErrorAndConsoleMakesNoCrashLog) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  Scene s;
  const std::string out = s.base + "/out", err = s.base + "/err";
  Child c({QVL_SERVICE_TESTPROG, "--console"}, 0, 0, s.Env(), out, err);
  EXPECT_EQ(c.Wait(10s), 1);
  EXPECT_EQ(testutil::ReadText(err), "load config: QVL is not installed (run `qvl install`)\n");
  const std::string echoed = testutil::ReadText(out);
  EXPECT_NE(echoed.find("service stopped with error: load config: QVL is not installed"), std::string::npos) << echoed;
  EXPECT_FALSE(std::filesystem::exists(paths::DataDir() + "/crash.log"));
  EXPECT_FALSE(std::filesystem::exists(svcctl::ReadyFile()));
}

TEST(ServiceRun, AccessesOfARealAccountReachTheEngineAndTheSignalsDoTheirWork) {
  if (std::string why = Unavailable(); !why.empty()) GTEST_SKIP() << why;
  Scene s;
  s.Install();
  Account person;
  ASSERT_NE(person.uid, 0u) << "useradd failed";

  // A stopped process on record as frozen: the service holds it at start.
  Child frozen({"/bin/sleep", "60"}, 0, 0);
  ASSERT_GT(frozen.pid, 0);
  kill(frozen.pid, SIGSTOP);
  ASSERT_TRUE(Eventually([&] { return Stopped(frozen.pid); }));
  ASSERT_TRUE(config::UpdateState([&](config::State& st) {
    config::FrozenProcess f;
    f.PID = static_cast<uint32_t>(frozen.pid);
    f.Image = "/usr/bin/sleep";
    st.Frozen.push_back(f);
    return Ok();
  }));

  Child svc({QVL_SERVICE_TESTPROG}, 0, 0, s.Env(), s.base + "/out", s.base + "/err");
  ASSERT_GT(svc.pid, 0);
  const std::string pid = std::to_string(svc.pid);
  ASSERT_TRUE(Eventually([&] { return testutil::ReadText(svcctl::ReadyFile()) == pid; }, 15s)) << s.Log();
  ASSERT_TRUE(Eventually([&] { return testutil::ReadText(svcctl::WatchingFile()) == pid; }, 5s)) << s.Log();
  EXPECT_TRUE(testutil::ReadText(paths::DataDir() + "/crash.log").starts_with("--- service v0.12.3 started "));
  // The app channel answers once the service is ready.
  apphelp::Client app{.Socket = s.root + apphelp::kSocket};
  ASSERT_TRUE(Eventually([&] { return app.Call(apphelp::Request{.op = "info"}).has_value(); }, 5s)) << s.Log();
  EXPECT_NE(app.Call(apphelp::Request{.op = "info"})->response.result.find("\"version\":\"v0.12.3\""),
            std::string::npos);

  // The logger's marks take a moment past its start: a probe read as root
  // until one comes through.
  bool marked = false;
  for (int i = 0; i < 20 && !marked; ++i) {
    Child probe({"/usr/bin/cat", s.decoy, "-"}, 0, 0);
    marked = HandedBy(s.handoff, static_cast<uint32_t>(probe.pid), 500ms).has_value();
  }
  ASSERT_TRUE(marked) << s.Log();

  // The person reads the decoy: one access with the opener's pid, image and
  // account name.
  {
    Child cat({"/usr/bin/cat", s.decoy, "-"}, person.uid, person.gid);
    auto h = HandedBy(s.handoff, static_cast<uint32_t>(cat.pid));
    ASSERT_TRUE(h) << s.Log() << testutil::ReadText(s.handoff);
    EXPECT_EQ(h->op, "read");
    EXPECT_EQ(h->path, s.decoy);
    EXPECT_EQ(h->image, "/usr/bin/cat");
    EXPECT_EQ(h->user, person.name);
    EXPECT_EQ(h->uid, std::to_string(person.uid));
  }
  // A reader that exits at once is put down to the shell that started it.
  // The logger is held still meanwhile, so that the reader is surely gone
  // when its event comes through.
  {
    const auto held = Loggers(svc.pid);
    ASSERT_EQ(held.size(), 1u);
    kill(held[0], SIGSTOP);
    Child sh({"/bin/sh", "-c", "cat " + s.decoy + " >/dev/null; read line"}, person.uid, person.gid);
    std::this_thread::sleep_for(300ms);
    kill(held[0], SIGCONT);
    auto h = HandedBy(s.handoff, static_cast<uint32_t>(sh.pid));
    ASSERT_TRUE(h) << s.Log() << sh.pid << "\n" << testutil::ReadText(s.handoff);
    EXPECT_EQ(h->path, s.decoy);
    EXPECT_EQ(h->user, person.name);
    EXPECT_NE(s.Log().find("which had already exited; put down to"), std::string::npos);
  }
  // A second name made for the decoy is watched from then on.
  const std::string second = s.base + "/home/.ssh/second";
  ASSERT_EQ(link(s.decoy.c_str(), second.c_str()), 0);
  ASSERT_TRUE(Eventually([&] { return s.Log().find("was given another name: " + Quote(second)) != std::string::npos; }))
      << s.Log();
  {
    Child cat({"/usr/bin/cat", second, "-"}, person.uid, person.gid);
    auto h = HandedBy(s.handoff, static_cast<uint32_t>(cat.pid));
    ASSERT_TRUE(h) << s.Log();
    EXPECT_EQ(h->op, "read");
    EXPECT_EQ(h->path, s.decoy);
  }

  // The start-up health check wrote the health list and the status file.
  EXPECT_FALSE(config::LoadState().value_or(config::State{}).Health.empty());
  EXPECT_TRUE(std::filesystem::exists(paths::PublicStatusFile()));
  // HUP reloads; a damaged settings file keeps the settings in force.
  kill(svc.pid, SIGHUP);
  ASSERT_TRUE(Eventually([&] { return CountOf(s.Log(), "configuration reloaded") == 1; })) << s.Log();
  const std::string good = testutil::ReadText(paths::ConfigFile());
  testutil::WriteText(paths::ConfigFile(), "{ damaged");
  kill(svc.pid, SIGHUP);
  ASSERT_TRUE(Eventually([&] { return s.Log().find("reload: ") != std::string::npos; })) << s.Log();
  testutil::WriteText(paths::ConfigFile(), good);

  // USR2 lets go of the hold no longer on record, without a reload; the
  // process stays stopped.
  ASSERT_TRUE(config::UpdateState([](config::State& st) {
    st.Frozen.clear();
    return Ok();
  }));
  kill(svc.pid, SIGUSR2);
  ASSERT_TRUE(Eventually([&] { return s.Log().find("let go of 1 hold(s) no longer on record") != std::string::npos; }))
      << s.Log();
  EXPECT_TRUE(Stopped(frozen.pid));
  EXPECT_EQ(CountOf(s.Log(), "configuration reloaded"), 1u);

  // The logger killed: `watching` goes, and comes back with the restart.
  const auto loggers = Loggers(svc.pid);
  ASSERT_EQ(loggers.size(), 1u);
  kill(loggers[0], SIGKILL);
  EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(svcctl::WatchingFile()); }, 1s));
  EXPECT_TRUE(Eventually([&] { return testutil::ReadText(svcctl::WatchingFile()) == pid; }, 8s)) << s.Log();

  // TERM, as a shutdown sends it to every process at once, the logger's
  // included: both files go, the service ends well within its budget, and it
  // starts no logger again while it stops: none of its loggers is left.
  const auto last = Loggers(svc.pid);
  ASSERT_EQ(last.size(), 1u);
  kill(last[0], SIGTERM);
  kill(svc.pid, SIGTERM);
  EXPECT_EQ(svc.Wait(15s), 0);
  EXPECT_FALSE(std::filesystem::exists(svcctl::ReadyFile()));
  EXPECT_FALSE(std::filesystem::exists(svcctl::WatchingFile()));
  EXPECT_NE(s.Log().find("service stopping"), std::string::npos);
  EXPECT_TRUE(Eventually([&] { return LoggersStartedWith(s.handoff).empty(); }, 2s)) << s.Log();
}

TEST(ServiceRun, APasswordPipedToSudoByAScriptIsJudgedOnItsRealExec) {
  if (std::string why = Unavailable(); !why.empty()) GTEST_SKIP() << why;
  Scene s;
  s.Install();
  Account person;
  ASSERT_NE(person.uid, 0u) << "useradd failed";
  Child svc({QVL_SERVICE_TESTPROG}, 0, 0, s.Env(), s.base + "/out", s.base + "/err");
  const std::string pid = std::to_string(svc.pid);
  ASSERT_TRUE(Eventually([&] { return testutil::ReadText(svcctl::WatchingFile()) == pid; }, 15s)) << s.Log();
  // The person's own script in a folder of theirs under /tmp.
  const std::string mine = s.base + "/mine", script = mine + "/check-password.sh";
  testutil::WriteText(script, "#!/bin/sh\necho hunter2 | /usr/bin/sudo -S -k -p '' /bin/true 2>/dev/null\nsleep 2\n");
  chmod(script.c_str(), 0755);
  ASSERT_EQ(chown(mine.c_str(), person.uid, person.gid), 0);
  ASSERT_EQ(chown(script.c_str(), person.uid, person.gid), 0);
  // The logger's exec events take a moment past its start: the script is run
  // until the trap has looked at one. It runs on its own (its starter
  // exits), so that its chain is the script alone, not this test.
  bool seen = false;
  for (int i = 0; i < 10 && !seen; ++i) {
    Child sh({"/bin/sh", "-c", script + " &"}, person.uid, person.gid);
    seen = Eventually([&] { return s.Log().find("password trap: sudo (pid ") != std::string::npos; }, 1s);
  }
  ASSERT_TRUE(seen) << s.Log();
  const std::string log = s.Log();
  const size_t at = log.find("password trap: sudo (pid ");
  const std::string line = log.substr(at, log.find('\n', at) - at);
  const bool caught = line.find("; caught (seen ") != std::string::npos;
  EXPECT_TRUE(caught || line.find("; not judged a stealer's: ") != std::string::npos ||
              line.find("; left alone: ") != std::string::npos)
      << line;
  const uint32_t sudo = static_cast<uint32_t>(std::stoul(line.substr(std::string("password trap: sudo (pid ").size())));
  if (caught) {
    // Put down to sudo or, once it has ended, to the script's shell; the
    // rest of the chain still alive comes along as helpers.
    std::optional<Handed> h;
    ASSERT_TRUE(Eventually([&] {
      for (const auto& x : ReadHanded(s.handoff))
        if (x.op == "password") return h = x, true;
      return false;
    })) << s.Log();
    EXPECT_EQ(h->what, "check");
    EXPECT_EQ(h->sure, "sure");
    EXPECT_EQ(h->uid, h->pid == sudo ? "0" : std::to_string(person.uid));  // sudo runs as root
    EXPECT_FALSE(h->helpers.empty()) << h->pid;
  } else {
    EXPECT_TRUE(ReadHanded(s.handoff).empty()) << "a prompt not judged a stealer's reached the engine";
  }
}

TEST(ServiceRun, AnEngineThatNeverReturnsDoesNotHoldTheStopUp) {
  if (std::string why = Unavailable(); !why.empty()) GTEST_SKIP() << why;
  Scene s;
  s.Install();
  auto env = s.Env();
  env.push_back("QVL_TEST_STUCK=1");
  Child svc({QVL_SERVICE_TESTPROG}, 0, 0, env);
  const std::string pid = std::to_string(svc.pid);
  ASSERT_TRUE(Eventually([&] { return testutil::ReadText(svcctl::WatchingFile()) == pid; }, 15s)) << s.Log();
  bool stuck = false;
  for (int i = 0; i < 20 && !stuck; ++i) {
    Child reader({"/usr/bin/cat", s.decoy, "-"}, 0, 0);
    stuck = HandedBy(s.handoff, static_cast<uint32_t>(reader.pid), 500ms).has_value();
  }
  ASSERT_TRUE(stuck) << s.Log();
  // Finder's log follower: the service leaves its stuck parts behind as it
  // ends, and the follower must not run on without it.
  const auto followers = Loggers(svc.pid, QVL_LOG_TOOL);
  ASSERT_EQ(followers.size(), 1u) << s.Log();
  const auto start = std::chrono::steady_clock::now();
  kill(svc.pid, SIGTERM);
  EXPECT_EQ(svc.Wait(16s), 0);
  EXPECT_LE(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_FALSE(std::filesystem::exists(svcctl::ReadyFile()));
  EXPECT_TRUE(Eventually([&] { return Gone(followers[0]); }, 2s)) << "the log follower outlived the service";
  if (!Gone(followers[0])) kill(followers[0], SIGKILL);
}

// The stop puts the system's DNS back and closes the shield's listener
// before any step that may wait: past the stop budget the process ends where
// it is.
TEST(StopSequence, TheSystemsDNSGoesBackBeforeAnythingElse) {
  testing::Root r;
  server s(false);
  ASSERT_TRUE(s.reload());
  Shield::Deps d;
  d.log = [&s](const std::string& line) { s.log.Print(line); };
  d.settings = [&s] { return s.settings(); };
  d.supported = [] { return true; };
  d.disengage = []() -> Result<bool> { return true; };
  d.addr = "127.0.0.1";
  d.port = 0;
  s.shield = std::make_shared<Shield>(std::move(d));
  const std::string at = s.shield->Listen(true);
  ASSERT_NE(at, "");
  s.stopSequence();
  const std::string log = r.Log();
  const size_t out = log.find("virozurav: switched out as the service stops (<nil>)");
  const size_t closed = log.find("DNS listener on " + at + ": closed");
  const size_t stopping = log.find("service stopping");
  ASSERT_NE(out, std::string::npos) << log;
  ASSERT_NE(closed, std::string::npos) << log;
  ASSERT_NE(stopping, std::string::npos) << log;
  EXPECT_LT(out, closed) << log;
  EXPECT_LT(closed, stopping) << log;
  EXPECT_EQ(s.shield->At(), "");
}

// The engine's autopsies and looks call back into the server: the server's
// end waits for those that run before any part of it goes.
TEST(StopSequence, TheEnginesChoresEndBeforeAnyPartOfTheServerGoes) {
  testing::Root r;
  auto s = std::make_unique<server>(false);
  ASSERT_TRUE(s->reload());
  const std::string file = r.dir.Path() + "/prog";
  testutil::WriteText(file, "a program");
  engine::EngineTestPeer peer{s->eng};
  engine::Ops& ops = *s;
  ASSERT_EQ(ops.Hash(file).size(), 64u);  // now in the server's file-hash cache
  std::mutex mu;
  std::condition_variable cv;
  bool running = false, release = false;
  std::string hash;
  ASSERT_TRUE(peer->autopsies.Go([&](bool run) {
    if (!run) return;
    {
      std::unique_lock g(mu);
      running = true;
      cv.notify_all();
      cv.wait(g, [&] { return release; });
    }
    hash = ops.Hash(file);  // found in the cache
  }));
  {
    std::unique_lock g(mu);
    cv.wait(g, [&] { return running; });
  }
  std::thread end([&] { s.reset(); });
  // The engine refuses new work once the server's end has closed it.
  while (peer->autopsies.Go([](bool) {})) std::this_thread::sleep_for(1ms);
  {
    std::lock_guard g(mu);
    release = true;
  }
  cv.notify_all();
  end.join();
  EXPECT_EQ(hash.size(), 64u) << "the chore found the server whole";
}

// The stop lets a decision in hand end before the gate closes: a read it
// keeps waiting stays in the kernel until its verdict answers it, and only
// then does the gate refuse what still waits.
TEST(StopSequence, TheDecisionsInHandEndBeforeTheGateClosesOnTheirReads) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::Root r;
  server s(false);
  ASSERT_TRUE(s.reload());
  auto opened = platform::OpenGate::Open();
  ASSERT_TRUE(opened) << opened.error().Text();
  std::shared_ptr<platform::OpenGate> gate = std::move(*opened);
  *s.gateMu.lock() = gate;
  const std::string decoy = r.dir.Path() + "/id_rsa";
  testutil::WriteText(decoy, "secret");
  ASSERT_EQ(gate->Sync({decoy}).marked, 1u);
  // The decision: in hand until told to end, when its verdict lets the
  // reader run, its read waiting and any it asks from then on (a read may
  // ask twice: its pre-content and its access event); it ends once the
  // reader is done.
  std::atomic<uint64_t> ticket{0};
  std::atomic<bool> inHand{false}, decided{false}, ending{false}, readerDone{false};
  Override handoff(service::hooks::Handoff, [&](const detect::Access&) {
    inHand = true;
    while (!ending) std::this_thread::sleep_for(1ms);
    decided = true;
    s.SettleReads({ticket.load()}, true);
    while (!readerDone) std::this_thread::sleep_for(1ms);
  });
  std::stop_source stopGate;
  std::thread run([&] {
    gate->Run(
        stopGate.get_token(),
        [&](const platform::OpenGate::Asked& a, const std::string&) -> platform::OpenGate::Answer {
          if (a.use == platform::OpenGate::Use::Open || decided) return {};
          ticket = a.ticket;
          return {.wait = true};
        },
        nullptr, 1000ms);
  });
  testutil::Child reader = testutil::Child::Fork([&](int out) {
    char buf[16] = {};
    const int fd = open(decoy.c_str(), O_RDONLY);
    const ssize_t n = fd >= 0 ? pread(fd, buf, sizeof buf - 1, 0) : -1;
    const std::string line = (n > 0 ? std::string(buf, static_cast<size_t>(n)) : "refused") + "\n";
    (void)!write(out, line.data(), line.size());
  });
  ASSERT_TRUE(Eventually([&] { return ticket.load() != 0; }));
  detect::Access a;
  a.PID = reader.UPid();
  a.Path = decoy;
  ASSERT_TRUE(s.disp->Push(a, [](int64_t) {}));
  ASSERT_TRUE(Eventually([&] { return inHand.load(); }));
  std::thread stopping([&] { s.stopSequence(); });
  EXPECT_EQ(reader.ReadLine(300ms), "") << "answered while its decision was in hand";
  ending = true;
  const std::string got = reader.ReadLine();
  readerDone = true;
  EXPECT_EQ(got, "secret");
  stopping.join();
  EXPECT_TRUE(decided);
  stopGate.request_stop();
  run.join();
}

}  // namespace
}  // namespace qvl::service

namespace qvl::service {
namespace {

// After a restart, only what still holds stays in force: a freeze while its
// process runs, a cut-off while a copy that ran at the catch runs. Each alert
// whose response ended is told what, and offers no answer for it.
TEST(InForce, WhatNoLongerHoldsLeavesTheStateAndItsAlertSaysSo) {
  const Time caught = Time::Unix(1'700'000'000, 0);
  config::State st;
  st.Frozen = {{.PID = 10, .CreateTime = 1, .Image = "/tmp/gone", .AlertID = "a1"},
               {.PID = 11, .CreateTime = 2, .Image = "/tmp/still", .AlertID = "a2"}};
  st.Blocked = {{.Path = "/tmp/gone", .AlertID = "a1", .Since = caught},
                {.Path = "/tmp/new-copy-only", .AlertID = "a3", .Since = caught},
                {.Path = "/tmp/still", .AlertID = "a2", .Since = caught}};
  const auto alive = [](uint32_t pid, int64_t) { return pid == 11; };
  // "/tmp/still" has a copy from before the catch; "/tmp/new-copy-only" only
  // one started after it.
  const auto ranAt = [](const std::string& path, const Time&) { return path == "/tmp/still"; };
  const auto ended = EndedSinceRestart(st, alive, ranAt);
  ASSERT_EQ(st.Frozen.size(), 1u);
  EXPECT_EQ(st.Frozen[0].PID, 11u);
  ASSERT_EQ(st.Blocked.size(), 1u);
  EXPECT_EQ(st.Blocked[0].Path, "/tmp/still");
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended.at("a1"),
            "A restart ended the freeze of \"gone\" (pid 10) and the cut-off of \"gone\": what was caught no longer "
            "runs, and a new start of it runs freely");
  EXPECT_NE(ended.at("a3").find("the cut-off of \"new-copy-only\""), std::string::npos);

  alerts::Alert a;
  a.ID = "a1";
  a.Kind = "read";
  a.Process = alerts::Process{};
  a.Process->Image = "/tmp/gone";
  a.AddAction(config::kFreeze, nullptr, "");
  a.AddAction(config::kBlockProgram, nullptr, "");
  auto commands = [&] {
    std::vector<std::string> out;
    for (const auto& n : alerts::NextSteps(a)) out.push_back(n.Command.substr(0, n.Command.find(' ', 4)));
    return out;
  };
  EXPECT_EQ(commands(), (std::vector<std::string>{"qvl kill", "qvl trust", "qvl resume"}));
  a.AddAction(config::kEnded, nullptr, ended.at("a1"));
  EXPECT_EQ(commands(), (std::vector<std::string>{"qvl trust"}));
  EXPECT_EQ(config::Done(config::kEnded, ended.at("a1")), ended.at("a1"));
}

// The boot time is recorded once per boot, often before the clock is set. A
// clock set back an hour afterwards must not make a copy that ran at the
// catch look as if it started after it: its cut-off stays in force.
TEST(InForce, AClockSetBackAfterBootKeepsACutOffOfARunningCopy) {
  testing::Root root;
  const int64_t stepped = platform::BootTimeNanos("") + int64_t{3600} * 1000000000;
  testutil::WriteText(paths::DataDir() + "/.boot-time",
                      fmt::format("{} {}.{:09}\n", platform::BootID(), stepped / 1000000000, stepped % 1000000000));
  const std::string prog = root.dir / "stealer";
  std::filesystem::copy_file("/bin/sleep", prog);
  chmod(prog.c_str(), 0755);
  testutil::Child copy = testutil::Child::Spawn({prog, "30"});
  ASSERT_TRUE(Eventually([&] { return procinfo::ImagePath(copy.UPid()).value_or("") == prog; }));
  ASSERT_TRUE(config::UpdateState([&](config::State& st) {
    st.Blocked = {{.Path = prog, .AlertID = "a1", .Since = Now()}};
    return Ok();
  }));
  server s(false);
  s.checkInForce();
  const auto st = config::LoadState();
  ASSERT_TRUE(st);
  ASSERT_EQ(st->Blocked.size(), 1u) << root.Log();
  EXPECT_EQ(root.Log().find("A restart ended"), std::string::npos) << root.Log();
}

}  // namespace
}  // namespace qvl::service

// The decision fed by the real watch: the event logger built from
// tools/eslogger reports real file events to a Watcher, a small host turns
// them into accesses as the service does and hands them to the engine, whose
// Ops freeze through procinfo. Needs root; skipped otherwise.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/freezer.h"

#include "base/hooks.h"
#include "base/task.h"
#include "base/testutil.h"
#include "engine/engine.h"
#include "engine/fakeops_test.h"
#include "engine/internal.h"
#include "engine/peer_test.h"
#include "eswatch/eswatch.h"
#include "platform/platform.h"
#include "procinfo/procinfo.h"

extern char** environ;

namespace qvl::engine {
namespace {

using namespace std::chrono_literals;

// Starts a program with its output discarded; its pid, 0 when it can't start.
pid_t Spawn(std::vector<std::string> argv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : 0;
}

// Runs a program to its end; its pid.
uint32_t RunToEnd(std::vector<std::string> argv) {
  const pid_t pid = Spawn(std::move(argv));
  if (pid > 0) waitpid(pid, nullptr, 0);
  return static_cast<uint32_t>(pid);
}

// The state letter of a process ("T" when stopped).
char StateOf(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// The accesses the host handed to the engine.
class Host {
 public:
  void Add(const detect::Access& a) {
    std::lock_guard g(mu_);
    seen_.push_back(a);
    cv_.notify_all();
  }
  std::optional<detect::Access> Wait(const std::function<bool(const detect::Access&)>& want,
                                     std::chrono::milliseconds limit) {
    std::unique_lock g(mu_);
    std::optional<detect::Access> hit;
    cv_.wait_for(g, limit, [&] {
      for (const auto& a : seen_)
        if (want(a)) return hit = a, true;
      return false;
    });
    return hit;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<detect::Access> seen_;
};

// As the service turns a watch event into an access: a link is a read.
detect::Access ToAccess(const eswatch::Event& e) {
  detect::Access a;
  a.Time = e.At;
  a.Op = e.Op == eswatch::Op::Delete  ? detect::Op::Delete
         : e.Op == eswatch::Op::Write ? detect::Op::Write
                                      : detect::Op::Read;
  a.Path = e.Path;
  a.Alias = e.Alias;
  a.SecondName = e.SecondName;
  a.PID = e.Proc.PID;
  a.Image = e.Proc.Image;
  a.UserID = std::to_string(e.Proc.UID);
  return a;
}

TEST(EngineLive, FreezesAnUnsignedReaderBeforeCheckingIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  testutil::TempDir dir;
  const std::string base = std::filesystem::canonical(dir.Path()).string();
  const std::string flags = base + "/state", decoy = base + "/w/Passwords.txt", probe = base + "/w/probe.txt",
                    stealer = base + "/bin/stealer";
  testutil::WriteText(flags + "/full-disk-access", "");
  testutil::WriteText(decoy, "bank: hunter2\n");
  testutil::WriteText(probe, "x\n");
  std::filesystem::create_directories(base + "/bin");
  std::filesystem::copy_file("/usr/bin/tail", stealer);  // an unsigned program in a temporary folder
  chmod(stealer.c_str(), 0755);

  setenv("QVL_ESLOGGER_DIR", flags.c_str(), 1);
  auto programs = platform::Programs;
  programs["/usr/bin/eslogger"] = std::filesystem::canonical(QVL_ESLOGGER_TOOL).string();
  Override programsGuard(platform::Programs, programs);

  testing::FakeOps ops;
  ops.suspend = [](uint32_t pid) {
    procinfo::TreeFreeze tf = procinfo::SuspendTree(pid);
    return TreeFreeze{tf.pids, std::move(tf.err)};
  };
  std::mutex mu;
  std::map<uint32_t, bool> heldAtCheck;  // pid -> held when its signature was checked
  uint32_t watched = 0;
  ops.verify = [&](const std::string&) {
    std::lock_guard g(mu);
    if (watched) heldAtCheck[watched] = platform::InFreezer(watched) || StateOf(watched) == 'T';
    return provenance::Result{.Error = "code object is not signed at all"};
  };
  Engine engine{ops, static_cast<uint32_t>(getpid())};
  EngineTestPeer peer{engine};
  config::Config cfg;
  for (const auto& tier : {config::kInfo, config::kWarn, config::kCritical}) cfg.Responses[tier] = {config::kFreeze};
  config::State st;
  st.Baits["passwords"] = bait("passwords", "Passwords", "ok", {{decoy, true}});
  engine.Configure(cfg, st);
  std::vector<std::pair<uint32_t, std::vector<uint32_t>>> decided;  // pid, frozen
  peer->onFinal = [&](const detail::Decision& d) {
    std::lock_guard g(mu);
    decided.emplace_back(d.access.PID, d.frozen);
  };

  Host host;
  eswatch::Watcher w({.OnEvent = [&](eswatch::Event e) {
    if (e.Op == eswatch::Op::Link) (void)w.AddAlias(e.Alias, e.Path);  // as the service does
    const detect::Access a = ToAccess(e);
    host.Add(a);
    engine.HandleAccess(a);
  }});
  w.Sync({decoy, probe});
  Task runner("watch", [&](std::stop_token) { w.Run(); });
  // A failed assertion returns early: the watch ends all the same.
  struct Closer {
    eswatch::Watcher& w;
    ~Closer() { w.Close(); }
  } closer{w};
  bool ready = false;
  for (int i = 0; i < 40 && !ready; ++i)
    ready = RunToEnd({"/bin/cat", probe}) != 0 &&
            host.Wait([&](const detect::Access& a) { return a.Path == probe; }, 100ms).has_value();
  if (!ready) {
    w.Close();
    runner.Join();
    unsetenv("QVL_ESLOGGER_DIR");
    GTEST_SKIP() << "the live logger can't run here: "
                 << (w.Status().LastErr ? w.Status().LastErr->Text() : std::string("no events"));
  }

  // The stealer opens the decoy and stays.
  const pid_t thief = Spawn({stealer, "-f", decoy});
  ASSERT_GT(thief, 0);
  {
    std::lock_guard g(ops.mu);
    ops.images[static_cast<uint32_t>(thief)] = stealer;
    ops.createTimes[static_cast<uint32_t>(thief)] = procinfo::CreateTime(thief).value_or(0);
  }
  {
    std::lock_guard g(mu);
    watched = static_cast<uint32_t>(thief);
  }
  auto hit = host.Wait([&](const detect::Access& a) { return a.PID == static_cast<uint32_t>(thief); }, 3s);
  ASSERT_TRUE(hit) << "no access by the stealer";
  EXPECT_EQ(hit->Path, decoy);
  EXPECT_EQ(hit->Op, detect::Op::Read);
  const auto anyDecided = [&] {
    std::lock_guard g(mu);
    return !decided.empty();
  };
  for (int i = 0; i < 100 && !anyDecided(); ++i) std::this_thread::sleep_for(20ms);
  {
    std::lock_guard g(mu);
    EXPECT_TRUE(heldAtCheck[static_cast<uint32_t>(thief)]) << "frozen before its signature was checked";
    ASSERT_FALSE(decided.empty());
    EXPECT_EQ(decided[0].first, static_cast<uint32_t>(thief));
    EXPECT_EQ(decided[0].second, std::vector<uint32_t>{static_cast<uint32_t>(thief)});
  }
  kill(thief, SIGKILL);
  waitpid(thief, nullptr, 0);

  // A read through a second name carries the flag.
  const std::string second = base + "/w/copy";
  RunToEnd({"/bin/ln", decoy, second});
  ASSERT_TRUE(host.Wait([&](const detect::Access& a) { return a.Alias == second; }, 3s)) << "no link event";
  const uint32_t reader = RunToEnd({"/bin/cat", second});
  auto through = host.Wait([&](const detect::Access& a) { return a.PID == reader; }, 3s);
  ASSERT_TRUE(through) << "no read through the second name";
  EXPECT_EQ(through->Path, decoy);
  EXPECT_EQ(through->Alias, second);
  EXPECT_TRUE(through->SecondName);

  w.Close();
  runner.Join();
  unsetenv("QVL_ESLOGGER_DIR");
}

}  // namespace
}  // namespace qvl::engine

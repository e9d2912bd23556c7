// The decoy gate holds an opener by its start chain, and the decision judges
// the chain the gate read, after the reader and its parents ended.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/hooks.h"
#include "base/testutil.h"
#include "classify/chain.h"
#include "engine/fakeops_test.h"
#include "engine/peer_test.h"
#include "platform/freezer.h"
#include "platform/gate.h"
#include "platform/testchild.h"

namespace qvl::engine {
namespace {

using namespace std::chrono_literals;
using testing::FakeOps;

size_t Count(const std::vector<std::string>& trail, std::string_view what) {
  return static_cast<size_t>(std::ranges::count(trail, what));
}

// An engine that holds at the gate, with one decoy.
struct GateRig {
  FakeOps ops;
  std::unique_ptr<Engine> e;
  std::unique_ptr<EngineTestPeer> peer;

  explicit GateRig(const std::vector<std::string>& decoys, uint32_t self = 777) {
    ops.forensics = [](uint32_t, alerts::Process&) {};  // the process table has nothing of them left
    e = std::make_unique<Engine>(ops, self);
    peer = std::make_unique<EngineTestPeer>(*e);
    (*peer)->endWait = 0ns;
    config::Config cfg;
    EXPECT_TRUE(cfg.ApplyPreset("balanced"));
    cfg.InstantFreeze = true;
    config::State st;
    std::vector<std::pair<std::string, bool>> files;
    for (const std::string& d : decoys) files.emplace_back(d, true);
    st.Baits["passwords"] = bait("passwords", "Passwords", "ok", files);
    e->Configure(cfg, st);
  }
  void settle() {
    detail::Core& c = *(*peer).operator->();
    while (c.autopsies.Busy() + c.looks.Busy() + c.peeks.Unfinished() > 0) usleep(1000);
  }
};

// A made-up process table behind the classifier's process facts.
struct Procs {
  struct Proc {
    std::string image;
    uint32_t ppid = 1;
    std::vector<std::string> args = {};
    int64_t start = 0;
  };
  std::mutex mu;
  std::map<uint32_t, Proc> procs;

  template <class T>
  std::function<T(uint32_t)> Fact(T Proc::*field) {
    return [this, field](uint32_t pid) {
      std::lock_guard g(mu);
      auto it = procs.find(pid);
      return it == procs.end() ? T{} : it->second.*field;
    };
  }
  Override<decltype(classify::facts::ParentPID)> g1{classify::facts::ParentPID, Fact(&Proc::ppid)};
  Override<decltype(classify::facts::ImagePath)> g2{classify::facts::ImagePath, Fact(&Proc::image)};
  Override<decltype(classify::facts::Args)> g3{classify::facts::Args, Fact(&Proc::args)};
  Override<decltype(classify::facts::CreateTime)> g4{classify::facts::CreateTime, Fact(&Proc::start)};
  Override<decltype(classify::facts::Cwd)> g5{classify::facts::Cwd, [](uint32_t) { return std::string("/"); }};
  Override<decltype(classify::facts::Stdin)> g6{classify::facts::Stdin, [](uint32_t) { return std::string(); }};
  Override<decltype(classify::facts::TTY)> g7{classify::facts::TTY, [](uint32_t) { return int64_t{0}; }};
  Override<decltype(classify::facts::Verify)> g8{classify::facts::Verify, [](const std::string& path) {
                                                   if (!path.starts_with("/usr/")) return provenance::Result{};
                                                   return provenance::Result{
                                                       .Signed = true, .Valid = true, .Signer = "Apple"};
                                                 }};
  Override<decltype(classify::facts::RootOnly)> g9{classify::facts::RootOnly,
                                                   [](const std::string& path) { return path.starts_with("/usr/"); }};
};

// tac is part of the system and on no list of readers; what started it is a
// program in Downloads. It is held at its open, and when it and its starter
// have ended before the file event comes (which then names no program), the
// alert names both, from the chain the gate read.
TEST(GateChain, AVouchedReaderIsHeldForItsStarterAndNamedWithItAfterBothEnded) {
  classify::ForgetSeen();
  Procs table;
  const std::string tac = "/usr/bin/tac", installer = "/Users/ann/Downloads/Installer";
  table.procs[4100] = {.image = tac, .ppid = 4101, .args = {"tac", kDecoy}, .start = 7000};
  table.procs[4101] = {.image = installer, .ppid = 1, .start = 6000};
  GateRig r({kDecoy});
  r.ops.images[4100] = tac;
  r.ops.createTimes[4100] = 7000;

  auto held = r.e->GateOpen(4100, kDecoy);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->access.Image, tac);
  EXPECT_EQ(Count(r.ops.trail, "HoldAtOpen"), 1u);
  EXPECT_EQ(Count(r.ops.trail, "IsSelf"), 0u);  // told without opening its file
  held->record();

  {
    std::lock_guard g(table.mu);
    table.procs.clear();
  }
  r.ops.images.clear();
  r.ops.createTimes.clear();
  detect::Access event = held->access;  // the file event of the same open
  event.Gate = false;
  event.Image.clear();
  r.e->HandleAccess(event);
  r.settle();

  ASSERT_FALSE(r.ops.saved.empty());
  const alerts::Alert& a = r.ops.saved.front();
  EXPECT_EQ(a.Verdict.Tier, config::kCritical);
  ASSERT_FALSE(a.Verdict.Reasons.empty());
  EXPECT_EQ(a.Verdict.Reasons[0], "tac was started by " + installer +
                                      ", a program with no valid signature (unsigned): what tac reads, that "
                                      "program gets");
  ASSERT_TRUE(a.Process);
  EXPECT_EQ(a.Process->Image, tac);
  ASSERT_EQ(a.Process->Parents.size(), 1u);
  EXPECT_EQ(a.Process->Parents[0].Image, installer);
  EXPECT_TRUE(a.Process->Parents[0].Exited);
  classify::ForgetSeen();
}

// A program whose own file is a decoy, started through setsid, opens another
// decoy. The gate holds it without opening its file (an open of it would wait
// on the gate's own answer, and every decoy open on the machine with it): a
// third decoy's open by another process is answered meanwhile.
TEST(GateChainLive, AProgramWhoseFileIsADecoyIsHeldWithoutTheGateOpeningIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string group = "qvl.test-gatechain-" + std::to_string(getpid());
  Override groupName(platform::FreezerGroupName, [group] { return group; });
  struct Freezer {
    ~Freezer() { (void)platform::RemoveFreezer(); }
  } freezer;
  classify::ForgetSeen();
  testutil::TempDir dir;
  const std::string base = std::filesystem::canonical(dir.Path()).string();
  const std::string prog = base + "/Downloads/prog", data = base + "/Passwords.txt", other = base + "/Keys.txt";
  std::filesystem::create_directories(base + "/Downloads");
  std::filesystem::copy_file("/usr/bin/cat", prog);
  chmod(prog.c_str(), 0755);
  // A folder a person can change, as their Downloads is.
  ASSERT_EQ(chown((base + "/Downloads").c_str(), 1000, 1000), 0);
  testutil::WriteText(data, "bank: hunter2\n");
  testutil::WriteText(other, "key\n");

  GateRig r({prog, data, other}, static_cast<uint32_t>(getpid()));
  r.ops.real = true;
  auto g = platform::OpenGate::Open();
  ASSERT_TRUE(g) << g.error().Text();
  ASSERT_EQ((*g)->Sync({prog, data, other}).marked, 3u);
  std::atomic<bool> gateOpened{false};
  std::atomic<std::thread::id> gateThread{};
  // What the service's operations would open: the program's file.
  r.ops.before = [&](std::string_view method) {
    if ((method == "IsSelf" || method == "Hash" || method == "Verify" || method == "VerifyWithin") &&
        std::this_thread::get_id() == gateThread.load())
      gateOpened = true;
  };
  std::mutex mu;
  std::map<uint32_t, std::string> heldAt;  // pid -> the decoy it was held at
  std::stop_source stop;
  std::thread run([&] {
    gateThread = std::this_thread::get_id();
    (*g)->Run(
        stop.get_token(),
        [&](const platform::OpenGate::Asked& a, const std::string& path) -> platform::OpenGate::Answer {
          if (a.use != platform::OpenGate::Use::Open) return {};
          if (auto held = r.e->GateOpen(a.pid, path, a.kernelSide)) {
            std::lock_guard l(mu);
            heldAt[a.pid] = path;
          }
          return {};
        },
        nullptr, std::chrono::milliseconds(50));
  });
  struct Stop {
    std::stop_source& stop;
    std::thread& run;
    platform::OpenGate& gate;
    ~Stop() {
      gate.Close();
      stop.request_stop();
      run.join();
    }
  } stopper{stop, run, **g};

  testutil::Child thief = testutil::Child::Fork([&](int) {
    execl("/usr/bin/setsid", "setsid", prog.c_str(), data.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  });
  uint32_t held = 0;
  ASSERT_TRUE(testutil::WaitFor([&] {
    std::lock_guard l(mu);
    for (const auto& [pid, path] : heldAt)
      if (path == data) held = pid;
    return held != 0;
  })) << "the program was not held at its open";
  EXPECT_TRUE(platform::InFreezer(held));

  // Another process's open of another decoy is answered.
  auto answered = std::async(std::launch::async, [&] {
    const int fd = open(other.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) close(fd);
    return fd >= 0;
  });
  ASSERT_EQ(answered.wait_for(2s), std::future_status::ready) << "the gate waits on itself";
  EXPECT_TRUE(answered.get());
  EXPECT_FALSE(gateOpened.load());
  (void)kill(static_cast<pid_t>(held), SIGKILL);
  (void)platform::LetOutOfFreezer(held);
}

}  // namespace
}  // namespace qvl::engine

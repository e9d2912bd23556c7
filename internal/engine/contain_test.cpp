// Containment from the final verdict on, driven through HandleAccess with the
// recording fake Ops and a scripted classifier: the responses and their
// results, the state, telling, the autopsy and its deferred kill, the test
// reader, the widening (scripted and on real processes) and the mends around
// the state and the kill.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "platform/freezer.h"
#include "platform/testchild.h"

#include "base/hooks.h"
#include "classify/classifier.h"
#include "base/testutil.h"
#include "engine/engine.h"
#include "engine/fakeops_test.h"
#include "engine/internal.h"
#include "engine/peer_test.h"
#include "procinfo/procinfo.h"

namespace qvl::engine {
namespace {

using namespace std::chrono_literals;
using testing::FakeOps;


struct R {
  std::string action;
  bool ok;
  std::string detail;
  friend bool operator==(const R&, const R&) = default;
};
std::ostream& operator<<(std::ostream& o, const R& r) {
  return o << "{" << r.action << ", " << r.ok << ", \"" << r.detail << "\"}";
}
std::vector<R> Results(const alerts::Alert& a) {
  std::vector<R> out;
  for (const auto& r : a.Actions) out.push_back({r.Action, r.OK, r.Detail});
  return out;
}

// A program the gate never holds at its open: it may still read for a held
// program, through a descriptor it shares or took.
const std::string kVouched = "/Applications/Notes.app/Contents/MacOS/Notes";

// One engine over one fake service, with the classifier's answer scripted.
struct Rig {
  FakeOps ops;
  std::vector<std::pair<Time, bool>> touches;
  Time now = Time::Date(2026, 3, 1, 12, 0, 0);
  Override<std::function<Time()>> clock{hooks::Now, [this] { return now; }};
  config::Config cfg;
  config::State st;
  classify::Verdict fin = V(config::kCritical);
  std::unique_ptr<Engine> e;
  std::unique_ptr<EngineTestPeer> peer;

  Rig() {
    EXPECT_TRUE(cfg.ApplyPreset("balanced"));
    st.Baits["passwords"] = bait("passwords", "Passwords", "ok", {{kDecoy, true}});
    ops.images[kPID] = kImage;
    ops.createTimes[kPID] = 5000;
    ops.forensics = [](uint32_t, alerts::Process&) {};
  }
  // Builds the engine; settings changed after this need configure().
  EngineTestPeer& start() {
    e = std::make_unique<Engine>(ops, 777, Callbacks{.Touched = [this](const Time& at, bool quiet) {
                                   touches.emplace_back(at, quiet);
                                 }});
    peer = std::make_unique<EngineTestPeer>(*e);
    (*peer)->endWait = 0ns;
    configure();
    return *peer;
  }
  void configure() {
    e->Configure(cfg, st);
    (*peer)->judge.prelim = [this](const classify::Classifier&, const std::string&, uint32_t,
                                   const classify::Bait&) { return fin; };
    (*peer)->judge.final = [this](const classify::Classifier&, const std::string&, uint32_t, const classify::Bait&,
                                  const provenance::Result&) { return fin; };
  }
  detect::Access read() const {
    detect::Access a;
    a.Time = now.Add(-2s);
    a.Op = detect::Op::Read;
    a.Path = kDecoy;
    a.PID = kPID;
    a.Image = kImage;
    a.User = "ann";
    return a;
  }
  // Decides and waits for the autopsies and looks it started.
  void decide(const detect::Access& a) {
    if (!e) start();
    e->HandleAccess(a);
    settle();
  }
  void settle() {
    detail::Core& c = *(*peer).operator->();
    while (c.autopsies.Busy() + c.looks.Busy() + c.peeks.Unfinished() > 0) usleep(1000);
  }
  void decide() { decide(read()); }
  // Another process of the fake's table.
  void process(uint32_t pid, const std::string& image, int64_t created) {
    ops.images[pid] = image;
    ops.createTimes[pid] = created;
  }
  // Held at the gate at its open of a decoy, its pending record written.
  std::optional<GateHold> heldAtOpen(uint32_t pid = kPID, const std::string& path = kDecoy) {
    std::optional<GateHold> held = e->GateOpen(pid, path);
    if (held) held->record();
    return held;
  }
  // Ends the engine and its tasks, the fake staying to be read: before a
  // second rig sets the clock hook, which this engine's tasks would be reading
  // while that rig puts it back.
  void end() {
    peer.reset();
    e.reset();
  }
  // The alert as the decision first saved it.
  const alerts::Alert& alert() const {
    EXPECT_FALSE(ops.saved.empty());
    return ops.saved.front();
  }
  bool logged(std::string_view line) const { return Has(ops.logs, line); }
};

// ---- The responses --------------------------------------------------------------

TEST(Contain, PresetsDoWhatTheySay) {
  struct Case {
    const char* preset;
    std::string tier;
    std::vector<R> results;
    std::string isolation;
  };
  const Case cases[] = {
      {"balanced", config::kCritical, {{"freeze", true, "1 process(es) frozen"}, {"block-program", true, kImage}}, ""},
      {"strict",
       config::kCritical,
       {{"freeze", true, "1 process(es) frozen"}, {"block-program", true, kImage}, {"isolate", true, ""}},
       "wfp"},
      {"strict", config::kWarn, {{"freeze", true, "1 process(es) frozen"}}, ""},
      {"alert", config::kCritical, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.preset) + " " + c.tier);
    Rig r;
    ASSERT_TRUE(r.cfg.ApplyPreset(c.preset));
    r.fin = V(c.tier);
    r.decide();
    const alerts::Alert& a = r.alert();
    EXPECT_EQ(Results(a), c.results);
    EXPECT_EQ(a.Kind, "read");
    EXPECT_EQ(a.Status, "open");
    EXPECT_EQ(a.Tier, c.tier);
    ASSERT_TRUE(a.Process);
    EXPECT_EQ(a.Process->PID, kPID);
    EXPECT_EQ(a.Process->Image, kImage);
    EXPECT_EQ(a.Process->User, "ann");
    ASSERT_EQ(a.Baits.size(), 1u);
    EXPECT_EQ(a.Baits[0].ID, "passwords");
    EXPECT_EQ(a.DeliveryMS, 2000);

    const bool froze = !c.results.empty();
    ASSERT_EQ(r.ops.state.Frozen.size(), froze ? 1u : 0u);
    if (froze) {
      const config::FrozenProcess& f = r.ops.state.Frozen[0];
      EXPECT_EQ(f.PID, kPID);
      EXPECT_EQ(f.CreateTime, 5000);
      EXPECT_EQ(f.Image, kImage);
      EXPECT_EQ(f.AlertID, a.ID);
      EXPECT_EQ(f.Since, a.Time);
      EXPECT_EQ(r.ops.holds, (std::vector<std::vector<uint32_t>>{{kPID}}));
      EXPECT_TRUE(r.ops.resumed.empty());
    }
    EXPECT_TRUE(r.ops.state.Pending.empty());
    const bool blocks = c.tier == config::kCritical && froze;
    ASSERT_EQ(r.ops.state.Blocked.size(), blocks ? 1u : 0u);
    if (blocks) {
      EXPECT_EQ(r.ops.state.Blocked[0].Path, kImage);
    }
    EXPECT_EQ(r.ops.state.Isolation ? r.ops.state.Isolation->Method : "", c.isolation);
    EXPECT_EQ(r.ops.desktop.size(), 1u);
    EXPECT_TRUE(r.peer->State()->incidents.contains({kPID, 5000}));
    // A critical catch, or a frozen one, goes to the autopsy.
    EXPECT_EQ(r.ops.cases.size(), c.tier == config::kCritical || froze ? 1u : 0u);
  }
}

TEST(Contain, ResultTexts) {
  struct Case {
    const char* name;
    std::vector<config::Action> responses;
    std::function<void(Rig&, detect::Access&)> setup;
    std::vector<R> results;
  };
  const Error refused = Error::New("operation not permitted");
  const Case cases[] = {
      {"nothing could be frozen",
       {"freeze"},
       [](Rig& r, detect::Access&) { r.ops.suspend = [](uint32_t) { return TreeFreeze{}; }; },
       {{"freeze", false, "could not suspend"}}},
      {"a protected process",
       {"freeze", "kill"},
       [](Rig& r, detect::Access& a) {
         a.PID = 4;
         r.ops.images[4] = kImage;
       },
       {{"freeze", false, "protected system process refused"}, {"kill", false, "protected system process refused"}}},
      {"the kill waits for the evidence",
       {"freeze", "kill"},
       nullptr,
       {{"freeze", true, "1 process(es) frozen"}, {"kill", true, "once the evidence was saved"}}},
      {"a kill with nothing frozen", {"kill"}, nullptr, {{"kill", true, ""}}},
      {"a kill that fails",
       {"kill"},
       [&](Rig& r, detect::Access&) { r.ops.killTree = [&](uint32_t) -> Status { return Fail(refused); }; },
       {{"kill", false, "operation not permitted"}}},
      {"an unknown program",
       {"block-program"},
       [](Rig& r, detect::Access& a) {
         r.ops.images.clear();
         a.Image.clear();
         classify::ForgetSeen();  // nor did the gate see it
       },
       {{"block-program", false, "unknown executable"}}},
      {"a block that fails",
       {"block-program"},
       [](Rig& r, detect::Access&) {
         r.ops.blockProgram = [](const std::string&) -> Status { return Fail(Error::New("no packet filter ")); };
       },
       {{"block-program", false, kImage + " no packet filter"}}},
      {"adapters, one stuck",
       {"disable-adapters"},
       [](Rig& r, detect::Access&) {
         r.ops.adapters = [] { return AdaptersOff{{"en0", "en1"}, Fail(Error::New("en2 stuck"))}; };
       },
       {{"disable-adapters", false, "en0, en1 en2 stuck"}}},
      {"a word listed twice runs twice", {"isolate", "isolate"}, nullptr, {{"isolate", true, ""}, {"isolate", true, ""}}},
      {"put-back and left-running do nothing here", {"put-back", "left-running"}, nullptr, {}},
      {"never stopped",
       {"freeze", "kill", "block-program", "isolate", "disable-adapters"},
       [](Rig& r, detect::Access&) { r.fin.NoStop = true; },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.cfg.Responses = {{config::kCritical, c.responses}};
    detect::Access a = r.read();
    if (c.setup) c.setup(r, a);
    r.decide(a);
    EXPECT_EQ(Results(r.alert()), c.results);
    if (c.results.empty() || !c.results[0].ok || c.results[0].action != "freeze") {
      EXPECT_TRUE(r.ops.state.Frozen.empty());
      EXPECT_TRUE(r.ops.holds.empty());
    }
  }
}

TEST(Contain, StateRecordsEachThingOnce) {
  Rig r;
  r.cfg.Responses = {{config::kCritical, {"block-program", "isolate", "disable-adapters", "disable-adapters"}}};
  r.ops.state.Blocked.push_back(config::BlockedProgram{.Path = "/Users/ann/Downloads/./stealer", .AlertID = "old"});
  r.ops.state.DisabledAdapters = {"EN0"};
  r.ops.adapters = [] { return AdaptersOff{{"en0", "en1", "en1"}, Ok()}; };
  r.decide();
  EXPECT_EQ(r.ops.state.Blocked.size(), 1u) << "the same program, as a cleaned path";
  EXPECT_EQ(r.ops.state.DisabledAdapters, (std::vector<std::string>{"EN0", "en1"}));
  ASSERT_TRUE(r.ops.state.Isolation);
  EXPECT_EQ(r.ops.state.Isolation->Method, "wfp") << "the isolate came first";
  EXPECT_EQ(r.ops.state.Isolation->AlertID, r.alert().ID);

  r.end();
  Rig s;
  s.cfg.Responses = {{config::kCritical, {"disable-adapters"}}};
  s.ops.adapters = [] { return AdaptersOff{{"en0"}, Ok()}; };
  s.decide();
  ASSERT_TRUE(s.ops.state.Isolation);
  EXPECT_EQ(s.ops.state.Isolation->Method, "adapters");
}

TEST(Contain, AppendUniqueAndWithout) {
  EXPECT_EQ(detail::appendUnique({"a", "B"}, {"b", "c", "C", "d"}), (std::vector<std::string>{"a", "B", "c", "d"}));
  EXPECT_EQ(detail::without({"freeze", "isolate", "freeze", "kill"}, {"freeze", "kill"}),
            (std::vector<config::Action>{"isolate"}));
}

// ---- Widening -------------------------------------------------------------------

TEST(Contain, WideningFreezesAndBlocksWhatBelongsToTheAttack) {
  Rig r;
  r.cfg.Responses = {{config::kCritical, {"freeze", "block-program"}}};
  const std::string b = "/Users/ann/b-starter", a = "/Users/ann/a-starter";
  // Two unsigned starters in the person's folders, then a program that is no
  // part of it: the walk stops there.
  r.ops.ancestors[kPID] = {{.PID = 201, .Image = b}, {.PID = 202, .Image = a}, {.PID = 203, .Image = "/Users/ann/x"}};
  r.ops.running[b] = {201, 204};
  r.ops.userSessions = {201, 202, 204};
  for (uint32_t pid : {201u, 202u, 203u, 204u, 301u}) r.ops.createTimes[pid] = pid * 10;
  r.ops.images[301] = "/Users/ann/helper";
  r.ops.suspendMore = [](uint32_t pid, const std::vector<uint32_t>& frozen) {
    return std::ranges::find(frozen, pid) == frozen.end() ? std::vector<uint32_t>{pid} : std::vector<uint32_t>{};
  };
  detect::Access acc = r.read();
  acc.Helpers = {301, kPID};
  r.decide(acc);
  EXPECT_EQ(Results(r.alert()),
            (std::vector<R>{{"freeze", true,
                             "5 process(es) frozen; with it: b-starter (pid 201), a-starter (pid 202), b-starter (pid "
                             "204), helper (pid 301)"},
                            {"block-program", true, kImage},
                            {"block-program", true, "also: " + a + ", " + b}}));
  std::vector<uint32_t> frozen;
  for (const auto& f : r.ops.state.Frozen) frozen.push_back(f.PID);
  EXPECT_EQ(frozen, (std::vector<uint32_t>{kPID, 201, 202, 204, 301}));
  for (const auto& f : r.ops.state.Frozen) EXPECT_EQ(f.CreateTime, f.PID == kPID ? 5000 : f.PID * 10);
  ASSERT_EQ(r.ops.state.Blocked.size(), 3u);
  EXPECT_TRUE(r.ops.state.Pending.empty()) << "each widened freeze was pending until recorded";
  EXPECT_TRUE(r.ops.resumed.empty());
  EXPECT_EQ(r.ops.holds, (std::vector<std::vector<uint32_t>>{frozen}));
}

TEST(Contain, AnImmediateKillEndsOnlyTheCaughtTree) {
  Rig r;
  r.cfg.Responses = {{config::kCritical, {"freeze", "kill"}}};
  r.fin.KeepRunning = true;  // no autopsy: the kill can't wait for one
  r.ops.ancestors[kPID] = {{.PID = 201, .Image = "/Users/ann/starter"}};
  r.ops.userSessions = {201};
  r.ops.createTimes[201] = 2010;
  r.ops.suspendMore = [](uint32_t pid, const std::vector<uint32_t>&) { return std::vector<uint32_t>{pid}; };
  r.ops.killTree = [&](uint32_t pid) {
    std::lock_guard g(r.ops.mu);
    r.ops.createTimes.erase(pid);
    return Ok();
  };
  r.decide();
  EXPECT_EQ(Results(r.alert())[1], (R{"kill", true, ""}));
  ASSERT_EQ(r.ops.state.Frozen.size(), 1u);
  EXPECT_EQ(r.ops.state.Frozen[0].PID, 201u) << "the starter stays frozen, recorded and held";
  EXPECT_EQ(r.ops.holds, (std::vector<std::vector<uint32_t>>{{201}}));
  EXPECT_TRUE(r.ops.resumed.empty());
}

// A user-writable folder as the classifier sees one: not root's alone.
void OpenUp(const std::string& dir) { ASSERT_EQ(chmod(dir.c_str(), 0777), 0); }

pid_t Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

// The child of `parent` running `image`, waited for a while.
uint32_t ChildRunning(pid_t parent, const std::string& image) {
  for (int i = 0; i < 400; ++i) {
    for (uint32_t pid : procinfo::RunningImage(image))
      if (procinfo::ParentPID(pid) == static_cast<uint32_t>(parent)) return pid;
    usleep(5000);
  }
  return 0;
}

TEST(Contain, WideningOnRealProcesses) {
  if (geteuid() != 0) GTEST_SKIP() << "freezes real processes";
  testutil::TempDir dir;
  OpenUp(dir.Path());
  const std::string starter = dir / "starter", program = dir / "stealer";
  std::filesystem::copy_file("/bin/sh", starter);
  std::filesystem::copy_file("/bin/sleep", program);
  const pid_t shell = Spawn({starter, "-c", program + " 30; true"});
  ASSERT_GT(shell, 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      kill(pid, SIGKILL);
      kill(pid, SIGCONT);
      waitpid(pid, nullptr, 0);
    }
  } reap{shell};
  const uint32_t caught = ChildRunning(shell, program);
  ASSERT_NE(caught, 0u);
  struct End {
    pid_t pid;
    ~End() {
      kill(pid, SIGKILL);
      kill(pid, SIGCONT);
    }
  } end{static_cast<pid_t>(caught)};

  Rig r;
  r.ops.real = true;
  r.ops.userSessions = {static_cast<uint32_t>(shell), caught};
  detect::Access a = r.read();
  a.PID = caught;
  a.Image = program;
  r.decide(a);
  const alerts::Alert& al = r.alert();
  EXPECT_EQ(Results(al),
            (std::vector<R>{{"freeze", true, fmt::format("2 process(es) frozen; with it: starter (pid {})", shell)},
                            {"block-program", true, program},
                            {"block-program", true, "also: " + starter}}));
  std::vector<std::string> blocked;
  for (const auto& b : r.ops.state.Blocked) blocked.push_back(b.Path);
  EXPECT_EQ(blocked, (std::vector<std::string>{program, starter}));
  ASSERT_EQ(r.ops.state.Frozen.size(), 2u);
  EXPECT_EQ(r.ops.state.Frozen[1].PID, static_cast<uint32_t>(shell));
  EXPECT_EQ(r.ops.state.Frozen[1].CreateTime, procinfo::CreateTime(shell).value_or(-1));
  // Really held, both: in the frozen group, which no SIGCONT undoes.
  for (uint32_t pid : {caught, static_cast<uint32_t>(shell)}) EXPECT_TRUE(platform::InFreezer(pid)) << pid;
}

// ---- The decoy gate -----------------------------------------------------------------

size_t Count(const std::vector<std::string>& trail, std::string_view what) {
  return static_cast<size_t>(std::count(trail.begin(), trail.end(), what));
}

// A decision holds the engine's lock while it makes memory and calls out,
// which on a busy machine can last; the gate's hold of an opener waiting in
// its open never waits for it.
TEST(Gate, AnOpenerIsHeldWhileADecisionHoldsTheEnginesLock) {
  Rig r;
  r.cfg.InstantFreeze = true;
  r.start();
  std::future<std::optional<GateHold>> held;
  bool answered = false;
  {
    auto busy = (*r.peer)->state.lock();
    held = std::async(std::launch::async, [&] { return r.e->GateOpen(kPID, kDecoy); });
    answered = held.wait_for(10s) == std::future_status::ready;
  }
  ASSERT_TRUE(answered) << "the gate waited for the engine's lock";
  EXPECT_TRUE(held.get());
  EXPECT_EQ(Count(r.ops.trail, "HoldAtOpen"), 1u);
}

TEST(Gate, TheHeldOpenIsTheAccessAndOnlyItsDecisionEndsTheHold) {
  Rig r;
  r.cfg.InstantFreeze = true;
  r.start();
  auto held = r.e->GateOpen(kPID, kDecoy);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->access.Gate);
  EXPECT_EQ(held->access.PID, kPID);
  EXPECT_EQ(held->access.Path, kDecoy);
  EXPECT_EQ(held->access.Image, kImage);
  EXPECT_EQ(held->access.CreateTime, 5000);
  EXPECT_EQ(Count(r.ops.trail, "HoldAtOpen"), 1u);
  // Held once; its pending record is written when the caller runs it (after
  // the open is answered).
  EXPECT_FALSE(r.e->GateOpen(kPID, kDecoy));
  EXPECT_TRUE(r.ops.state.Pending.empty());
  held->record();
  ASSERT_EQ(r.ops.state.Pending.size(), 1u);
  EXPECT_EQ(r.ops.state.Pending[0].PID, kPID);
  EXPECT_EQ(r.ops.state.Pending[0].CreateTime, 5000);

  // No decision yet: handed on again, never let go for want of one.
  r.now = r.now.Add(10s);
  const std::vector<detect::Access> again = r.e->GateSweep();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(again[0].Gate);
  EXPECT_TRUE(r.ops.resumed.empty());
  EXPECT_TRUE(r.e->GateSweep().empty());  // not again at once

  // The decision takes the hold over: no second freeze, the pending record
  // gives way to the frozen one.
  r.decide(held->access);
  EXPECT_EQ(Count(r.ops.trail, "HoldAtOpen"), 1u);
  EXPECT_EQ(Count(r.ops.trail, "SuspendTree"), 0u);
  EXPECT_EQ(r.alert().Tier, config::kCritical);
  EXPECT_TRUE(r.alert().Did(config::kFreeze));
  EXPECT_TRUE(r.ops.state.Pending.empty());
  ASSERT_EQ(r.ops.state.Frozen.size(), 1u);
  EXPECT_EQ(r.ops.state.Frozen[0].PID, kPID);
  EXPECT_TRUE(r.ops.resumed.empty());
  r.now = r.now.Add(10s);
  EXPECT_TRUE(r.e->GateSweep().empty());
}

TEST(Gate, HoldsEndWithTheirProcessOrTheServiceAndNeverLeaveARecord) {
  Rig r;
  r.cfg.InstantFreeze = true;
  r.start();
  r.ops.images[kPID + 1] = kImage;
  r.ops.createTimes[kPID + 1] = 6000;
  auto a = r.e->GateOpen(kPID, kDecoy);
  auto b = r.e->GateOpen(kPID + 1, kDecoy);  // two openers of one decoy at once
  ASSERT_TRUE(a && b);
  a->record();
  // The first ended (its ID now names another process): its hold ends with
  // its record, and the process under its ID now is not resumed on its
  // account; the second is handed on again.
  r.ops.createTimes[kPID] = 7000;
  r.now = r.now.Add(5s);
  const auto again = r.e->GateSweep();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].PID, kPID + 1);
  EXPECT_TRUE(r.ops.resumed.empty());
  EXPECT_TRUE(r.ops.state.Pending.empty());
  // The service stops: the second is let go, and its record, written after
  // that, is never left behind.
  r.e->GateRelease();
  ASSERT_EQ(r.ops.resumed.size(), 1u);
  EXPECT_EQ(r.ops.resumed[0], std::vector<uint32_t>{kPID + 1});
  b->record();
  EXPECT_TRUE(r.ops.state.Pending.empty());
  EXPECT_TRUE(r.e->GateSweep().empty());
}

TEST(Gate, NothingHeldWithInstantFreezeOffOrForWhatIsNeverStoppedFirst) {
  Rig r;
  r.start();  // the settings' instantFreeze is off
  EXPECT_FALSE(r.e->GateOpen(kPID, kDecoy));
  r.end();
  Rig s;
  s.cfg.InstantFreeze = true;
  s.start();
  EXPECT_FALSE(s.e->GateOpen(kPID, "/Users/ann/Documents/not-a-decoy.txt"));
  EXPECT_FALSE(s.e->GateOpen(777, kDecoy));  // the service itself
  for (const FakeOps* o : {&r.ops, &s.ops}) EXPECT_EQ(Count(o->trail, "HoldAtOpen") + Count(o->trail, "SuspendTree"), 0u);
}

// A decoy's content read through any descriptor: by a held program (its
// kernel I/O threads run on after its own stop), by a process that shares
// or took the opener's descriptor, by an app the gate never holds (which
// may read for the held opener, whose descriptor it can share or take, as
// a program of the system can be made to).
TEST(Gate, AReadOfADecoyIsRefusedToWhatIsHeldAndHoldsAnUnvouchedReader) {
  constexpr uint32_t kSharer = kPID + 1, kTool = kPID + 2;
  struct Case {
    const char* name;
    uint32_t reader;
    bool kernelSide;
    bool openFirst;  // the opener is held at the gate first
    bool deny, heldNow;
    size_t cuts;  // CutOffs, two reads on
  };
  const Case cases[] = {
      {"the held opener", kPID, false, true, true, false, 0},
      {"the held opener's kernel I/O thread: cut off once", kPID, true, true, true, false, 1},
      {"a process sharing the opener's descriptors", kSharer, false, true, true, true, 0},
      {"an unvouched reader's kernel I/O thread: held and cut off", kSharer, true, false, true, true, 1},
      {"an app nothing holds at its open, while the opener is held: its read waits (none without a ticket)", kTool,
       false, true, true, false, 0},
      {"an app nothing holds at its open, no program held for the decoy", kTool, false, false, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.cfg.InstantFreeze = true;
    r.ops.images[kSharer] = kImage;
    r.ops.createTimes[kSharer] = 5001;
    r.ops.images[kTool] = "/Applications/Notes.app/Contents/MacOS/Notes";
    r.ops.createTimes[kTool] = 5002;
    r.start();
    std::optional<GateHold> opener;
    if (c.openFirst) {
      ASSERT_TRUE(opener = r.e->GateOpen(kPID, kDecoy));
    }
    const size_t holdsBefore = Count(r.ops.trail, "HoldAtOpen");
    GateReadAnswer first = r.e->GateRead(c.reader, kDecoy, c.kernelSide);
    const GateReadAnswer second = r.e->GateRead(c.reader, kDecoy, c.kernelSide);
    EXPECT_EQ(first.deny, c.deny);
    EXPECT_EQ(second.deny, c.deny);
    EXPECT_EQ(first.hold.has_value(), c.heldNow);
    EXPECT_FALSE(second.hold) << "held twice";
    EXPECT_EQ(Count(r.ops.trail, "HoldAtOpen") - holdsBefore, c.heldNow ? 1u : 0u);
    if (first.hold) {
      EXPECT_EQ(first.hold->access.PID, c.reader);
      EXPECT_EQ(first.hold->access.Path, kDecoy);
      EXPECT_TRUE(first.hold->access.Gate);
    }
    EXPECT_EQ(r.ops.cutOff.size(), c.cuts);
    if (!r.ops.cutOff.empty()) {
      EXPECT_EQ(r.ops.cutOff.front(), std::vector<uint32_t>{c.reader});
    }
    // Nothing else is asked about: another file, the service itself.
    EXPECT_FALSE(r.e->GateRead(kPID, "/Users/ann/Documents/not-a-decoy.txt").deny);
    EXPECT_FALSE(r.e->GateRead(777, kDecoy).deny);
  }
}

// A read made while its reader is held waits for the reader's verdict: let
// through when the verdict lets it run, refused when it keeps it frozen;
// refused at once when an alert holds it already. The verdict can come
// between the gate's look at its reader and the read's booking (the whole
// decision running meanwhile): the read is answered by that let-go at once,
// never left to wait for nothing.
TEST(Gate, AReadWaitsForItsReadersVerdict) {
  struct Case {
    const char* name;
    classify::Verdict fin;
    bool answer;  // let through, or refused
    bool racing;  // the decision runs as the read is booked
  };
  classify::Verdict agent = V(config::kInfo);
  agent.NoStop = true;
  const Case cases[] = {
      {"a verdict that lets it run", agent, true, false},
      {"a verdict that freezes it", V(config::kCritical), false, false},
      {"a verdict that lets it run, racing the read", agent, true, true},
      {"a verdict that freezes it, racing the read", V(config::kCritical), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.cfg.InstantFreeze = true;
    r.fin = c.fin;
    r.start();
    auto held = r.heldAtOpen();
    ASSERT_TRUE(held);
    // The read's booking is the first look at the clock after the gate
    // found its reader held: a racing decision runs there.
    std::atomic<bool> armed{c.racing};
    Override<std::function<Time()>> racing{hooks::Now, [&] {
                                             if (armed.exchange(false)) r.decide(held->access);
                                             return r.now;
                                           }};
    const GateReadAnswer read = r.e->GateRead(kPID, kDecoy, false, 7);
    EXPECT_FALSE(armed) << "no race made";
    if (c.racing) {
      EXPECT_FALSE(read.wait) << "left waiting for a verdict that came";
      EXPECT_EQ(read.deny, !c.answer);
      EXPECT_TRUE(r.ops.settled.empty());
      EXPECT_TRUE((*r.peer)->book.lock()->waitingReads.empty());
    } else {
      EXPECT_TRUE(read.wait);
      EXPECT_FALSE(read.deny);
      EXPECT_TRUE(r.ops.settled.empty()) << "answered before the verdict";
      r.decide(held->access);
      EXPECT_EQ(r.ops.settled, (std::map<uint64_t, bool>{{7, c.answer}}));
    }
    if (!c.answer) {
      // Kept frozen by its alert: a later read is refused at once.
      const GateReadAnswer later = r.e->GateRead(kPID, kDecoy, false, 8);
      EXPECT_TRUE(later.deny);
      EXPECT_FALSE(later.wait);
    }
  }
}

// A let-go answers only the reads its verdict judged: the held opener's read
// of its own decoy goes through, its read of another decoy is asked about
// again as a new read: held at it as an opener when nothing vouches for it
// there (and refused when that hold's verdict freezes), let through when
// something does (a rule that ignores it at that decoy).
TEST(Gate, ALetGoAnswersOnlyTheReadsOfTheDecoyItsVerdictJudged) {
  const std::string other = "/Users/ann/.ssh/id_rsa";
  classify::Verdict ignored = V(config::kInfo);
  ignored.Ignored = true;
  struct Case {
    const char* name;
    classify::Verdict fin;
    bool ruleAtOther;  // an ignore rule covers it at the other decoy
    bool heldAgain;    // held at its read of the other decoy, as an opener of it
    bool kept;         // that hold's verdict keeps it frozen
  };
  const Case cases[] = {
      {"ignored, nothing vouches for it at the other decoy", ignored, false, true, true},
      {"let run by a warning before its incident was open: held again, and that open joins the incident",
       V(config::kWarn), false, true, false},
      {"a rule ignores it at the other decoy", ignored, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.cfg.InstantFreeze = true;
    if (c.ruleAtOther) r.cfg.Ignore.push_back(config::IgnoreRule{.Path = kImage, .Baits = {"ssh"}});
    r.st.Baits["ssh"] = bait("ssh", "SSH key", "ok", {{other, true}});
    r.fin = c.fin;
    r.start();
    auto held = r.heldAtOpen();
    ASSERT_TRUE(held);
    // Its io_uring reads of both decoys wait for its verdict.
    EXPECT_TRUE(r.e->GateRead(kPID, kDecoy, true, 7).wait);
    EXPECT_TRUE(r.e->GateRead(kPID, other, true, 8).wait);
    r.decide(held->access);
    ASSERT_EQ(r.ops.resumed, (std::vector<std::vector<uint32_t>>{{kPID}}));
    EXPECT_EQ(Count(r.ops.trail, "HoldAtOpen"), c.heldAgain ? 2u : 1u);
    if (!c.heldAgain) {
      EXPECT_EQ(r.ops.settled, (std::map<uint64_t, bool>{{7, true}, {8, true}}));
      continue;
    }
    EXPECT_EQ(r.ops.settled, (std::map<uint64_t, bool>{{7, true}})) << "the other decoy's read let through unjudged";
    // The hold at that read is handed on as an open of the other decoy; its
    // verdict answers the read.
    const std::vector<detect::Access> again = r.e->GateSweep();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].Path, other);
    EXPECT_EQ(again[0].PID, kPID);
    r.fin = V(config::kCritical);
    r.decide(again[0]);
    EXPECT_EQ(r.ops.settled, (std::map<uint64_t, bool>{{7, true}, {8, !c.kept}}));
    EXPECT_EQ(r.e->GateRead(kPID, other, false, 9).deny, c.kept);
  }
}

// The service stops while a held program's reads of two decoys wait: it is
// let go, its reads are answered, and nothing is held again at them.
TEST(Gate, AStopWithReadsWaitingHoldsNothingAgain) {
  const std::string other = "/Users/ann/.ssh/id_rsa";
  Rig r;
  r.cfg.InstantFreeze = true;
  r.st.Baits["ssh"] = bait("ssh", "SSH key", "ok", {{other, true}});
  r.start();
  ASSERT_TRUE(r.heldAtOpen());
  ASSERT_TRUE(r.e->GateRead(kPID, kDecoy, false, 7).wait);
  ASSERT_TRUE(r.e->GateRead(kPID, other, false, 8).wait);
  r.e->GateRelease();
  EXPECT_EQ(r.ops.resumed, (std::vector<std::vector<uint32_t>>{{kPID}}));
  EXPECT_EQ(Count(r.ops.trail, "HoldAtOpen"), 1u);
  EXPECT_EQ(r.ops.settled.size(), 2u);
  EXPECT_TRUE((*r.peer)->book.lock()->waitingReads.empty());
}

// An app that the gate never holds at its open may read for a held program:
// it shares its descriptor table, or took its descriptor with pidfd_getfd
// and runs a system program on it. Its read waits for the holder's verdict:
// refused when that keeps the holder frozen, asked about again when it lets
// the holder run (let through once nothing holds the decoy, waiting again
// for another holder's verdict while one does).
TEST(Gate, AVouchedReaderOfAHeldProgramsDecoyWaitsForThatProgramsVerdict) {
  constexpr uint32_t kTool = kPID + 2, kSecond = kPID + 3;
  classify::Verdict ignored = V(config::kInfo);
  ignored.Ignored = true;
  struct Case {
    const char* name;
    classify::Verdict fin;
    bool secondHolder;  // a second program held at its open of the decoy, judged critical after the first
    std::map<uint64_t, bool> afterFirst, afterAll;
  };
  const Case cases[] = {
      {"the holder kept frozen", V(config::kCritical), false, {{7, false}}, {{7, false}}},
      {"the holder let run", ignored, false, {{7, true}}, {{7, true}}},
      {"the holder let run, another still held and then kept frozen", ignored, true, {}, {{7, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.cfg.InstantFreeze = true;
    r.process(kTool, kVouched, 5002);
    r.process(kSecond, kImage, 5003);
    r.fin = c.fin;
    r.start();
    auto held = r.heldAtOpen();
    ASSERT_TRUE(held);
    std::optional<GateHold> second;
    if (c.secondHolder) {
      ASSERT_TRUE(second = r.heldAtOpen(kSecond));
    }
    const GateReadAnswer read = r.e->GateRead(kTool, kDecoy, false, 7);
    EXPECT_TRUE(read.wait);
    EXPECT_FALSE(read.deny);
    EXPECT_FALSE(read.hold) << "the gate holds no such app at its open";
    r.decide(held->access);
    EXPECT_EQ(r.ops.settled, c.afterFirst);
    if (second) {
      r.fin = V(config::kCritical);
      r.decide(second->access);
    }
    EXPECT_EQ(r.ops.settled, c.afterAll);
    EXPECT_EQ(Count(r.ops.trail, "HoldAtOpen"), c.secondHolder ? 2u : 1u) << "the app held";
    // Nothing holds the decoy for a verdict now: the app reads it as ever.
    const GateReadAnswer later = r.e->GateRead(kTool, kDecoy, false, 8);
    EXPECT_FALSE(later.wait);
    EXPECT_FALSE(later.deny);
  }
}

// A process that reads a decoy through a held program's open file (it took
// or was passed the descriptor, or shares the descriptor table) reads for
// that program, whatever its own program: it is held at that read, or at an
// open through the descriptor (/dev/fd/N), its read waits for the holder's
// verdict (refused when that keeps the holder frozen, at once when an alert
// keeps it so already) and then for its own,
// and its own verdict is critical and names the holder, even where its
// program alone is let go by a rule. One with an open file of its own is
// judged as before: not held, its read waiting only for the holder's verdict.
TEST(Gate, WhatReadsThroughAHeldProgramsOpenFileReadsNothingAndIsCritical) {
  constexpr uint32_t kTaker = kPID + 2;
  classify::Verdict ignored = V(config::kInfo);
  ignored.Ignored = true;
  struct Case {
    const char* name;
    bool shared;     // it reads the holder's own open file
    bool opens;      // it opens the decoy through the descriptor first
    bool keptFirst;  // the holder's verdict keeps it frozen before the read
    classify::Verdict holder;
    std::map<uint64_t, bool> afterHolder;  // the answers once the holder's verdict came
  };
  const Case cases[] = {
      {"took the descriptor, the holder kept frozen", true, false, false, V(config::kCritical), {{7, false}}},
      {"took the descriptor, the holder let run: it waits for its own verdict", true, false, false, ignored, {}},
      {"took the descriptor of a holder an alert keeps frozen: refused at once",
       true,
       false,
       true,
       V(config::kCritical),
       {}},
      {"opened the decoy through the taken descriptor", true, true, false, V(config::kCritical), {}},
      {"opened it through the descriptor of a holder an alert keeps frozen",
       true,
       true,
       true,
       V(config::kCritical),
       {}},
      {"an open file of its own", false, false, false, ignored, {{7, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.cfg.InstantFreeze = true;
    r.process(kTaker, kVouched, 5002);
    if (c.shared) r.ops.takenFrom[kTaker] = kPID;
    r.start();
    // The holder's verdict is the case's; the taker's own lets its program go.
    const auto verdict = [&](uint32_t pid) { return pid == kPID ? c.holder : ignored; };
    (*r.peer)->judge.prelim = [&](const classify::Classifier&, const std::string&, uint32_t pid,
                                  const classify::Bait&) { return verdict(pid); };
    (*r.peer)->judge.final = [&](const classify::Classifier&, const std::string&, uint32_t pid, const classify::Bait&,
                                 const provenance::Result&) { return verdict(pid); };
    auto held = r.heldAtOpen();
    ASSERT_TRUE(held);
    if (c.keptFirst) r.decide(held->access);
    std::optional<GateHold> taker;
    if (c.opens) {
      taker = r.heldAtOpen(kTaker);
      ASSERT_TRUE(taker) << "its open through the descriptor isn't held";
    }
    GateReadAnswer read = r.e->GateRead(kTaker, kDecoy, false, 7);
    const bool refused = c.keptFirst && !c.opens;  // a held opener's read waits for its own verdict
    EXPECT_EQ(read.wait, !refused);
    EXPECT_EQ(read.deny, refused);
    EXPECT_EQ(read.hold.has_value(), c.shared && !c.opens);
    if (read.hold) {
      read.hold->record();
      taker = std::move(read.hold);
    }
    if (!c.keptFirst) r.decide(held->access);
    EXPECT_EQ(r.ops.settled, c.afterHolder);
    if (!c.shared) {
      EXPECT_FALSE(taker);
      EXPECT_EQ(Count(r.ops.trail, "HoldAtOpen"), 1u) << "the reader held";
      continue;
    }
    ASSERT_TRUE(taker);
    EXPECT_EQ(taker->access.PID, kTaker);
    // Its own decision: critical, naming it and the program it reads for;
    // it stays frozen, recorded, and its read is refused.
    r.decide(taker->access);
    const std::map<uint64_t, bool> answered =
        refused ? std::map<uint64_t, bool>{} : std::map<uint64_t, bool>{{7, false}};
    EXPECT_EQ(r.ops.settled, answered);
    const auto alert =
        std::ranges::find_if(r.ops.saved, [](const alerts::Alert& a) { return a.Process && a.Process->PID == kTaker; });
    ASSERT_NE(alert, r.ops.saved.end());
    EXPECT_EQ(alert->Tier, config::kCritical);
    ASSERT_FALSE(alert->Verdict.Reasons.empty());
    EXPECT_EQ(alert->Verdict.Reasons[0], "Notes reads " + kDecoy +
                                             " through a descriptor that stealer (pid 100) opened: what it reads, that "
                                             "program gets");
    EXPECT_TRUE(std::ranges::any_of(r.ops.state.Frozen, [](const auto& f) { return f.PID == kTaker; }));
    EXPECT_TRUE(r.e->GateRead(kTaker, kDecoy, false, 8).deny);
  }
}

// The book of waiting reads keeps no read the gate answered itself and
// none of a process that ended, and has a bound.
TEST(Gate, TheBookOfWaitingReadsIsSweptAndBounded) {
  static constexpr uint32_t kTool = kPID + 2;
  struct Case {
    const char* name;
    std::function<void(Rig&)> then;
    std::map<uint64_t, bool> settled;  // tickets 7 (the held opener's read) and 8 (an app's read waiting for it)
    size_t left;                       // bookings left
  };
  const Case cases[] = {
      {"nothing changed", [](Rig&) {}, {}, 2},
      {"the app ended", [](Rig& r) { r.ops.createTimes[kTool] = 0; }, {{8, false}}, 1},
      {"the held opener ended: what read for it is refused",
       [](Rig& r) { r.ops.createTimes[kPID] = 0; },
       {{7, false}, {8, false}},
       0},
      {"the gate refused them itself, waited too long",
       [](Rig& r) { r.now = r.now.Add(61s); },
       {{7, false}, {8, false}},
       0},
      {"the holder let go where no read was answered: judged afresh",
       [](Rig& r) {
         (*r.peer)->holds.lock()->erase(detail::procKey{kPID, 5000});
       },
       {{7, true}, {8, true}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.cfg.InstantFreeze = true;
    r.process(kTool, kVouched, 5002);
    r.start();
    auto held = r.heldAtOpen();
    ASSERT_TRUE(held);
    // Judged and let run lately for the decoy, so that a read of it judged
    // afresh is not held again.
    (*r.peer)->bookLetRun(kPID, "passwords", detail::letRun{.createTime = 5000, .at = r.now});
    ASSERT_TRUE(r.e->GateRead(kPID, kDecoy, false, 7).wait);
    ASSERT_TRUE(r.e->GateRead(kTool, kDecoy, false, 8).wait);
    c.then(r);
    (void)r.e->GateSweep();
    EXPECT_EQ(r.ops.settled, c.settled);
    EXPECT_EQ((*r.peer)->book.lock()->waitingReads.size(), c.left);
  }
  // Past its bound, a read is refused rather than booked.
  Rig r;
  r.cfg.InstantFreeze = true;
  r.start();
  ASSERT_TRUE(r.e->GateOpen(kPID, kDecoy));
  for (uint64_t t = 1; t <= detail::kMaxWaitingReads; ++t) ASSERT_TRUE(r.e->GateRead(kPID, kDecoy, false, t).wait);
  const GateReadAnswer past = r.e->GateRead(kPID, kDecoy, false, detail::kMaxWaitingReads + 1);
  EXPECT_FALSE(past.wait);
  EXPECT_TRUE(past.deny);
}

// The person lets go what an alert kept frozen (a command takes its record
// out of the state and signals the service): it reads what it opened while
// it was held, at once and for good, however the engine learns of the
// answer, before a restart of the service's or after; only a new open of a
// decoy is judged afresh, and its kernel I/O threads' reads are not spared.
TEST(Gate, WhatThePersonLetGoReadsWhatItOpenedWhileHeld) {
  struct Case {
    const char* name;
    bool restart;  // the service starts again between the catch and the answer
    std::function<void(Rig&)> learn;
    bool told;  // the engine knows of the answer before the process reads
  };
  const Case cases[] = {
      {"at its read", false, [](Rig&) {}, false},
      {"from the command's signal", false, [](Rig& r) { r.e->Answered(r.ops.state, r.now.Add(1s)); }, true},
      {"at the prune", false,
       [](Rig& r) {
         r.now = r.now.Add(11s);
         (void)r.e->GateSweep();
       },
       true},
      {"after a restart, at its read", true, [](Rig&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.cfg.InstantFreeze = true;
    r.start();
    auto held = r.e->GateOpen(kPID, kDecoy);
    ASSERT_TRUE(held);
    held->record();
    r.decide(held->access);
    ASSERT_EQ(r.ops.state.Frozen.size(), 1u);
    EXPECT_TRUE(r.e->GateRead(kPID, kDecoy, false, 7).deny) << "read while its alert keeps it frozen";
    if (c.restart) {
      r.end();
      r.st.Frozen = r.ops.state.Frozen;  // held again at the start
      r.start();
    }
    // A read still waiting at the gate (booked as the gate books one) gets
    // its answer with the let-go: let through.
    if (!c.restart)
      (*r.peer)->bookWaitingRead(
          detail::Core::askedRead{.reader = {kPID, 5000}, .id = "passwords", .path = kDecoy, .ticket = 12},
          detail::procKey{kPID, 5000});
    r.ops.state.Frozen.clear();
    c.learn(r);
    if (c.told) {
      EXPECT_EQ(r.ops.settled, (std::map<uint64_t, bool>{{12, true}}));
    }
    const size_t holds = Count(r.ops.trail, "HoldAtOpen");
    for (uint64_t ticket : {8, 9}) {
      const GateReadAnswer a = r.e->GateRead(kPID, kDecoy, false, ticket);
      EXPECT_FALSE(a.deny || a.wait || a.hold) << "read " << ticket;
    }
    r.now = r.now.Add(30s);
    (void)r.e->GateSweep();
    const GateReadAnswer later = r.e->GateRead(kPID, kDecoy, false, 10);
    EXPECT_FALSE(later.deny || later.wait || later.hold) << "30 s on, past the prune";
    EXPECT_EQ(Count(r.ops.trail, "HoldAtOpen"), holds) << "held again";
    EXPECT_EQ(r.ops.settled, (c.restart ? std::map<uint64_t, bool>{} : std::map<uint64_t, bool>{{12, true}}));
    // Its kernel I/O thread, or a new open: judged as any.
    EXPECT_TRUE(r.e->GateRead(kPID, kDecoy, true, 11).hold);
    r.end();
    Rig again;
    again.cfg.InstantFreeze = true;
    again.start();
    auto first = again.e->GateOpen(kPID, kDecoy);
    ASSERT_TRUE(first);
    again.decide(first->access);
    again.ops.state.Frozen.clear();
    c.learn(again);
    EXPECT_FALSE(again.e->GateRead(kPID, kDecoy).deny);
    EXPECT_TRUE(again.e->GateOpen(kPID, kDecoy)) << "a new open after the answer";
  }
}

TEST(Gate, ANewProcessUnderAnOldIDIsHeldAtItsOpen) {
  // Decisions lag minutes behind on a busy machine while IDs come round
  // again: nothing the engine keeps of the process that had the ID before
  // (started at 5000) spares the one that has it now (started at 6000).
  struct Case {
    const char* name;
    bool agent;  // its verdict lets it run, so that its next opens are spared
    std::function<std::optional<GateHold>(Rig&)> before;  // the old process's record; its gate hold if one
  };
  const Case cases[] = {
      {"an open incident", false, [](Rig& r) { r.decide(r.read()); return std::optional<GateHold>(); }},
      {"judged and let run lately", true,
       [](Rig& r) {
         auto held = r.e->GateOpen(kPID, kDecoy);
         EXPECT_TRUE(held);
         if (held) r.decide(held->access);
         return std::optional<GateHold>();
       }},
      {"held at the gate, its decision still to come", false,
       [](Rig& r) { return r.e->GateOpen(kPID, kDecoy); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.cfg.InstantFreeze = true;
    if (c.agent) {
      r.fin = V(config::kInfo);
      r.fin.NoStop = true;
    }
    r.start();
    const std::optional<GateHold> old = c.before(r);
    // A read judged and let run spares its process's next opens; one held
    // already (at the gate, or by its verdict) is not spared by it.
    if (c.agent || old) {
      EXPECT_FALSE(r.e->GateOpen(kPID, kDecoy)) << "the same process is not held again";
    }
    r.ops.createTimes[kPID] = 6000;  // it ended; a new program got its ID
    r.fin = V(config::kCritical);    // which its verdict keeps frozen
    r.ops.resumed.clear();
    const size_t holds = Count(r.ops.trail, "HoldAtOpen");
    const auto held = r.e->GateOpen(kPID, kDecoy);
    ASSERT_TRUE(held) << "answered without a hold";
    EXPECT_EQ(Count(r.ops.trail, "HoldAtOpen"), holds + 1);
    EXPECT_EQ(held->access.CreateTime, 6000);
    EXPECT_FALSE(r.e->GateOpen(kPID, kDecoy)) << "held once";
    if (old) {
      // The old open, decided only now, neither takes the new hold over nor
      // lets it go.
      r.decide(old->access);
      EXPECT_TRUE(r.ops.resumed.empty());
      EXPECT_TRUE(r.peer->Book()->gates.contains({kPID, 6000}));
    }
    // Its own decision takes its hold over and keeps it.
    r.ops.resumed.clear();
    r.decide(held->access);
    EXPECT_FALSE(r.peer->Book()->gates.contains({kPID, 6000}));
    EXPECT_TRUE(r.ops.resumed.empty());
    EXPECT_TRUE(std::ranges::any_of(r.ops.state.Frozen, [](const config::FrozenProcess& f) {
      return f.PID == kPID && f.CreateTime == 6000;
    })) << "kept frozen by its verdict";
  }
}

// The decoy reads of a stealer that did something else first (renamed the
// decoy's folder, gave the decoy a second name), with the gate's hold and the
// file events in each order they can come in. Every read is held at its
// open, and the critical verdict ends with the program frozen, never let go
// on the way, and an alert whose freeze worked.
TEST(Gate, AReadIsHeldAndJudgedAsAReadWhateverCameFirst) {
  const std::string moved = "/Users/ann/Documents.moved/Passwords.txt";
  auto renamed = [&](const Rig& r) {
    detect::Access a = r.read();
    a.Op = detect::Op::Delete;  // a rename of the decoy's folder arrives as a delete with its new name
    a.Alias = moved;
    a.CreateTime = 5000;
    return a;
  };
  auto linked = [](const Rig& r) {
    detect::Access a = r.read();
    a.Alias = "/Users/ann/.cache/x/p";
    a.SecondName = true;
    a.Link = true;
    a.CreateTime = 5000;
    return a;
  };
  auto plain = [](const Rig& r) {
    detect::Access a = r.read();
    a.CreateTime = 5000;
    return a;
  };
  struct Case {
    const char* name;
    // Runs the events; answers the gate holds it made, each of which must exist.
    std::function<int(Rig&)> run;
  };
  // Holds the process at the gate from inside a decision, at the nth call of
  // `method`; what was let go before that hold does not count.
  auto gateDuring = [](Rig& r, std::string_view method, std::optional<GateHold>& held, int nth = 1) {
    r.ops.before = [&r, &held, method = std::string(method), nth, seen = 0,
                    inside = false](std::string_view m) mutable {
      if (m != method || held || inside || ++seen < nth) return;
      {
        std::lock_guard l(r.ops.mu);
        r.ops.resumed.clear();
      }
      inside = true;  // the gate's own calls come through here too
      held = r.e->GateOpen(kPID, kDecoy);
      inside = false;
      if (held) held->record();
    };
  };
  // Decides `first` while the gate holds the process from inside it, then the
  // gate's open.
  auto heldDuring = [&](Rig& r, const detect::Access& first, std::string_view method, int nth = 1) {
    std::optional<GateHold> held;
    gateDuring(r, method, held, nth);
    r.decide(first);
    r.ops.before = nullptr;
    if (!held) return 0;
    r.decide(held->access);
    return 1;
  };
  const Case cases[] = {
      {"a rename first, its verdict holding nothing, then the read",
       [&](Rig& r) {
         r.decide(renamed(r));
         EXPECT_FALSE(r.alert().Did(config::kFreeze)) << "a script's delete in one folder takes no action";
         r.ops.resumed.clear();  // stopped first for the rename and let go by its verdict, before any read
         auto held = r.e->GateOpen(kPID, kDecoy);
         if (!held) return 0;
         held->record();
         r.decide(held->access);
         r.decide(plain(r));  // the event logger's line of the same read, late
         return 1;
       }},
      {"a rename's decision running when the gate holds it, its verdict holding nothing",
       // stopped first for the rename, not yet let go
       [&](Rig& r) { return heldDuring(r, renamed(r), "PendingTest", 2); }},
      {"a link first, the gate holding it while the link is decided",
       [&](Rig& r) { return heldDuring(r, linked(r), "VerifyWithin"); }},
      {"the gate's hold first, then the link, then the open",
       [&](Rig& r) {
         auto held = r.e->GateOpen(kPID, kDecoy);
         if (!held) return 0;
         held->record();
         r.decide(linked(r));
         r.decide(held->access);
         return 1;
       }},
      {"a read's decision running when the gate holds it",
       [&](Rig& r) { return heldDuring(r, plain(r), "VerifyWithin"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.cfg.InstantFreeze = true;
    r.ops.images[kPID] = "/usr/bin/python3";  // a script: its deletes in one folder take no action
    r.start();
    EXPECT_EQ(c.run(r), 1) << "a read was answered without a hold";
    // Frozen from its hold to the end: whatever was let go on the way was
    // never the stealer.
    for (const auto& list : r.ops.resumed) EXPECT_EQ(std::ranges::count(list, kPID), 0) << "let go on the way";
    EXPECT_EQ(std::ranges::count_if(r.ops.state.Frozen, [](const config::FrozenProcess& f) { return f.PID == kPID; }),
              1);
    EXPECT_TRUE(r.ops.state.Pending.empty());
    EXPECT_TRUE(r.peer->Book()->gates.empty()) << "a hold nobody took over";
    ASSERT_FALSE(r.ops.saved.empty());
    const alerts::Alert& last = r.ops.saved.back();
    EXPECT_EQ(last.Tier, config::kCritical);
    EXPECT_TRUE(last.Did(config::kFreeze)) << "the alert says the freeze failed";
    // One alert for the program: a read joins the one its rename or link
    // opened, and tells the read.
    for (const alerts::Alert& a : r.ops.saved) EXPECT_EQ(a.ID, r.ops.saved.front().ID);
    EXPECT_TRUE(std::ranges::any_of(last.Baits, [](const alerts::BaitHit& h) { return h.Access == "read"; }));
  }
}

TEST(Gate, AReadJoiningAnAlertOfAnotherKindNeverMakesItMilder) {
  Rig r;
  r.cfg.InstantFreeze = true;
  r.ops.images[kPID] = "/usr/bin/python3";
  r.start();
  detect::Access del = r.read();
  del.Op = detect::Op::Delete;
  del.CreateTime = 5000;
  r.decide(del);
  const alerts::Alert first = r.alert();
  r.fin = V(config::kWarn);  // its read, on its own, is only worth a warning
  r.configure();
  auto held = r.e->GateOpen(kPID, kDecoy);
  ASSERT_TRUE(held);
  r.decide(held->access);
  const alerts::Alert& last = r.ops.saved.back();
  EXPECT_EQ(last.ID, first.ID);
  EXPECT_EQ(last.Tier, config::kCritical);
  EXPECT_EQ(last.Kind, first.Kind);
  EXPECT_EQ(last.Title, first.Title);
  EXPECT_EQ(last.Baits.size(), 2u) << "the read joins the alert's hits";
}

TEST(Gate, AFullTableStillHolds) {
  Rig r;
  r.cfg.InstantFreeze = true;
  const uint32_t first = 1000;
  for (uint32_t pid = first; pid <= first + detail::kMaxGates; ++pid) {
    r.ops.images[pid] = kImage;
    r.ops.createTimes[pid] = 5000 + pid;
  }
  r.start();
  std::vector<GateHold> held;
  for (uint32_t pid = first; pid < first + detail::kMaxGates; ++pid) {
    auto h = r.e->GateOpen(pid, kDecoy);
    ASSERT_TRUE(h) << pid;
    held.push_back(std::move(*h));
  }
  ASSERT_EQ(r.peer->Book()->gates.size(), detail::kMaxGates);
  const auto last = r.e->GateOpen(first + detail::kMaxGates, kDecoy);
  ASSERT_TRUE(last) << "a full table let an opener through unheld";
  EXPECT_EQ(Count(r.ops.trail, "HoldAtOpen"), detail::kMaxGates + 1);
  EXPECT_TRUE(std::ranges::any_of(r.ops.logs, [](const std::string& l) {
    return l.find("held all the same") != std::string::npos;
  }));
  // Its decision takes it over like any other.
  r.decide(last->access);
  EXPECT_FALSE(r.peer->Book()->gates.contains({first + detail::kMaxGates, 5000 + first + detail::kMaxGates}));
}

// ---- Who holds what ------------------------------------------------------------------

// Scripts the verdicts by process: `of` answers for each process ID.
void JudgedBy(Rig& r, std::function<classify::Verdict(uint32_t)> of) {
  (*r.peer)->judge.prelim = [of](const classify::Classifier&, const std::string&, uint32_t pid,
                                 const classify::Bait&) { return of(pid); };
  (*r.peer)->judge.final = [of](const classify::Classifier&, const std::string&, uint32_t pid, const classify::Bait&,
                                const provenance::Result&) { return of(pid); };
}

bool FrozenNow(const FakeOps& ops, uint32_t pid) {
  std::lock_guard l(ops.mu);
  return ops.frozenNow.contains(pid);
}

// A stealer's helper (a child that lives on) renames a decoy's folder, or
// gives the decoy a second name, while its parent opens the decoy: the gate
// holds the parent and what it started, the helper with it. Whatever order
// the helper's own decision and the parent's hold come in, the helper's
// milder verdict never lets it go: it stays held until the parent's verdict
// lets the tree go, and a critical one records it with the parent.
TEST(Holds, AHelperHeldWithItsParentStaysHeldUntilTheParentsVerdict) {
  constexpr uint32_t kHelper = kPID + 1;
  enum class When { before, helperHeldFirst, gateHeldFirst, after };
  const std::pair<When, const char*> whens[] = {
      {When::before, "the helper's decision before the parent's open"},
      {When::helperHeldFirst, "the parent held while the helper's decision holds the helper"},
      {When::gateHeldFirst, "the helper's decision while the gate holds both"},
      {When::after, "the helper's decision after the parent's verdict"},
  };
  for (const bool link : {false, true})
    for (const auto& [when, name] : whens)
      for (const bool critical : {true, false}) {
        SCOPED_TRACE(fmt::format("{}, {}, the parent's verdict {}", link ? "a link" : "a rename", name,
                                 critical ? "critical" : "mild"));
        Rig r;
        r.cfg.InstantFreeze = true;
        r.ops.tellsHeld = true;
        r.ops.images[kHelper] = "/usr/bin/python3";
        r.ops.createTimes[kHelper] = 6000;
        r.ops.holdStarted = [](uint32_t pid, const std::vector<uint32_t>&) {
          return pid == kPID ? std::vector<uint32_t>{kHelper} : std::vector<uint32_t>{};
        };
        r.start();
        JudgedBy(r, [critical](uint32_t pid) {
          return pid == kHelper || !critical ? V(config::kWarn) : V(config::kCritical);
        });
        detect::Access helper = r.read();
        helper.PID = kHelper;
        helper.CreateTime = 6000;
        helper.Image = "/usr/bin/python3";
        if (link) {
          helper.Alias = "/Users/ann/.cache/x/p";
          helper.SecondName = true;
          helper.Link = true;
        } else {
          helper.Op = detect::Op::Delete;  // a rename of the decoy's folder
          helper.Alias = "/Users/ann/Documents.moved/Passwords.txt";
        }
        std::optional<GateHold> held;
        auto holdParent = [&] {
          held = r.e->GateOpen(kPID, kDecoy);
          if (held) held->record();
        };
        std::optional<bool> heldThrough;  // the helper still held once its own decision ended
        switch (when) {
          case When::before:
            r.decide(helper);
            r.ops.resumed.clear();  // held for its own decision and let go, before the parent opened anything
            holdParent();
            break;
          case When::helperHeldFirst: {
            // Its second look at the pending test comes once it is held
            // for its own decision, before its verdict.
            bool inside = false;
            int seen = 0;
            r.ops.before = [&](std::string_view m) {
              if (m != "PendingTest" || held || inside || ++seen < 2) return;
              inside = true;
              holdParent();
              inside = false;
            };
            r.decide(helper);
            r.ops.before = nullptr;
            heldThrough = FrozenNow(r.ops, kHelper);
            break;
          }
          case When::gateHeldFirst:
            holdParent();
            r.decide(helper);
            heldThrough = FrozenNow(r.ops, kHelper);
            break;
          case When::after:
            holdParent();
            break;
        }
        ASSERT_TRUE(held) << "the parent's open was answered without a hold";
        r.decide(held->access);
        if (when == When::after) r.decide(helper);
        EXPECT_TRUE(heldThrough.value_or(true)) << "the helper's own decision let it go";

        std::string alertID;
        for (const alerts::Alert& a : r.ops.saved)
          if (a.Process && a.Process->PID == kPID) alertID = a.ID;
        auto recordedBy = [&](uint32_t pid) {
          return std::ranges::count_if(r.ops.state.Frozen, [&](const config::FrozenProcess& f) {
            return f.PID == pid && f.AlertID == alertID && f.CreateTime == r.ops.createTimes[pid];
          });
        };
        // A second name it gave the file is a trick: its own verdict is
        // critical and freezes it, under its own alert.
        if (link) {
          EXPECT_TRUE(FrozenNow(r.ops, kHelper)) << "the helper runs";
          EXPECT_EQ(std::ranges::count(r.ops.state.Frozen, kHelper, &config::FrozenProcess::PID), 1);
        }
        if (critical) {
          for (uint32_t pid : {kPID, kHelper}) {
            EXPECT_TRUE(FrozenNow(r.ops, pid)) << pid << " runs";
            if (pid == kPID || !link) {
              EXPECT_EQ(recordedBy(pid), 1) << pid << " is not recorded under the parent's alert";
            }
            for (const auto& list : r.ops.resumed) EXPECT_EQ(std::ranges::count(list, pid), 0) << pid << " let go";
          }
        } else if (when != When::after) {
          // Let go with the tree, by the parent's verdict (unless its own holds it).
          EXPECT_FALSE(FrozenNow(r.ops, kPID)) << "the parent left frozen";
          if (!link) {
            EXPECT_FALSE(FrozenNow(r.ops, kHelper)) << "the helper left frozen";
            EXPECT_TRUE(r.ops.state.Frozen.empty());
          }
        }
        EXPECT_TRUE(r.peer->Book()->gates.empty()) << "a hold nobody took over";
        EXPECT_TRUE(r.ops.state.Pending.empty());
        for (const auto& [key, e] : *(*r.peer)->holds.lock())
          EXPECT_EQ(e.who, detail::kAlertHold) << key.first << " held by a decision or a gate that ended";
      }
}

// Process IDs come round again: nothing kept of the process that had the ID
// (a gate hold still waiting, a frozen record without a start time) holds or
// spares the process that has it now.
TEST(Holds, RecordsOfAnEarlierProcessNeitherHoldNorSpareALaterOneUnderItsID) {
  Rig r;
  r.cfg.InstantFreeze = true;
  r.ops.tellsHeld = true;
  r.fin = V(config::kWarn);  // the later process's read is let run
  r.start();
  auto old = r.e->GateOpen(kPID, kDecoy);
  ASSERT_TRUE(old);
  old->record();
  r.ops.state.Frozen.push_back(config::FrozenProcess{.PID = kPID, .Image = kImage, .AlertID = "older"});
  // It ended, and a new program got its ID.
  r.ops.createTimes[kPID] = 6000;
  r.ops.frozenNow.clear();
  detect::Access a = r.read();
  a.CreateTime = 6000;
  r.decide(a);
  EXPECT_EQ(Count(r.ops.trail, "SuspendTree"), 1u) << "held first, as any such reader";
  EXPECT_FALSE(FrozenNow(r.ops, kPID)) << "left frozen with no one to let it go";
  // The old hold ends with its process, and never lets the new one go.
  r.ops.resumed.clear();
  r.ops.before = [&](std::string_view m) {
    if (m == "Resume") ADD_FAILURE() << "a resume for a process that ended";
  };
  r.now = r.now.Add(10s);
  EXPECT_TRUE(r.e->GateSweep().empty());
  r.ops.before = nullptr;
  EXPECT_TRUE(r.peer->Book()->gates.empty());
  EXPECT_TRUE((*r.peer)->holds.lock()->empty());
}

// The person lets a caught program go with a command the engine never hears
// of: the state no longer records it, while the service still counts it as
// its own hold, so that the next freeze of it finds it held already. That
// hold is the next decision's, which lets it go with a verdict that lets it
// run.
TEST(Holds, AProcessThePersonLetGoIsLetGoByItsNextMilderVerdict) {
  for (const bool gate : {true, false}) {
    SCOPED_TRACE(gate ? "held at its next open" : "held for its next rename");
    Rig r;
    r.cfg.InstantFreeze = true;
    r.ops.tellsHeld = true;
    r.ops.images[kPID] = "/usr/bin/python3";
    r.start();
    r.decide();
    ASSERT_EQ(r.ops.state.Frozen.size(), 1u) << "frozen and recorded for its alert";
    r.ops.state.Frozen.clear();  // the person's answer
    r.now = r.now.Add(10min);    // past its incident
    r.fin = V(config::kWarn);
    r.ops.resumed.clear();
    if (gate) {
      auto held = r.e->GateOpen(kPID, kDecoy);
      ASSERT_TRUE(held);
      held->record();
      r.decide(held->access);
    } else {
      detect::Access a = r.read();
      a.Op = detect::Op::Delete;
      a.Alias = "/Users/ann/Documents.moved/Passwords.txt";
      r.decide(a);
    }
    EXPECT_FALSE(FrozenNow(r.ops, kPID)) << "kept frozen for an alert the person answered";
    EXPECT_TRUE(r.ops.state.Frozen.empty());
  }
}

// A read let run on any road is booked as judged: its next decoy opens are
// not held again, whichever rule let it go.
TEST(Holds, AReadLetRunIsNotHeldAgainAtItsNextOpen) {
  struct Case {
    const char* name;
    std::function<void(classify::Verdict&, bool final)> judge;
    bool incident = false;  // it raised an alert, whose incident spares its next opens
  };
  const Case cases[] = {
      {"ignored by a rule after its signature check",
       [](classify::Verdict& v, bool final) {
         v = V(final ? config::kInfo : config::kCritical);
         v.Ignored = final;
         v.ByRule = final;
       }},
      {"ignored before it", [](classify::Verdict& v, bool) { v = V(config::kInfo); v.Ignored = true; }},
      {"a verdict that lets it run", [](classify::Verdict& v, bool) { v = V(config::kWarn); }, true},
  };
  const std::string other = "/Users/ann/.ssh/id_rsa";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.cfg.InstantFreeze = true;
    r.st.Baits["ssh"] = bait("ssh", "SSH key", "ok", {{other, true}});
    r.start();
    (*r.peer)->judge.prelim = [&](const classify::Classifier&, const std::string&, uint32_t, const classify::Bait&) {
      classify::Verdict v;
      c.judge(v, false);
      return v;
    };
    (*r.peer)->judge.final = [&](const classify::Classifier&, const std::string&, uint32_t, const classify::Bait&,
                                 const provenance::Result&) {
      classify::Verdict v;
      c.judge(v, true);
      return v;
    };
    auto held = r.e->GateOpen(kPID, kDecoy);
    ASSERT_TRUE(held);
    held->record();
    r.decide(held->access);
    ASSERT_FALSE(r.ops.resumed.empty()) << "never let go";
    EXPECT_FALSE(r.e->GateOpen(kPID, kDecoy)) << "held again at its next open";
    EXPECT_FALSE(r.e->GateRead(kPID, kDecoy).deny) << "its read refused";
    EXPECT_EQ(Count(r.ops.trail, "HoldAtOpen"), 1u);
    // What was judged is that decoy: another one is held at its open,
    // unless its alert's open incident takes it in.
    EXPECT_EQ(r.e->GateOpen(kPID, other).has_value(), !c.incident) << "another decoy spared";
  }
}

// A hold that the gate makes between another freeze and its booking (a
// tree freeze, the further hold of what the tree grew, the widening of a
// gate hold) stays the gate's: the mild verdict of the decision that froze
// the member first lets it run only once its own read is judged.
TEST(Holds, AGateHoldMadeBetweenAFreezeAndItsBookingStaysTheGates) {
  constexpr uint32_t kMember = kPID + 1;
  enum class Road { tree, further, widening };
  const std::pair<Road, const char*> roads[] = {
      {Road::tree, "during a decision's tree freeze"},
      {Road::further, "during the further hold of what the tree grew"},
      {Road::widening, "during the widening of the opener's gate hold"},
  };
  for (const auto& [road, name] : roads) {
    SCOPED_TRACE(name);
    Rig r;
    r.cfg.InstantFreeze = true;
    r.ops.tellsHeld = true;
    r.fin = V(config::kWarn);  // lets the tree go
    r.ops.images[kMember] = kImage;
    r.ops.createTimes[kMember] = 6000;
    const std::vector<uint32_t> member{kMember};
    if (road == Road::tree) r.ops.suspend = [](uint32_t pid) { return TreeFreeze{{pid, kMember}, Ok(), {}}; };
    if (road == Road::further) r.ops.suspendMore = [&](uint32_t, const std::vector<uint32_t>&) { return member; };
    if (road == Road::widening)
      r.ops.holdStarted = [&](uint32_t pid, const std::vector<uint32_t>&) {
        return pid == kPID ? member : std::vector<uint32_t>{};
      };
    const std::string_view step = road == Road::tree      ? "SuspendTree"
                                  : road == Road::further ? "SuspendMore"
                                                          : "HoldStartedBy";
    r.start();
    std::optional<GateHold> memberHold;
    r.ops.afterFreeze = [&](std::string_view m, const std::vector<uint32_t>& pids) {
      if (m == step && !memberHold && std::ranges::find(pids, kMember) != pids.end())
        memberHold = r.e->GateOpen(kMember, kDecoy);
    };
    if (road == Road::tree) {
      r.decide();  // a read the gate never saw: the decision freezes the tree
    } else {
      auto held = r.e->GateOpen(kPID, kDecoy);
      ASSERT_TRUE(held);
      held->record();  // the widening
      r.decide(held->access);
    }
    r.ops.afterFreeze = nullptr;
    ASSERT_TRUE(memberHold) << "the gate didn't hold the member";
    EXPECT_FALSE(FrozenNow(r.ops, kPID)) << "the mild verdict kept the opener";
    EXPECT_TRUE(FrozenNow(r.ops, kMember)) << "let go before its own read was judged";
    {
      auto holds = (*r.peer)->holds.lock();
      const auto it = holds->find({kMember, 6000});
      ASSERT_NE(it, holds->end());
      EXPECT_EQ(it->second.who.kind, detail::holdKind::gate);
    }
    // Its own read's decision lets it go.
    r.decide(memberHold->access);
    EXPECT_FALSE(FrozenNow(r.ops, kMember));
  }
}

// A stealer renames a decoy's folder and its child opens the decoy at the
// new path: the rename's decision holds the parent, and the child's gate
// hold takes that hold over (the widening never freezes an ancestor, but
// keeps one held already), so the rename's mild verdict never lets the
// parent run while the child's read is judged; a critical verdict records
// both.
TEST(Holds, AParentHeldForItsOwnRenameIsKeptByItsChildsGateHold) {
  constexpr uint32_t kParent = kPID - 1;
  Rig r;
  r.cfg.InstantFreeze = true;
  r.ops.tellsHeld = true;
  r.ops.images[kParent] = kImage;
  r.ops.createTimes[kParent] = 4000;
  r.ops.ancestors[kPID] = {{.PID = kParent, .Image = kImage}};
  r.start();
  detail::Core& core = *(*r.peer).operator->();
  const detail::holder rename = core.newOwner(detail::holdKind::decision);
  {
    std::lock_guard l(r.ops.mu);
    r.ops.frozenNow.insert(kParent);
  }
  core.bookHeld(rename, {{.PID = kParent, .CreateTime = 4000}}, {}, detail::kFromNone, core.bookingMark());
  auto held = r.e->GateOpen(kPID, kDecoy);
  ASSERT_TRUE(held);
  held->record();  // the widening
  EXPECT_TRUE(core.release(rename, {kParent}).empty()) << "the rename's let-go freed the parent";
  EXPECT_TRUE(FrozenNow(r.ops, kParent));
  r.decide(held->access);
  std::lock_guard l(r.ops.mu);
  EXPECT_TRUE(detail::among(r.ops.state.Frozen, kParent, 4000)) << "the alert doesn't record the parent";
  EXPECT_TRUE(detail::among(r.ops.state.Frozen, kPID, 5000));
}

// A decision busy with the process (a tree walk that takes its time, a
// resume that hangs) never keeps the gate waiting: the opener is held at
// once, and the gate's hold, made while the let-go is under way, is never
// undone by it.
TEST(Holds, TheGateNeverWaitsForADecisionsSlowWork) {
  for (const std::string_view slow : {"SuspendTree", "Resume"}) {
    SCOPED_TRACE(slow);
    Rig r;
    r.cfg.InstantFreeze = true;
    r.ops.tellsHeld = true;
    r.fin = V(config::kWarn);
    // Another decoy than the one judged: the judgement spares that one.
    const std::string other = "/Users/ann/.ssh/id_rsa";
    r.st.Baits["ssh"] = bait("ssh", "SSH key", "ok", {{other, true}});
    r.start();
    std::future<std::optional<GateHold>> held;
    bool answered = false;
    r.ops.before = [&](std::string_view m) {
      if (m != slow || held.valid()) return;
      held = std::async(std::launch::async, [&] { return r.e->GateOpen(kPID, other); });
      answered = held.wait_for(10s) == std::future_status::ready;
    };
    r.decide();
    r.ops.before = nullptr;
    ASSERT_TRUE(held.valid());
    EXPECT_TRUE(answered) << "the gate waited for the decision";
    EXPECT_TRUE(held.get()) << "the opener went unheld";
    EXPECT_TRUE(FrozenNow(r.ops, kPID)) << "the decision's let-go undid the gate's hold";
    EXPECT_TRUE(r.peer->Book()->gates.contains({kPID, 5000}));
    auto holds = (*r.peer)->holds.lock();
    const auto it = holds->find({kPID, 5000});
    ASSERT_NE(it, holds->end());
    EXPECT_EQ(it->second.who.kind, detail::holdKind::gate) << "the gate's, to be let go by its open's decision";
  }
}

// A read that joins an alert holding its program hands what it holds to
// that alert: a member another decision holds is the alert's from then on,
// so that decision's mild verdict never lets it run while the alert says
// it is frozen.
TEST(Holds, TheHandOverTakesWhatItRecordsFrozen) {
  constexpr uint32_t kMember = kPID + 1;
  Rig r;
  r.ops.tellsHeld = true;
  r.ops.createTimes[kMember] = 6000;
  r.start();
  detail::Core& core = *(*r.peer).operator->();
  const detect::Access a = r.read();
  detail::Decision d(a);
  d.owner = core.newOwner(detail::holdKind::decision);
  const detail::holder other = core.newOwner(detail::holdKind::decision);
  const config::FrozenProcess opener{.PID = kPID, .CreateTime = 5000}, member{.PID = kMember, .CreateTime = 6000};
  core.bookHeld(d.owner, {opener}, {}, detail::kFromNone, core.bookingMark());
  core.bookHeld(other, {member}, {}, detail::kFromNone, core.bookingMark());
  d.frozen = {kPID, kMember};
  d.frozenTimes = {{kPID, 5000}, {kMember, 6000}};
  core.handOver(d, "20260301-120000-abcd");
  EXPECT_TRUE(core.release(other, {kMember}).empty()) << "the other decision let the alert's member go";
  EXPECT_TRUE(core.owns(detail::kAlertHold, kMember, 6000));
  std::lock_guard l(r.ops.mu);
  EXPECT_EQ(r.ops.state.Frozen.size(), 2u);
}

// A start time that can't be read (no descriptor left, say) is no end: a
// read that fails once is tried again; one that keeps failing leaves the
// entry, and the owner's let-go is done once it can be read.
TEST(Holds, AStartTimeThatCantBeReadIsNoEnd) {
  struct Case {
    const char* name;
    int fails;       // CreateTime failures for the process from the step on
    bool atRelease;  // from its let-go, else from its booking
  };
  const Case cases[] = {
      {"once, at the booking", 1, false},
      {"once, at the let-go", 1, true},
      {"for a while, at the let-go", 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.cfg.InstantFreeze = true;
    r.ops.tellsHeld = true;
    r.fin = V(config::kWarn);
    r.start();
    auto held = r.e->GateOpen(kPID, kDecoy);
    ASSERT_TRUE(held);
    if (!c.atRelease) {
      auto h = (*r.peer)->holds.lock();
      h->clear();  // booked again by the decision's own freeze below
    }
    auto failFromHere = [&] {
      std::lock_guard l(r.ops.mu);
      r.ops.createTimeFails[kPID] = c.fails;
    };
    // From the preliminary verdict on (a mild one lets go at once), the
    // let-go comes next; else from the freeze.
    (*r.peer)->judge.prelim = [&](const classify::Classifier&, const std::string&, uint32_t, const classify::Bait&) {
      if (c.atRelease) failFromHere();
      return r.fin;
    };
    r.ops.before = [&](std::string_view m) {
      if (!c.atRelease && m == "SuspendTree") failFromHere();
    };
    if (c.atRelease) {
      r.decide(held->access);
    } else {
      (void)r.e->GateOpen(kPID, kDecoy);
      r.decide();
    }
    r.ops.before = nullptr;
    if (c.fails > 1) {
      EXPECT_TRUE(FrozenNow(r.ops, kPID)) << "let go though it couldn't tell it was the process";
      {
        auto h = (*r.peer)->holds.lock();
        const auto it = h->find({kPID, 5000});
        ASSERT_NE(it, h->end()) << "the entry was dropped";
        EXPECT_TRUE(it->second.leaving);
      }
      {
        std::lock_guard l(r.ops.mu);
        r.ops.createTimeFails.clear();
      }
      (*r.peer)->pruneHolds();
    }
    EXPECT_FALSE(FrozenNow(r.ops, kPID)) << "never let go by its owner";
    EXPECT_FALSE((*r.peer)->holds.lock()->contains({kPID, 5000}));
  }
}

// A process a test starts and the lines it prints (the pids it names).
struct Started {
  testutil::Child child;
  std::vector<uint32_t> said;  // the pids it printed, in order
};
Started Start(const std::vector<std::string>& argv, int lines) {
  Started s{testutil::Child::Spawn(argv), {}};
  for (int i = 0; i < lines; ++i) s.said.push_back(static_cast<uint32_t>(std::atoi(s.child.ReadLine().c_str())));
  return s;
}

TEST(Gate, EveryReaderIsHeldAtItsOpenWhateverItsCommandLineOrParentsSay) {
  // A coding agent is told apart by its verdict only: each of these can be
  // made by any program of the person's account, and each is held.
  testutil::TempDir dir;
  const std::string pkg = dir / "lib/node_modules/@anthropic-ai/claude-code";
  std::filesystem::create_directories(pkg);
  std::filesystem::create_directories(dir / "bin");
  const std::string entry = pkg + "/cli.js", node = dir / "bin/node";
  std::filesystem::copy_file("/bin/sleep", entry);  // a program lying where the agent's entry lies
  std::filesystem::copy_file("/bin/sh", node);      // a "node" that is nothing of the kind
  const std::string echoChild = "sleep 60 & echo $!; wait";
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    bool child;       // the reader is the child it prints, else itself
    bool staleTeam = false;
  };
  const Case cases[] = {
      {"its own command line names the entry", {"/bin/sh", "-c", "echo $$; sleep 60; :", entry}, false},
      {"its program lies under node_modules", {entry, "60"}, false},
      {"a child of sh -c '... cli.js ...'", {"/bin/sh", "-c", echoChild + "; : " + entry}, true},
      {"a child of a fake node running the entry", {node, "-c", echoChild, entry}, true},
      {"the agent's team and identifier, signature not valid", {"/bin/sh", "-c", "echo $$; sleep 60; :"}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Started p = c.argv[0] == entry ? Started{testutil::Child::Spawn(c.argv), {}} : Start(c.argv, 1);
    const uint32_t reader = c.argv[0] == entry ? p.child.UPid() : p.said.at(0);
    ASSERT_GT(reader, 1u);
    if (c.staleTeam)
      procinfo::Remember(procinfo::RecentProcess{
          .PID = reader, .Image = "/bin/sh", .TeamID = "Q6L2SF6YDW", .SignID = "com.anthropic.claude-code",
          .CSFlags = 0x0001 /* signed, not valid */});
    Rig r;
    r.cfg.InstantFreeze = true;
    r.ops.images[reader] = kImage;
    r.ops.createTimes[reader] = 5000;
    r.start();
    const auto held = r.e->GateOpen(reader, kDecoy);
    EXPECT_TRUE(held);
    if (!held) continue;
    EXPECT_EQ(held->access.PID, reader);
    EXPECT_EQ(Count(r.ops.trail, "HoldAtOpen"), 1u);
  }
}

TEST(Gate, ARealAgentIsHeldAtItsOpenAndLetGoByItsVerdict) {
  Rig r;
  r.cfg.InstantFreeze = true;
  r.fin = V(config::kInfo);
  r.fin.NoStop = true;
  r.start();
  auto held = r.e->GateOpen(kPID, kDecoy);
  ASSERT_TRUE(held);
  held->record();
  EXPECT_TRUE(r.e->GateRead(kPID, kDecoy).deny);  // until its verdict
  r.decide(held->access);
  EXPECT_EQ(r.ops.resumed, (std::vector<std::vector<uint32_t>>{{kPID}}));
  EXPECT_TRUE(r.ops.state.Frozen.empty());
  EXPECT_TRUE(r.ops.state.Pending.empty());
  EXPECT_FALSE(r.alert().Did(config::kFreeze));
  // Its next opens and the reads it makes the moment it runs, judged
  // already, are not held again.
  EXPECT_FALSE(r.e->GateOpen(kPID, kDecoy));
  const GateReadAnswer read = r.e->GateRead(kPID, kDecoy);
  EXPECT_FALSE(read.deny);
  EXPECT_FALSE(read.hold);
  EXPECT_EQ(Count(r.ops.trail, "HoldAtOpen"), 1u);
}

TEST(Gate, WhatTheOpenerStartedBeforeItsOpenIsHeldBeforeItsRecordIsWritten) {
  if (geteuid() != 0) GTEST_SKIP() << "freezes real processes";
  // A shell that starts a reader and, beside it in its process group, an
  // uploader; the reader has forked a helper of its own first.
  Started p = Start({"/bin/sh", "-c",
                     "/bin/sh -c 'sleep 60 & echo h $!; echo r $$; wait' & sleep 60 & echo u $!; wait"},
                    0);
  std::map<char, uint32_t> said;
  for (int i = 0; i < 3; ++i) {
    const std::string line = p.child.ReadLine();
    if (line.size() > 2) said[line[0]] = static_cast<uint32_t>(std::atoi(line.c_str() + 2));
  }
  const uint32_t helper = said['h'], reader = said['r'], uploader = said['u'];
  const uint32_t shell = p.child.UPid();
  for (uint32_t pid : {helper, reader, uploader}) ASSERT_GT(pid, 1u);
  struct Thaw {
    std::vector<uint32_t> pids;
    ~Thaw() {
      for (uint32_t pid : pids) (void)procinfo::Resume(pid, 0);
    }
  } thaw{{helper, reader, uploader, shell}};

  Rig r;
  r.cfg.InstantFreeze = true;
  r.ops.real = true;
  r.ops.images[reader] = kImage;
  r.start();
  auto held = r.e->GateOpen(reader, kDecoy);
  ASSERT_TRUE(held);
  // At the open, the reader alone: nothing slow before the answer.
  EXPECT_TRUE(platform::InFreezer(reader));
  EXPECT_FALSE(platform::InFreezer(helper));
  held->record();
  for (uint32_t pid : {reader, helper, uploader}) EXPECT_TRUE(platform::InFreezer(pid)) << pid;
  EXPECT_FALSE(platform::InFreezer(shell)) << "the shell that started it is not its doing";
  std::set<uint32_t> pending;
  for (const auto& f : r.ops.state.Pending) pending.insert(f.PID);
  EXPECT_EQ(pending, (std::set<uint32_t>{reader, helper, uploader}));

  // The decision takes all three over and keeps them frozen.
  r.decide(held->access);
  std::set<uint32_t> frozen;
  for (const auto& f : r.ops.state.Frozen) frozen.insert(f.PID);
  EXPECT_EQ(frozen, (std::set<uint32_t>{reader, helper, uploader}));
  EXPECT_TRUE(r.ops.state.Pending.empty());
}

TEST(Contain, AScriptIsCutOffNotItsInterpreter) {
  Rig r;
  const std::string python = "/usr/bin/python3.11";
  ASSERT_TRUE(classify::ScriptHost(python));
  r.ops.images[kPID] = python;
  const std::string cmd = "/usr/bin/python3 /Users/ann/Downloads/sync.py";
  // The same command line runs in the caught login (201), in another
  // session of the same account (203), in another account (204) and in an
  // account whose login can't be read (205).
  r.ops.commandLines = {{kPID, cmd}, {201, cmd}, {202, "/usr/bin/python3 -m http.server"}, {203, cmd},
                        {204, cmd},  {205, cmd}};
  r.ops.logins = {{kPID, "1000/3"}, {201, "1000/3"}, {202, "1000/3"}, {203, "1000/4"}, {204, "1001/3"}};
  r.ops.images[201] = python;
  r.ops.running[python] = {kPID, 201, 202, 203, 204, 205};
  detect::Access a = r.read();
  a.Image = python;
  r.decide(a);
  ASSERT_EQ(r.ops.cutOff.size(), 1u);
  EXPECT_EQ(r.ops.cutOff[0], (std::vector<uint32_t>{kPID, 201}));  // the caught run and the same script's
  EXPECT_TRUE(r.ops.blockedPaths.empty());
  EXPECT_TRUE(r.ops.state.Blocked.empty());
  std::string detail;
  for (const auto& act : r.alert().Actions)
    if (act.Action == config::kBlockProgram && act.OK) detail = act.Detail;
  EXPECT_NE(detail.find("sync.py"), std::string::npos) << detail;
  EXPECT_NE(detail.find("2 process(es) of it cut off from the network: python3.11 (pid " + std::to_string(kPID) +
                        "), python3.11 (pid 201); "),
            std::string::npos)
      << detail;
  EXPECT_NE(detail.find("is not blocked"), std::string::npos) << detail;

  // With no login to compare, only the caught run is cut off.
  r.end();
  Rig u;
  u.ops.images[kPID] = python;
  u.ops.commandLines = r.ops.commandLines;
  u.ops.running[python] = {kPID, 201};
  u.decide(a);
  ASSERT_EQ(u.ops.cutOff.size(), 1u);
  EXPECT_EQ(u.ops.cutOff[0], (std::vector<uint32_t>{kPID}));
}

// ---- The state and kill mends ------------------------------------------------------

TEST(Contain, StateWriteIsTriedTwice) {
  for (int failures : {1, 2}) {
    SCOPED_TRACE(failures);
    Rig r;
    r.start();
    // Fails at containment's one state change, after the early freeze.
    (*r.peer)->onFinal = [&](const detail::Decision&) {
      std::lock_guard g(r.ops.mu);
      r.ops.failUpdates = failures;
    };
    r.decide();
    const alerts::Alert& a = r.alert();
    const std::string line = "alert " + a.ID + ": couldn't record it in QVL's state: the state file is locked";
    if (failures == 1) {
      EXPECT_FALSE(r.logged(line));
      EXPECT_EQ(Results(a)[0].detail, "1 process(es) frozen");
      EXPECT_EQ(r.ops.state.Frozen.size(), 1u);
      EXPECT_TRUE(r.ops.state.Pending.empty());
    } else {
      EXPECT_TRUE(r.logged(line));
      EXPECT_EQ(Results(a)[0], (R{"freeze", true, "1 process(es) frozen; not recorded in QVL's state"}));
      EXPECT_TRUE(r.ops.state.Frozen.empty());
      ASSERT_EQ(r.ops.state.Pending.size(), 1u) << "the next start lets it go";
      EXPECT_EQ(r.ops.state.Pending[0].PID, kPID);
    }
    EXPECT_TRUE(r.ops.resumed.empty()) << "held either way";
    EXPECT_EQ(r.ops.holds.size(), 1u);
  }
}

TEST(Contain, KillAfterTheAutopsy) {
  struct Case {
    const char* name;
    bool killFails;
    bool autopsyThrows;
  };
  for (const Case& c : {Case{"ended", false, false}, Case{"the kill fails", true, false},
                        Case{"the autopsy throws", false, true}}) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.cfg.Responses = {{config::kCritical, {"freeze", "kill"}}};
    r.ops.createTimes[101] = 1010;
    r.ops.suspend = [](uint32_t pid) { return TreeFreeze{{pid, 101}, Ok()}; };
    std::vector<std::string> frozenAtAutopsy;
    r.ops.autopsyRun = [&](const autopsy::Case& ac) -> std::optional<alerts::Autopsy> {
      std::lock_guard g(r.ops.mu);
      for (const auto& f : r.ops.state.Frozen) frozenAtAutopsy.push_back(std::to_string(f.PID));
      EXPECT_EQ(ac.Frozen, (std::vector<uint32_t>{kPID, 101}));
      EXPECT_FALSE(ac.Test);
      if (c.autopsyThrows) throw std::runtime_error("boom");
      return alerts::Autopsy{.Answer = "read"};
    };
    r.ops.killTree = [&](uint32_t pid) -> Status {
      if (c.killFails) return Fail(Error::New("operation not permitted"));
      std::lock_guard g(r.ops.mu);
      r.ops.createTimes.erase(pid);  // 101 outlives its parent
      return Ok();
    };
    r.decide();
    const std::string id = r.alert().ID;
    EXPECT_EQ(frozenAtAutopsy, (std::vector<std::string>{"100", "101"})) << "frozen and recorded until then";
    EXPECT_LT(First(r.ops.trail, "Autopsy"), First(r.ops.trail, "KillTree"));
    EXPECT_EQ(r.ops.killed, std::vector<uint32_t>{kPID});
    std::vector<uint32_t> left;
    for (const auto& f : r.ops.state.Frozen) left.push_back(f.PID);
    if (c.killFails) {
      EXPECT_TRUE(r.logged("alert " + id + ": ending pid 100 after the autopsy: operation not permitted"));
      EXPECT_EQ(Results(r.ops.saved.back())[1],
                (R{"kill", false, "once the evidence was saved operation not permitted"}));
      EXPECT_EQ(left, (std::vector<uint32_t>{kPID, 101}));
    } else {
      EXPECT_EQ(left, std::vector<uint32_t>{101}) << "only what ended leaves the list";
    }
    if (c.autopsyThrows) {
      EXPECT_TRUE(r.logged("PANIC in the autopsy of " + id + ": boom"));
      EXPECT_TRUE(r.ops.autopsyNotices.empty());
    } else {
      ASSERT_EQ(r.ops.autopsyNotices.size(), 1u);
      ASSERT_TRUE(r.ops.autopsyNotices[0].Autopsy);
      EXPECT_EQ(r.ops.autopsyNotices[0].Autopsy->Answer, "read");
    }
  }
}

// ---- Telling --------------------------------------------------------------------------

TEST(Contain, NotedQuietly) {
  Rig r;
  r.fin = V(config::kInfo);
  r.decide();
  const alerts::Alert& a = r.alert();
  EXPECT_EQ(a.Status, "noted");
  EXPECT_TRUE(r.logged("alert " + a.ID + ": " + kImage +
                       " read passwords, which looks legitimate: noted quietly, no popup, no phone alert"));
  EXPECT_TRUE(r.ops.desktop.empty());
  EXPECT_TRUE(r.ops.phone.empty());
  EXPECT_EQ(r.touches, (std::vector<std::pair<Time, bool>>{{r.read().Time, true}}));
  EXPECT_TRUE(r.peer->State()->incidents.at({kPID, 5000}).quiet);
  EXPECT_TRUE(Has(r.ops.trail, "Examine")) << "the after-alert look still runs";
  EXPECT_TRUE(std::ranges::none_of(r.ops.logs, [](const std::string& l) { return l.find("actions=") != l.npos; }));
}

TEST(Contain, RepeatsWithinTwelveHours) {
  struct Case {
    const char* name;
    classify::Verdict v;
    std::string line;  // after the alert ID; "" when told again
    bool retired;
  };
  classify::Verdict owner = V(config::kInfo);
  owner.DecoyOwner = true;
  const Case cases[] = {
      {"a warn with no responses", V(config::kWarn), ": repeat of " + kImage + " reading passwords, not notified again",
       false},
      {"its own decoy", owner, ": repeat of " + kImage + " reading its own decoy passwords, not notified again", true},
      {"a critical alert", V(config::kCritical), "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.cfg.Responses = {};
    r.fin = c.v;
    r.start();
    // The first is told; the second, 1 s later, is a repeat; the third, 12 h
    // after the first, is told again.
    for (int i = 0; i < 3; ++i) {
      r.peer->State()->incidents.clear();
      r.now = r.now.Add(i == 2 ? 12h : 1s);
      r.ops.logs.clear();
      const size_t before = r.ops.desktop.size();
      r.e->HandleAccess(r.read());
      const std::string id = r.ops.saved.back().ID;
      const bool repeat = i == 1 && !c.line.empty();
      if (!c.line.empty()) {
        EXPECT_EQ(r.logged("alert " + id + c.line), repeat) << i;
      }
      EXPECT_EQ(r.ops.desktop.size() - before, repeat ? 0u : 1u) << i;
    }
    if (c.retired) {
      ASSERT_EQ(r.ops.retired.size(), 3u) << "retired again each time";
      EXPECT_EQ(r.ops.saved.back().Kind, "decoy-retired");
      EXPECT_EQ(r.ops.retired[0], (std::pair<std::string, std::string>{"passwords", "scripted"}));
    }
    r.settle();
  }
}

TEST(Contain, PhoneMinimumAndSummaryLine) {
  struct Case {
    std::string min, tier;
    bool phone;
  };
  for (const Case& c : {Case{"", config::kWarn, true}, Case{"critical", config::kWarn, false},
                        Case{"critical", config::kCritical, true}, Case{"warn", config::kInfo, false}}) {
    SCOPED_TRACE(c.min + " " + c.tier);
    Rig r;
    r.cfg.PhoneMinTier = c.min;
    r.cfg.Responses = {{c.tier, {"isolate"}}};  // so that info is told, not noted
    r.fin = V(c.tier);
    r.decide();
    EXPECT_EQ(r.ops.desktop.size(), 1u);
    EXPECT_EQ(r.ops.phone.size(), c.phone ? 1u : 0u);
    const alerts::Alert& a = r.alert();
    EXPECT_TRUE(r.logged(fmt::format("alert {}: {} [{}] actions=1 latency=0ms (delivery 2000ms)", a.ID, a.Title,
                                     c.tier)));
  }
}

TEST(Contain, ASaveThatFailsStillTells) {
  Rig r;
  r.ops.saveError = Error::New("disk full");
  r.decide();
  EXPECT_TRUE(r.logged("save alert: disk full"));
  EXPECT_EQ(r.ops.desktop.size(), 1u);
  EXPECT_EQ(r.ops.holds.size(), 1u);
  EXPECT_EQ(r.touches.size(), 1u);
  EXPECT_TRUE(r.peer->State()->incidents.contains({kPID, 5000}));
}

TEST(Contain, TheTestReader) {
  Rig r;
  r.cfg.PhoneMinTier = "critical";
  r.fin = V(config::kInfo);
  r.ops.pendingTest = TestRequest{.PID = kPID, .CreateTime = 5000, .Nonce = "100", .Since = r.now.Add(-1s)};
  r.ops.killTree = [&](uint32_t pid) {
    std::lock_guard g(r.ops.mu);
    r.ops.createTimes.erase(pid);
    return Ok();
  };
  r.start();
  r.e->HandleAccess(r.read());
  // All of it on the deciding task.
  EXPECT_EQ(r.ops.cases.size(), 1u);
  EXPECT_TRUE(r.ops.cases[0].Test);
  EXPECT_TRUE(r.ops.cases[0].Own.empty());
  const alerts::Alert& a = r.alert();
  EXPECT_EQ(a.Kind, "test");
  EXPECT_TRUE(a.Test);
  EXPECT_EQ(Results(a), (std::vector<R>{{"freeze", true, "1 process(es) frozen"}}));
  EXPECT_EQ(a.Title, "Test detection: stealer read a bait");
  EXPECT_EQ(r.ops.phone.size(), 1u) << "whatever the minimum";
  EXPECT_TRUE(Has(r.ops.trail, "ClearTest"));
  EXPECT_EQ(r.ops.killed, std::vector<uint32_t>{kPID});
  EXPECT_LT(First(r.ops.trail, "Autopsy"), First(r.ops.trail, "KillTree"));
  EXPECT_TRUE(r.ops.state.Frozen.empty());
  EXPECT_TRUE(r.touches.empty());
  EXPECT_TRUE(r.ops.holds.empty());
  EXPECT_TRUE(r.ops.autopsyNotices.empty());
  r.settle();
  EXPECT_FALSE(Has(r.ops.trail, "Examine")) << "no after-alert look";
}

TEST(Contain, LearningLatencyAndDelivery) {
  Rig r;
  ASSERT_TRUE(r.cfg.ApplyPreset("strict"));
  r.cfg.LearningUntil = r.now.Add(1h);
  r.fin = V(config::kWarn);
  detect::Access a = r.read();
  a.Time = r.now.Add(3s);  // a clock ahead of ours
  r.decide(a);
  EXPECT_TRUE(r.alert().Learning);
  EXPECT_TRUE(r.alert().Actions.empty());
  EXPECT_EQ(r.alert().DeliveryMS, -3000);
  EXPECT_EQ(r.alert().LatencyMS, 0);

  // A warn freeze dropped at the final verdict is let go; its latency stays.
  r.end();
  Rig s;
  ASSERT_TRUE(s.cfg.ApplyPreset("strict"));
  s.start();
  s.fin = V(config::kWarn);
  (*s.peer)->judge.final = [](const classify::Classifier&, const std::string&, uint32_t, const classify::Bait&,
                              const provenance::Result&) { return V(config::kInfo); };
  s.ops.suspend = [&](uint32_t pid) {
    s.now = s.now.Add(40ms);
    return TreeFreeze{{pid}, Ok()};
  };
  s.decide();
  EXPECT_TRUE(s.alert().Actions.empty());
  EXPECT_EQ(s.alert().LatencyMS, 2040);
  EXPECT_EQ(s.ops.resumed, (std::vector<std::vector<uint32_t>>{{kPID}}));
}

TEST(Contain, AttackerNamedProgramGivesCleanLines) {
  Rig r;
  const std::string image = "/Users/ann/Downloads/evil\nalert 1: fake\x1b[2J" + std::string(10000, 'x');
  r.ops.images[kPID] = image;
  r.cfg.Responses = {{config::kCritical, {"isolate"}}};
  r.decide();
  const alerts::Alert& a = r.alert();
  EXPECT_LT(a.Title.size(), 400u);
  EXPECT_NE(a.Title.find("evil‹U+000A›alert 1: fake‹U+001B›[2J"), std::string::npos) << a.Title;
  EXPECT_NE(a.Title.find("…"), std::string::npos);
  for (const std::string& line : r.ops.logs) {
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    EXPECT_LT(line.size(), 1000u);
  }
}

TEST(Contain, Shown) {
  EXPECT_EQ(detail::shown("plain"), "plain");
  EXPECT_EQ(detail::shown("a\tb"), "a‹U+0009›b");
  // Cut on a character boundary: 255 bytes of 'x' then a 2-byte letter.
  const std::string cut = detail::shown(std::string(255, 'x') + "é" + "tail");
  EXPECT_EQ(cut, std::string(255, 'x') + "…");
  EXPECT_EQ(detail::shown(std::string(256, 'y')), std::string(256, 'y'));
}

TEST(Contain, WantsAutopsy) {
  alerts::Alert a;
  a.Process = alerts::Process{};
  a.Kind = "read";
  a.Tier = config::kWarn;
  classify::Verdict v = V(config::kWarn);
  EXPECT_FALSE(detail::wantsAutopsy(a, {}, v));
  EXPECT_TRUE(detail::wantsAutopsy(a, {1}, v));
  a.Tier = config::kCritical;
  EXPECT_TRUE(detail::wantsAutopsy(a, {}, v));
  for (const char* kind : {"decoy-retired", "swap", "inject"}) {
    a.Kind = kind;
    EXPECT_FALSE(detail::wantsAutopsy(a, {1}, v)) << kind;
  }
  a.Kind = "read";
  v.KeepRunning = true;
  EXPECT_FALSE(detail::wantsAutopsy(a, {1}, v));
  v.KeepRunning = false;
  a.Process.reset();
  EXPECT_FALSE(detail::wantsAutopsy(a, {1}, v));
}

}  // namespace
}  // namespace qvl::engine

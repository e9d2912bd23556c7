// The decision from an access to the final verdict, driven through
// HandleAccess with the recording fake Ops and, mostly, a scripted classifier.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "base/hooks.h"
#include "engine/engine.h"
#include "engine/fakeops_test.h"
#include "engine/internal.h"
#include "engine/peer_test.h"

namespace qvl::engine {
namespace {

using namespace std::chrono_literals;
using testing::FakeOps;


// Fixture that runs HandleAccess on one engine over a fake system with one decoy and one program,
// kPID, started at 5000. Tests set what the two classifier steps return (prelim, fin), make an
// access with read(), and then look at what came out: decisions in reached, callbacks in touches,
// system calls and saved state in ops. Members go away in reverse order, so ops, touches, now and
// the clock must stay declared above e, whose callbacks and tasks use them.
struct Decide : ::testing::Test {
  FakeOps ops;
  std::vector<std::pair<Time, bool>> touches;
  // The hooks first: the engine's tasks may read them until the engine is gone.
  Time now = Time::Date(2026, 3, 1, 12, 0, 0);
  // The hook reads now at the moment of each call, so a test moves time by assigning to it, even
  // in the middle of a decision.
  Override<std::function<Time()>> clock{hooks::Now, [this] { return now; }};
  Engine e{ops, 777, Callbacks{.Touched = [this](const Time& at, bool quiet) { touches.emplace_back(at, quiet); }}};
  EngineTestPeer peer{e};
  // The engine gets these through Configure. A test that edits cfg or st after SetUp has to call
  // configure() or e.Configure again.
  config::Config cfg;
  config::State st;
  // The scripted classifier.
  classify::Verdict prelim = V(config::kWarn), fin = V(config::kWarn);
  // Counts preliminary judgements. Zero after an access means it joined an incident or was dropped
  // before being judged, one means it was taken as new.
  int prelims = 0;
  // What reached containment.
  std::vector<detail::Decision> reached;
  // Filled next to reached by the default onFinal only; a test that sets its own onFinal leaves
  // this empty.
  std::vector<std::chrono::nanoseconds> latencies;

  void SetUp() override {
    // The three tiers differ in their number of actions (two, one, none), so a test picks a
    // response just by picking a tier. Info having none matters: a freeze at that tier can't come
    // from the configuration.
    cfg.Responses = {{config::kCritical, {config::kFreeze, config::kBlockProgram}},
                     {config::kWarn, {config::kFreeze}},
                     {config::kInfo, {}}};
    st.Baits["passwords"] = bait("passwords", "Passwords", "ok", {{kDecoy, true}});
    configure();
    ops.images[kPID] = kImage;
    // With kPID this start time forms the key {kPID, 5000} under which the program's incident is
    // kept.
    ops.createTimes[kPID] = 5000;
  }
  // Also puts the default seams back, so a test with its own judge or onFinal must set it after
  // calling this.
  void configure() {
    e.Configure(cfg, st);
    peer->judge.prelim = [this](const classify::Classifier&, const std::string&, uint32_t, const classify::Bait&) {
      ++prelims;
      return prelim;
    };
    // Ignores the signature result it is handed. When a final verdict differs from fin, the
    // difference was made by the engine's own rules and not by the classifier.
    peer->judge.final = [this](const classify::Classifier&, const std::string&, uint32_t, const classify::Bait&,
                               const provenance::Result&) { return fin; };
    peer->onFinal = [this](const detail::Decision& d) {
      reached.push_back(d);
      latencies.push_back(d.latency);
    };
  }

  // The access lies 2 s before the clock, which is the base of each latency: 2 s plus whatever the
  // clock moves before the decision. No start time of its own is set; tests on that fill in
  // CreateTime.
  detect::Access read(std::string path = kDecoy) {
    detect::Access a;
    a.Time = now.Add(-2s);
    a.Op = detect::Op::Read;
    a.Path = std::move(path);
    a.PID = kPID;
    a.Image = kImage;
    return a;
  }

  // An open incident of the process, as containment registers it for a read
  // that let the program run.
  std::shared_ptr<alerts::Alert> open(std::string tier, Time last, bool quiet = false) {
    auto al = std::make_shared<alerts::Alert>();
    // Tests tell this alert from one the engine raised in its place by the ID.
    al->ID = "A1";
    al->Time = last;
    al->Kind = "read";
    al->Tier = tier;
    al->Verdict.Tier = tier;
    al->Baits.push_back(alerts::BaitHit{.ID = "passwords", .Name = "Passwords", .Path = kDecoy, .Access = "read"});
    // Written straight into the engine's state, with no judging or freezing. An incident already
    // under the key is replaced, so a loop can call this for each case. The alert returned is the
    // one the incident holds, so hits that join later show up in it.
    peer.State()->incidents[{kPID, 5000}] =
        detail::incident{.alert = al, .createTime = 5000, .last = last, .quiet = quiet, .read = true};
    return al;
  }
};

// ---- Silent and quiet ends -------------------------------------------------------

TEST_F(Decide, SilentEnds) {
  // Each case changes one thing in an access that would otherwise count. A silent end leaves
  // nothing at all: no log line, no touch, no freeze and no signature check. An ignored access, by
  // contrast, leaves a line and a quiet touch.
  struct Case {
    const char* name;
    std::function<void(detect::Access&, FakeOps&)> change;
  };
  const Case cases[] = {
      {"no decoy", [](detect::Access& a, FakeOps&) { a.Path = "/Users/ann/other.txt"; }},
      {"the service itself", [](detect::Access& a, FakeOps&) { a.PID = 777; }},
      {"kind outside 1 to 9", [](detect::Access& a, FakeOps&) { a.Op = static_cast<detect::Op>(10); }},
      {"kind 0", [](detect::Access& a, FakeOps&) { a.Op = static_cast<detect::Op>(0); }},
      {"blind without its record", [](detect::Access& a, FakeOps&) { a.Op = detect::Op::Blind; }},
      {"password without its record off a decoy",
       [](detect::Access& a, FakeOps&) {
         // The path matters here: the same access without its record does count when it names a
         // decoy, as the next test shows.
         a.Op = detect::Op::Password;
         a.Path = "/usr/bin/osascript";
       }},
      {"the service's own program as root",
       [](detect::Access&, FakeOps& o) {
         // Both facts are needed. The service's program without root is not passed over but judged
         // as a disguise, see EvasionMarkAndDisguise.
         o.self.insert(kImage);
         o.elevated.insert(kPID);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake and engine for each case keep the self and elevated marks of one case out of the
    // next.
    FakeOps fresh;
    fresh.images[kPID] = kImage;
    fresh.createTimes[kPID] = 5000;
    Engine eng{fresh, 777, Callbacks{.Touched = [this](const Time& at, bool q) { touches.emplace_back(at, q); }}};
    eng.Configure(cfg, st);
    detect::Access a = read();
    c.change(a, fresh);
    // touches belongs to the fixture and is shared by all the engines of this loop.
    touches.clear();
    eng.HandleAccess(a);
    EXPECT_TRUE(fresh.logs.empty());
    EXPECT_TRUE(touches.empty());
    EXPECT_FALSE(Has(fresh.trail, "SuspendTree"));
    EXPECT_FALSE(Has(fresh.trail, "VerifyWithin"));
  }
}

TEST_F(Decide, PasswordAccessWithoutItsRecordCountsOnADecoyPath) {
  // Keeps the decoy's path and has no Password record, so the bait can only be found by the path,
  // while the word of the hit still comes from the kind of access.
  detect::Access a = read();
  a.Op = detect::Op::Password;
  e.HandleAccess(a);
  ASSERT_EQ(reached.size(), 1u);
  EXPECT_EQ(reached[0].baitID, "passwords");
  EXPECT_EQ(reached[0].hit.Access, "password");
}

TEST_F(Decide, IgnoredPreliminaryEndsQuietlyWithItsLine) {
  prelim = V(config::kInfo, {"a rule of yours", "signed by X"});
  prelim.Ignored = true;
  e.HandleAccess(read());
  // The line names word, decoy and program, then the verdict's reasons in brackets, joined by ";
  // ".
  EXPECT_EQ(ops.logs, std::vector<std::string>{"ignored read of " + kDecoy + " by " + kImage +
                                                " (a rule of yours; signed by X)"});
  ASSERT_EQ(touches.size(), 1u);
  EXPECT_TRUE(touches[0].second) << "counted as quiet";
  // Stopped first (nothing vouches for it by the cheap facts), then let go.
  ASSERT_TRUE(Has(ops.trail, "SuspendTree"));
  EXPECT_TRUE(Has(ops.trail, "Resume") && First(ops.trail, "SuspendTree") < First(ops.trail, "Resume"));
  EXPECT_TRUE(reached.empty());
}

TEST_F(Decide, ImageFallsBackToTheAccesssImage) {
  // With no image known for the process, the only name left is the one the access carries. It
  // differs from kImage so that the log line shows which of the two was used.
  ops.images.clear();
  prelim = V(config::kInfo, {"r"});
  prelim.Ignored = true;
  detect::Access a = read();
  a.Image = "/opt/from-the-event";
  e.HandleAccess(a);
  EXPECT_EQ(ops.logs, std::vector<std::string>{"ignored read of " + kDecoy + " by /opt/from-the-event (r)"});
}

TEST_F(Decide, IgnoredFinalVerdictLetsTheFrozenTreeGo) {
  // Critical here makes the early freeze happen; the ignored final verdict then has to undo it,
  // both by resuming the tree and by taking away the pending record written for it.
  prelim = V(config::kCritical);
  fin = V(config::kInfo, {"fine after all"});
  fin.Ignored = true;
  e.HandleAccess(read());
  ASSERT_TRUE(Has(ops.trail, "SuspendTree"));
  ASSERT_FALSE(ops.resumed.empty());
  EXPECT_EQ(ops.resumed[0], std::vector<uint32_t>{kPID});
  EXPECT_EQ(ops.logs.back(), "ignored read of " + kDecoy + " by " + kImage + " (fine after all)");
  EXPECT_TRUE(reached.empty());
  EXPECT_TRUE(ops.state.Pending.empty());
}

// ---- Joining an open incident -------------------------------------------------------

TEST_F(Decide, HitsJoinWithinTheWindowFromTheLastHit) {
  auto al = open(config::kCritical, now);
  // The window runs from the last hit, not from the alert. The hits come at 100 s and 200 s, and
  // the second still joins because only 100 s passed since the first.
  now = now.Add(100s);
  e.HandleAccess(read());
  EXPECT_TRUE(ops.saved.empty()) << "the same decoy with the same word adds no hit";
  EXPECT_EQ(peer.State()->incidents.at({kPID, 5000}).last, now) << "but keeps the incident open";

  // Another word on the same decoy is a new hit: it is added to the alert and saved, where the
  // repeated read above only moved the incident's last time.
  detect::Access w = read();
  w.Op = detect::Op::Write;
  now = now.Add(100s);
  e.HandleAccess(w);
  ASSERT_EQ(ops.saved.size(), 1u);
  EXPECT_EQ(ops.saved[0].Baits.size(), 2u);
  EXPECT_EQ(ops.saved[0].Baits[1].Access, "write");
  EXPECT_EQ(al->Baits.size(), 2u);
  // Two accesses joined but there is one touch.
  EXPECT_EQ(touches.size(), 1u);
  EXPECT_EQ(prelims, 0) << "a joining hit is not judged";
  EXPECT_FALSE(Has(ops.trail, "SuspendTree"));
  EXPECT_TRUE(ops.desktop.empty());

  now = now.Add(121s);
  e.HandleAccess(read());
  EXPECT_EQ(prelims, 1) << "121 s after the last hit starts anew";
  EXPECT_EQ(reached.size(), 1u);
}

TEST_F(Decide, AnotherIncarnationDoesNotJoin) {
  // The open incident belongs to the process started at 5000. 6000 is a later process under the
  // same ID, and 0 is a start time that can't be told; neither is enough to join when the event
  // brings no start time either.
  for (int64_t current : {int64_t{6000}, int64_t{0}}) {
    SCOPED_TRACE(current);
    open(config::kCritical, now);
    ops.createTimes[kPID] = current;
    prelims = 0;
    e.HandleAccess(read());
    EXPECT_EQ(prelims, 1);
  }
}

TEST_F(Decide, TheEventsOwnStartTimeSaysWhichProcessActed) {
  // A reader that exits while its first decision runs: its queued opens carry
  // its start time and join that incident, not start a second alert; an open
  // by a later process under the same ID does not.
  struct Case {
    int64_t now, event;
    bool joins;
  };
  // The event's start time wins over the current one. 5000 joins the incident of 5000 even when
  // the process now shows 0 or 6000, and 6000 stays out even when the process now shows 5000.
  for (const Case& c : {Case{0, 5000, true}, Case{6000, 5000, true}, Case{0, 6000, false}, Case{5000, 6000, false}}) {
    SCOPED_TRACE(fmt::format("process now {}, event's {}", c.now, c.event));
    peer.State()->incidents.clear();  // the alert a case before raised is its own process's
    open(config::kWarn, now);
    ops.createTimes[kPID] = c.now;
    prelims = 0;
    detect::Access a = read();
    a.CreateTime = c.event;
    e.HandleAccess(a);
    EXPECT_EQ(prelims, c.joins ? 0 : 1);
  }
}

TEST_F(Decide, RemovalsBeforeTheJoin) {
  struct Case {
    const char* name;
    std::string tier;
    bool quiet;
    detect::Op op;
    bool joins;
  };
  // What doesn't join is a hit that weighs more than the open alert: a password access on a warn
  // alert, or a write after a quiet one. Joined to it, such a hit would not be judged, since
  // joining skips the classifier.
  const Case cases[] = {
      {"password on a warn alert", config::kWarn, false, detect::Op::Password, false},
      {"password on a critical alert", config::kCritical, false, detect::Op::Password, true},
      {"write after a quiet alert", config::kInfo, true, detect::Op::Write, false},
      {"read after a quiet alert", config::kInfo, true, detect::Op::Read, true},
      {"delete after a warn alert", config::kWarn, false, detect::Op::Delete, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open(c.tier, now, c.quiet);
    detect::Access a = read();
    a.Op = c.op;
    if (c.op == detect::Op::Password)
      a.Password = std::make_shared<detect::Password>(detect::Password{.What = "check", .Did = "ran dscl"});
    prelims = 0;
    e.HandleAccess(a);
    EXPECT_EQ(prelims, c.joins ? 0 : 1);
    // A hit that doesn't join raises an alert of its own in its place.
    EXPECT_EQ(peer.State()->incidents.at({kPID, 5000}).alert->ID == "A1", c.joins);
    // Leaves no incident for the next case, whichever alert this one ended with.
    peer.State()->incidents.clear();
  }
}

// ---- The early freeze ----------------------------------------------------------------

TEST_F(Decide, EarlyFreezeComesBeforeTheSignatureCheck) {
  prelim = V(config::kWarn);
  size_t pendingDuringCheck = 0;
  // Runs in the middle of the signature check, so it sees the pending records as they stand
  // between the freeze and the final verdict. It takes the fake's lock because the engine's tasks
  // use the same state.
  ops.verify = [&](const std::string&) {
    std::lock_guard g(ops.mu);
    pendingDuringCheck = ops.state.Pending.size();
    return provenance::Result{};
  };
  ops.createTimes[101] = 5100;
  // The tree has two members, and stopping it costs 40 ms on the clock. The expected latency
  // follows: 2 s from read() plus 40 ms is 2040 ms.
  ops.suspend = [&](uint32_t pid) {
    now = now.Add(40ms);
    return TreeFreeze{{pid, 101}, Ok()};
  };
  e.HandleAccess(read());
  // Under the fake's lock: the look after the alert may still be adding to the trail.
  const std::vector<std::string> trail = ops.Copy(ops.trail);
  const long freeze = First(trail, "SuspendTree"), check = First(trail, "VerifyWithin");
  // Without this, a freeze that never happened could pass the comparison of the two positions.
  ASSERT_GE(freeze, 0);
  EXPECT_LT(freeze, check);
  EXPECT_FALSE(Has(trail, "Verify")) << "every check on the road is bounded";
  for (auto limit : ops.Copy(ops.limits)) EXPECT_EQ(limit, 30s);
  EXPECT_EQ(pendingDuringCheck, 2u) << "recorded right after the freeze";
  ASSERT_EQ(reached.size(), 1u);
  EXPECT_EQ(reached[0].frozen, (std::vector<uint32_t>{kPID, 101}));
  EXPECT_EQ(latencies[0], 2040ms) << "from the access's own time";
  // Containment recorded both as frozen: the pending records go, nothing is
  // let go.
  const config::State state = ops.Copy(ops.state);
  EXPECT_TRUE(state.Pending.empty());
  EXPECT_EQ(state.Frozen.size(), 2u);
  EXPECT_TRUE(ops.Copy(ops.resumed).empty());
}

TEST_F(Decide, WhatContainmentRecordsStaysFrozen) {
  prelim = V(config::kWarn);
  // Records the process with the same ID and start time that the decision holds. That match makes
  // the end of the decision leave it stopped and drop only the pending record.
  peer->onFinal = [&](const detail::Decision&) {
    std::lock_guard g(ops.mu);
    ops.state.Frozen.push_back(config::FrozenProcess{.PID = kPID, .CreateTime = 5000});
  };
  e.HandleAccess(read());
  EXPECT_TRUE(ops.resumed.empty());
  EXPECT_TRUE(ops.state.Pending.empty());
}

TEST_F(Decide, FreezeErrorStillUsesItsIDs) {
  prelim = V(config::kCritical);
  // An error together with IDs means part of the tree may be stopped. The IDs have to be kept, or
  // nobody would know what to let go later.
  ops.suspend = [](uint32_t pid) { return TreeFreeze{{pid}, Fail(Error::New("operation not permitted"))}; };
  e.HandleAccess(read());
  ASSERT_EQ(reached.size(), 1u);
  EXPECT_EQ(reached[0].frozen, std::vector<uint32_t>{kPID});
}

TEST_F(Decide, NoEarlyFreeze) {
  struct Case {
    const char* name;
    std::function<void(Decide&, detect::Access&)> change;
  };
  // The starting point is a warn read, which is frozen early; each case takes away one condition
  // for that. The lambdas capture nothing and get the fixture as an argument, so they can change
  // prelim and ops.
  const Case cases[] = {
      {"no stop", [](Decide& t, detect::Access&) { t.prelim.NoStop = true; }},
      {"a warn delete",
       [](Decide&, detect::Access& a) { a.Op = detect::Op::Delete; }},
      {"an untouchable process", [](Decide& t, detect::Access& a) {
         a.PID = 4;
         t.ops.images[4] = kImage;
       }},
      {"no responses for the tier", [](Decide& t, detect::Access&) { t.prelim = V(config::kInfo); }},
      {"a stale test request", [](Decide& t, detect::Access&) {
         // Info has no actions of its own, so in the three test request cases only an accepted
         // request could cause a freeze. This one is 121 s old; at 119 s it is still accepted, as
         // TheTestReaderGetsExactlyFreeze shows.
         t.prelim = V(config::kInfo);
         t.ops.pendingTest = TestRequest{.PID = kPID, .CreateTime = 5000, .Nonce = "100",
                                         .Since = t.now.Add(-121s)};
       }},
      {"a test request of another start time", [](Decide& t, detect::Access&) {
         t.prelim = V(config::kInfo);
         t.ops.pendingTest = TestRequest{.PID = kPID, .CreateTime = 4000, .Nonce = "100", .Since = t.now};
       }},
      {"a test request of another nonce", [](Decide& t, detect::Access&) {
         t.prelim = V(config::kInfo);
         t.ops.pendingTest = TestRequest{.PID = kPID, .CreateTime = 5000, .Nonce = "x", .Since = t.now};
       }},
  };
  bool frozenEarly = false;
  // What the decision holds frozen when it reaches its final verdict (a
  // program stopped first is let go again when its tier doesn't freeze).
  peer->onFinal = [&](const detail::Decision& d) {
    reached.push_back(d);
    frozenEarly = !d.frozen.empty();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Everything is reset before change runs, since the cases edit the fixture itself and the last
    // one's edits would carry over.
    prelim = V(config::kWarn);
    ops.Clear(ops.trail);  // the last case's look after its alert may still be adding to it
    ops.pendingTest.reset();
    reached.clear();
    // An incident left by the last case would let this access join it, and the decision would
    // never reach onFinal.
    peer.State()->incidents.clear();
    detect::Access a = read();
    c.change(*this, a);
    e.HandleAccess(a);
    EXPECT_FALSE(frozenEarly);
    ASSERT_EQ(reached.size(), 1u);
    EXPECT_FALSE(reached[0].test);
  }
}

TEST_F(Decide, TheTestReaderGetsExactlyFreeze) {
  prelim = V(config::kInfo);
  ops.pendingTest = TestRequest{.PID = kPID, .CreateTime = 5000, .Nonce = "100", .Since = now.Add(-119s)};
  e.HandleAccess(read());
  EXPECT_TRUE(Has(ops.trail, "SuspendTree"));
  ASSERT_EQ(reached.size(), 1u);
  EXPECT_TRUE(reached[0].test);
  // Asked for critical, which is set to freeze and block, the test still gets the freeze alone:
  // the configured responses don't apply to it.
  EXPECT_EQ(peer->actionsFor(reached[0], config::kCritical), std::vector<config::Action>{config::kFreeze});
  EXPECT_TRUE(ops.state.Pending.empty()) << "no pending records for a test";
  // The state may be updated later on, but not ahead of the check, which is where an ordinary
  // early freeze writes its pending records.
  EXPECT_FALSE(Has(ops.trail, "UpdateState") && First(ops.trail, "UpdateState") < First(ops.trail, "VerifyWithin"));
}

// The request as the test command writes it names its reader by ID, nonce
// and time, without a start time: that reader is the test.
TEST_F(Decide, ATestRequestWithoutAStartTimeNamesItsReader) {
  prelim = V(config::kInfo);
  TestRequest req;
  // The request is 30 s old by the test's clock. Its start time stays 0, which fits the reader
  // whatever its own is, while a wrong one such as 4000 is refused in NoEarlyFreeze.
  ASSERT_TRUE(UnmarshalTestRequest(R"({"pid": 100, "nonce": "100", "since": "2026-03-01T11:59:30Z"})", req));
  EXPECT_EQ(req.CreateTime, 0);
  ops.pendingTest = req;
  e.HandleAccess(read());
  EXPECT_TRUE(Has(ops.trail, "SuspendTree"));
  ASSERT_EQ(reached.size(), 1u);
  EXPECT_TRUE(reached[0].test);
  ASSERT_FALSE(ops.saved.empty());
  EXPECT_EQ(ops.saved[0].Kind, "test");
  EXPECT_TRUE(ops.saved[0].Test);
}

TEST_F(Decide, ActionsOfATier) {
  detect::Access a = read();
  detail::Decision d(a);
  // The decision is built by hand, because actionsFor works from what the decision carries: its
  // own configuration, word, folders and time.
  d.cfg = std::make_shared<const config::Config>(cfg);
  d.word = "read";
  EXPECT_EQ(peer->actionsFor(d, config::kWarn), std::vector<config::Action>{config::kFreeze});
  // Deleting at warn gets no action although warn is set to freeze; at critical the full list
  // applies.
  d.word = "delete";
  EXPECT_TRUE(peer->actionsFor(d, config::kWarn).empty());
  EXPECT_EQ(peer->actionsFor(d, config::kCritical).size(), 2u);
  d.scriptDeleter = true;
  EXPECT_TRUE(peer->actionsFor(d, config::kCritical).empty()) << "a script host deleting in fewer than 2 folders";
  // Two different folders reach the limit, so a script host that deletes gets the critical actions
  // again.
  d.wreck = {"/a", "/b"};
  EXPECT_EQ(peer->actionsFor(d, config::kCritical).size(), 2u);
  d.word = "read";
  config::Config learning = cfg;
  learning.LearningUntil = now.Add(24h);
  d.cfg = std::make_shared<const config::Config>(learning);
  // Learning is measured against the time of the decision, here 24 h before it ends.
  d.decided = now;
  EXPECT_TRUE(peer->actionsFor(d, config::kWarn).empty()) << "learning holds back all but critical";
  EXPECT_EQ(peer->actionsFor(d, config::kCritical).size(), 2u);
  classify::Verdict nostop;
  nostop.NoStop = true;
  EXPECT_TRUE(detail::keepGoing({config::kFreeze, config::kKill, config::kIsolate}, nostop).empty());
}

// ---- Exceptions, long checks ------------------------------------------------------------

TEST_F(Decide, AnExceptionAfterTheFreezeResumesTheTree) {
  prelim = V(config::kCritical);
  // The hook runs before each call of the fake. Throwing at VerifyWithin hits the point where the
  // tree is already stopped and no verdict exists yet.
  ops.before = [](std::string_view method) {
    if (method == "VerifyWithin") throw std::runtime_error("the service broke");
  };
  // The exception still reaches the caller; the tree, the pending records and the count of long
  // holds are put right on the way out.
  EXPECT_THROW(e.HandleAccess(read()), std::runtime_error);
  ASSERT_EQ(ops.resumed.size(), 1u);
  EXPECT_EQ(ops.resumed[0], std::vector<uint32_t>{kPID});
  EXPECT_TRUE(ops.state.Pending.empty());
  EXPECT_EQ(peer->longHolds.load(), 0);
}

// When the end of the decision can't read the state, it can't tell what
// containment recorded: nothing is let go, and the pending records stay for
// the next start.
// A decision that breaks off with the state unreadable needs no look at it:
// what it froze is its own to let go, since nothing recorded it for an
// alert; the pending record, which can't be taken away now, is settled by
// the next start.
TEST_F(Decide, ADecisionThatBreaksOffLetsGoWhatItHeldWithoutReadingTheState) {
  prelim = V(config::kCritical);
  ops.before = [&](std::string_view method) {
    if (method != "VerifyWithin") return;
    // Updates start to fail only now, after the pending record of the freeze was written. Failing
    // from the start would leave no record to find at the end.
    ops.failUpdates = 1000;
    throw std::runtime_error("the service broke");
  };
  EXPECT_THROW(e.HandleAccess(read()), std::runtime_error);
  ASSERT_EQ(ops.resumed.size(), 1u);
  EXPECT_EQ(ops.resumed[0], std::vector<uint32_t>{kPID});
  ASSERT_EQ(ops.state.Pending.size(), 1u);
  EXPECT_EQ(ops.state.Pending[0].PID, kPID);
}

TEST_F(Decide, LongChecksAtMostFour) {
  // A program named like the genuine browser, where the person can write,
  // whose signature could not be checked in time.
  cfg.User.Profile = "/Users/ann";
  st.Baits["firefox-profile"] = bait("firefox-profile", "Firefox", "ok", {{"/Users/ann/ff/logins.json", true}});
  configure();
  const std::string image = "/Users/ann/Applications/Firefox.app/Contents/MacOS/firefox";
  ops.images[kPID] = image;
  // Stands for a check that ran out of time: the signature is neither good nor bad but unknown,
  // which is what makes the engine want a longer check.
  ops.verify = [](const std::string&) {
    provenance::Result r;
    r.Unknown = true;
    r.Unchecked = "slow";
    return r;
  };
  // The classifier itself would let this pass as info, so the critical verdict below comes from
  // the engine's rule about a known program's place without a checked signature.
  fin = V(config::kInfo);
  std::vector<std::function<void()>> held;
  // longHold gives a function that returns the slot, or nothing when all four are taken. Keeping
  // the functions keeps the slots in use for the first access.
  for (int i = 0; i < 4; ++i) held.push_back(*peer->longHold());
  EXPECT_FALSE(peer->longHold()) << "a fifth slot";

  e.HandleAccess(read("/Users/ann/ff/logins.json"));
  EXPECT_NE(std::ranges::find(ops.logs, image + ": 4 long checks under way already; not checked longer"),
            ops.logs.end());
  ASSERT_EQ(reached.size(), 1u);
  EXPECT_EQ(reached[0].verdict.Tier, config::kCritical);
  EXPECT_EQ(reached[0].verdict.Reasons,
            (std::vector<std::string>{"firefox is where the genuine app installs, but QVL couldn't check its signature "
                                      "even in 30s: it isn't let go on its place alone",
                                      provenance::Result{.Unknown = true, .Unchecked = "slow"}.String()}));

  for (auto& release : held) release();
  // Cleared so that the list holds the limits of the second access only, the one that finds a free
  // slot. The incident goes too, or that access would join it and check nothing.
  ops.limits.clear();
  peer.State()->incidents.clear();
  e.HandleAccess(read("/Users/ann/ff/logins.json"));
  EXPECT_EQ(ops.limits, (std::vector<std::chrono::nanoseconds>{2s, 30s, 30s, 30s}))
      << "the home test's short check, the check, the longer one, and containment's own-app check";
  EXPECT_EQ(peer->longHolds.load(), 0) << "the slot is given back";
}

// ---- Tricks ---------------------------------------------------------------------------

TEST_F(Decide, SecondNameReadUnderAnIgnoreRuleIsATrick) {
  // The real classifier: the person's rule lets this program go.
  config::IgnoreRule rule;
  rule.Path = kImage;
  cfg.Ignore = {rule};
  e.Configure(cfg, st);
  // Removes the scripted classifier; the two seams set next pass their arguments on to the real
  // one, so the ignore rule is really applied.
  peer->judge = {};
  peer->judge.prelim = [](const classify::Classifier& c, const std::string& i, uint32_t p, const classify::Bait& b) {
    return c.Prelim(i, p, b);
  };
  peer->judge.final = [](const classify::Classifier& c, const std::string& i, uint32_t p, const classify::Bait& b,
                         const provenance::Result& s) { return c.Final(i, p, b, s); };

  detect::Access link = read();
  link.Alias = "/Users/ann/.cache/x";
  // This flag, not the alias alone, makes it a trick: the rename further down has an alias as well
  // and is let go by the rule.
  link.SecondName = true;
  e.HandleAccess(link);
  ASSERT_EQ(reached.size(), 1u);
  const classify::Verdict& v = reached[0].verdict;
  EXPECT_EQ(v.Tier, config::kCritical);
  EXPECT_TRUE(v.Evasion);
  ASSERT_FALSE(v.Reasons.empty());
  EXPECT_EQ(v.Reasons[0],
            "it read this through a second name it gave the file (/Users/ann/.cache/x, a hard link): a trick to read a "
            "file without appearing to");
  // Under the fake's lock: the look after the alert may still be adding to the trail.
  EXPECT_TRUE(Has(ops.Copy(ops.trail), "SuspendTree")) << "frozen early as critical";

  // The link's name is the program's choice: shown cleaned, as its other text is.
  peer.State()->incidents.clear();
  reached.clear();
  // Holds an escape character and a byte that isn't valid UTF-8. The first is shown by its code
  // point and the second as a replacement character, so the text can't act on a terminal or break
  // the alert.
  link.Alias = "/Users/ann/.cache/\x1b[2Jx\xff";
  e.HandleAccess(link);
  ASSERT_EQ(reached.size(), 1u);
  EXPECT_EQ(reached[0].verdict.Reasons.at(0),
            "it read this through a second name it gave the file (/Users/ann/.cache/‹U+001B›[2Jx�, a "
            "hard link): a trick to read a file without appearing to");

  // Renaming the decoy names a destination, not a second name.
  ops.logs.clear();
  peer.State()->incidents.clear();
  detect::Access rename = read();
  rename.Op = detect::Op::Delete;
  rename.Alias = "/Users/ann/Documents/elsewhere.txt";
  e.HandleAccess(rename);
  EXPECT_EQ(reached.size(), 1u);
  ASSERT_EQ(ops.logs.size(), 1u);
  EXPECT_TRUE(ops.logs[0].starts_with("ignored delete of " + kDecoy + " by " + kImage + " (")) << ops.logs[0];

  // A rule that allows tricks lets the second name go too.
  rule.Tricks = true;
  cfg.Ignore = {rule};
  e.Configure(cfg, st);
  ops.logs.clear();
  peer.State()->incidents.clear();
  e.HandleAccess(link);
  EXPECT_EQ(reached.size(), 1u);
  EXPECT_EQ(ops.logs.size(), 1u);
}

TEST_F(Decide, EvasionMarkAndDisguise) {
  prelim = V(config::kInfo);
  fin = V(config::kInfo);
  // The mark is left for the process before it touches a bait. Both classifier steps say info, so
  // the rise to critical and the first reason come from the mark.
  e.NoteEvasion(kPID, "it hid the file it read behind a link");
  e.HandleAccess(read());
  ASSERT_EQ(reached.size(), 1u);
  EXPECT_EQ(reached[0].verdict.Tier, config::kCritical);
  EXPECT_EQ(reached[0].verdict.Reasons.front(), "it hid the file it read behind a link");

  FakeOps o2;
  o2.images[kPID] = kImage;
  o2.self.insert(kImage);  // the service's program, not run as root
  Engine e2{o2, 777};
  EngineTestPeer p2{e2};
  e2.Configure(cfg, st);
  // Shares the scripted classifier, so this verdict too starts from info and only the disguise
  // raises it.
  p2->judge = peer->judge;
  std::vector<classify::Verdict> got;
  p2->onFinal = [&](const detail::Decision& d) { got.push_back(d.verdict); };
  e2.HandleAccess(read());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].Evasion);
  EXPECT_EQ(got[0].Reasons.front(),
            "it's a copy of QVL's own program reading a bait without root: QVL never does that, so something is "
            "using it as a disguise");
}

// ---- Small functions -----------------------------------------------------------------

TEST_F(Decide, RepeatCountsTwelveHoursFromTheFirstTime) {
  // The first call records the pair of program and bait and says no. Later calls don't renew the
  // time: if they did, the call at 12 h, one minute after the one before, would still be a repeat.
  EXPECT_FALSE(peer->repeat("/Apps/Thief", "passwords", now));
  // The path is cleaned before it is compared, so "/Apps/./Thief" is the same program as
  // "/Apps/Thief".
  EXPECT_TRUE(peer->repeat("/Apps/./Thief", "passwords", now.Add(6h)));
  EXPECT_FALSE(peer->repeat("/apps/thief", "passwords", now.Add(6h))) << "a program named alike but for case is another";
  EXPECT_TRUE(peer->repeat("/Apps/Thief", "passwords", now.Add(11h + 59min)));
  EXPECT_FALSE(peer->repeat("/Apps/Thief", "passwords", now.Add(12h)));
  EXPECT_FALSE(peer->repeat("/Apps/Thief", "wallet", now));
}

TEST_F(Decide, RepeatRecordIsBounded) {
  {
    auto s = peer.State();
    // Counts to 4096 inclusive, so 4097 entries, enough to trigger the clearing. Of them all only
    // "fresh", 1 h old, survives, and the new pair makes two.
    for (int i = 0; i <= 4096; ++i) s->seen["old" + std::to_string(i)] = now.Add(-13h);
    s->seen["fresh"] = now.Add(-1h);
  }
  EXPECT_FALSE(peer->repeat("/x", "y", now));
  EXPECT_EQ(peer.State()->seen.size(), 2u) << "those 12 h old are dropped";
  {
    auto s = peer.State();
    for (int i = 0; i <= 4096; ++i) s->seen["new" + std::to_string(i)] = now;
  }
  // A pair already known is found even in a full record and clears nothing. The next call brings a
  // new pair, finds no entry 12 h old to drop, and starts over with that pair alone.
  EXPECT_TRUE(peer->repeat("/x", "y", now.Add(1s)));
  EXPECT_FALSE(peer->repeat("/z", "y", now.Add(1s)));
  EXPECT_EQ(peer.State()->seen.size(), 1u) << "none old enough: replaced whole";
}

TEST_F(Decide, QuietlyAndOldNews) {
  alerts::Alert a;
  a.Kind = "read";
  a.Time = now;
  classify::Verdict v = V(config::kInfo);
  // Quiet takes an info verdict on an alert that is no test and swept nothing; each of the next
  // checks breaks one of these.
  EXPECT_TRUE(detail::quietly(a, v));
  v.Swept = {"x"};
  EXPECT_FALSE(detail::quietly(a, v));
  a.Test = true;
  EXPECT_FALSE(detail::quietly(a, V(config::kInfo)));
  // Old news is strictly earlier than the alert. The same moment doesn't count, nor does a time
  // that was never set.
  EXPECT_TRUE(detail::oldNews(now.Add(-1s), a));
  EXPECT_FALSE(detail::oldNews(Time{}, a));
  EXPECT_FALSE(detail::oldNews(now, a));
}

TEST_F(Decide, IsFrozenAndCloseIncident) {
  ops.state.Frozen.push_back(config::FrozenProcess{.PID = 9, .CreateTime = 90});
  EXPECT_TRUE(peer->isFrozen(9, 90));
  // The ID alone isn't enough: the start time must match too, so a later process under ID 9 isn't
  // taken for the frozen one.
  EXPECT_FALSE(peer->isFrozen(9, 0));
  EXPECT_TRUE(ops.state.Frozen.size() == 1u);

  auto al = open(config::kWarn, now);
  {
    auto s = peer.State();
    // The same alert under a second process. Closing goes by the alert and not by the key, so both
    // entries have to disappear.
    s->incidents[{200, 0}] = s->incidents.at({kPID, 5000});
  }
  peer->closeIncident(al);
  EXPECT_TRUE(peer.State()->incidents.empty());
}

// ---- The password trap -------------------------------------------------------------------

TEST(Password, NamesVerdictsAndTitles) {
  using detect::Password;
  EXPECT_EQ(PasswordTrapName(nullptr), "Your Mac's password (a window asking for it)");
  Password check{.What = "check"}, keychain{.What = "keychain"};
  EXPECT_EQ(PasswordTrapName(&check), "Your Mac's password (checked)");
  EXPECT_EQ(PasswordTrapName(&keychain), "Your keychain");

  struct Case {
    Password rec;
    std::string tier;
    std::vector<std::string> reasons;
  };
  const std::string fakeWindow =
      "this window asking for your password is fake: don't type your password in it. macOS asks for your password in "
      "its own windows, never through osascript; a stealer made this one look like them";
  const std::string frozenLine =
      "the window stays on the screen while its program is frozen, but nothing you type reaches it; killing the "
      "program closes it";
  // Sure decides between critical and warn. For a sure window the reasons keep an order: the
  // warning that it is fake, the earlier window if its text is known, the record's own reasons,
  // and last the line on what freezing does.
  const Case cases[] = {
      {Password{.What = "window", .Sure = true, .Reasons = {"r1", "r2"}, .Window = "Update needs your password"},
       "critical",
       {fakeWindow,
        "the same program showed a window asking for your password just before (Update needs your password): this "
        "is what it does with what you type",
        "r1", "r2", frozenLine}},
      {Password{.What = "check", .Did = "ran dscl -authonly", .Sure = true},
       "critical",
       {"it checked whether a password is your Mac's login password (ran dscl -authonly): stealers do that with what "
        "their fake window got, before they open your keychain with it. If you typed your password into a window "
        "just before this, change it from another device"}},
      {Password{.What = "keychain", .Did = "dumped the keychain", .Sure = true},
       "critical",
       {"it went for your keychain, where your Mac keeps your passwords: it dumped the keychain"}},
      {Password{.What = "window"},
       "warn",
       {"a window asking for your password was opened by a command, not by macOS (macOS asks in its own windows, "
        "never through osascript). Fine if you started it yourself. If it appeared after you opened a download or "
        "pasted something into Terminal, it's fake: don't type your password"}},
      {Password{.What = "keychain", .Did = "listed keychain items"}, "warn", {"it listed keychain items"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reasons.front());
    const classify::Verdict v = detail::passwordVerdict(&c.rec);
    EXPECT_EQ(v.Tier, c.tier);
    EXPECT_EQ(v.Reasons, c.reasons);
    EXPECT_FALSE(v.NoStop);
  }
  EXPECT_EQ(detail::passwordVerdict(nullptr).Reasons, std::vector<std::string>{"it "});
  // An agent's name on the record is passed on and sets NoStop, so the program isn't stopped for
  // it; the cases above have no agent and leave NoStop off.
  Password agent{.What = "window", .Agent = "Some agent"};
  EXPECT_TRUE(detail::passwordVerdict(&agent).NoStop);
  EXPECT_EQ(detail::passwordVerdict(&agent).Agent, "Some agent");

  // Fills in just what the title can go by: the bait's name, the program's image and whether the
  // alert lists a freeze.
  auto alert = [](std::string name, bool frozen) {
    alerts::Alert a;
    a.Process = alerts::Process{};
    a.Process->Image = "/usr/local/bin/helper";
    a.Baits.push_back(alerts::BaitHit{.Name = std::move(name)});
    if (frozen) a.AddAction(config::kFreeze, nullptr, "");
    return a;
  };
  // The title tells the kinds of trap apart by the bait's name, so these texts have to match what
  // PasswordTrapName gives.
  const std::string window = "Your Mac's password (a window asking for it)", checked = "Your Mac's password (checked)";
  EXPECT_EQ(detail::passwordTitle(alert(window, true), V("critical")),
            "Fake password window frozen: don't type your password in it");
  EXPECT_EQ(detail::passwordTitle(alert(window, false), V("critical")),
            "Fake password window: don't type your password in it");
  EXPECT_EQ(detail::passwordTitle(alert(checked, true), V("critical")),
            "Password stealer caught checking your Mac's password");
  EXPECT_EQ(detail::passwordTitle(alert("Your keychain", true), V("critical")), "Stealer caught going for your keychain");
  EXPECT_EQ(detail::passwordTitle(alert(window, false), V("warn")), "A command opened a window asking for your password");
  // At warn the keychain has no title of its own: the program is named by the last part of its
  // path, "helper" from /usr/local/bin/helper.
  EXPECT_EQ(detail::passwordTitle(alert("Your keychain", false), V("warn")), "helper used your password");
}

}  // namespace
}  // namespace qvl::engine

// Browser-host plans through a fake Browser answer, the undone test over a
// table of alerts and states, and the genuine hosts of a caught tree.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/hooks.h"
#include "base/testutil.h"
#include "engine/engine.h"
#include "engine/fakeops_test.h"
#include "engine/internal.h"
#include "engine/peer_test.h"

namespace qvl::engine {
namespace {

using namespace std::chrono_literals;
using testing::FakeOps;

const std::string kChrome = "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome";
// The folder name "Profile 21" in this path is also what TakenOverWhileKept puts into
// `User.Embedded`; change one and the other must follow.
const std::string kLogin = "/Users/ann/Library/Application Support/Google/Chrome/Profile 21/Login Data";

// One fake, one engine and one hand-moved clock per test. Members are destroyed in reverse order,
// so `peer` and `e` go before the clock override and `now`, which the engine's tasks may still
// read.
struct Hosts : ::testing::Test {
  FakeOps ops;
  // The hooks first: the engine's tasks may read them until the engine is gone.
  Time now = Time::Date(2026, 3, 1, 12, 0, 0);
  // The hook reads `now` through `this` on each call, so a test moves the engine's time just by
  // assigning `now`; otherwise time stands still between two accesses.
  Override<std::function<Time()>> clock{hooks::Now, [this] { return now; }};
  Engine e{ops, 777};
  EngineTestPeer peer{e};
  std::vector<detail::Decision> reached;
  // The script returns whatever `fin` holds when it is asked, so a test that changes `fin` between
  // reads changes the next judgement.
  classify::Verdict fin{.Tier = config::kWarn, .Reasons = {"it opened a profile it never registered"}, .Host = true};

  // The judge is scripted before Configure and before the first access, as the engine's core
  // requires of tests.
  void SetUp() override {
    script(peer);
    config::Config cfg;
    config::State st;
    st.Baits["chrome-profile"] = bait("chrome-profile", "Chrome profile", "ok", {{kLogin, true}});
    e.Configure(cfg, st);
    ops.images[kPID] = kChrome;
    // Equals `MainCreate` in PlansFromAnInstance. A process is told apart by ID and start time, so
    // changing this number stands for a new process under the same ID.
    ops.createTimes[kPID] = 5000;
  }
  // The fixture's classifier and record of decisions, on an engine's insides.
  void script(EngineTestPeer& p) {
    // The default pause before the adoption question is 1500 ms; without this each read that asks
    // it would take that long.
    p->adoptWait = 0s;
    Judged(p, [this] { return fin; });
    // Keeps a copy, since the decision ends with the access. Its `access` member is a reference
    // and the copy does not extend that object's life, so tests look only at `verdict` afterwards.
    p->onFinal = [this](const detail::Decision& d) { reached.push_back(d); };
  }
  // The trail under the fake's lock: the look after an alert may still be adding to it.
  long browsers() const { return std::ranges::count(ops.Copy(ops.trail), "Browser"); }
  detect::Access read() {
    return detect::Access{.Time = now, .Op = detect::Op::Read, .Path = kLogin, .PID = kPID, .Image = kChrome};
  }
};

// Each question that reaches the fake leaves one "Browser" entry in its trail, so the count tells
// a cached answer from a fresh one.
TEST_F(Hosts, FactsAskedOncePerProcessWithinTwoMinutes) {
  // With no `ops.browser` set the answer is an error. It is remembered like a found instance: the
  // call 119 s later adds no entry.
  EXPECT_TRUE(Is(peer->hostFacts(kPID, kChrome).error(), ErrNoBrowsers));
  now = now.Add(119s);
  (void)peer->hostFacts(kPID, kChrome);
  EXPECT_EQ(browsers(), 1);
  // 119 s + 1 s makes the first answer exactly 120 s old, which is already too old: the limit
  // itself is not within the window.
  now = now.Add(1s);
  (void)peer->hostFacts(kPID, kChrome);
  EXPECT_EQ(browsers(), 2);
  // The clock has not moved since the last answer, so only the start time, 6000 against the
  // remembered 5000, can force this question.
  ops.createTimes[kPID] = 6000;  // a reused process ID
  (void)peer->hostFacts(kPID, kChrome);
  EXPECT_EQ(browsers(), 3);
  ops.createTimes.erase(kPID);  // gone: never answered from the cache
  (void)peer->hostFacts(kPID, kChrome);
  (void)peer->hostFacts(kPID, kChrome);
  // Without a start time nothing ties an answer to this process, so both calls ask: 3 + 2 = 5.
  EXPECT_EQ(browsers(), 5);
}

// `ops.browser` stays unset, so the question ends in ErrNoBrowsers. That must leave the verdict as
// it was, unlike the other error at the end of PlansFromAnInstance, which rewrites it.
TEST_F(Hosts, NoPlanOnThisSystem) {
  e.HandleAccess(read());
  ASSERT_EQ(reached.size(), 1u);
  EXPECT_EQ(reached[0].verdict, fin);  // the classifier's warning stands
  for (const std::string& line : ops.Copy(ops.logs))
    EXPECT_TRUE(line.starts_with("alert ")) << line;  // no plan, no line
  EXPECT_EQ(browsers(), 1);
  EXPECT_TRUE(peer.State()->hostLocks.empty());
}

TEST_F(Hosts, PlansFromAnInstance) {
  procinfo::BrowserInstance inst{.Main = kPID, .MainCreate = 5000, .Image = kChrome, .PIDs = {kPID, 101}};
  // The fake returns this object by reference capture, so edits to `answer` reach the next read.
  // It holds its own copy: editing `inst` later would change nothing.
  Result<procinfo::BrowserInstance> answer = inst;
  ops.browser = [&](uint32_t, const std::string&) { return answer; };
  // Judges one read afresh. `now` stands still here, so without clearing `hosts` the previous
  // answer would still be under 120 s old and a changed `answer` would go unseen.
  const auto verdict = [&] {
    reached.clear();
    peer.State()->hosts.clear();
    peer.State()->incidents.clear();  // each read is judged, none joins the last alert
    e.HandleAccess(read());
    EXPECT_EQ(reached.size(), 1u);
    return reached.empty() ? classify::Verdict{} : reached[0].verdict;
  };

  // Not asked about its window: kept running, since it may be the one in use.
  classify::Verdict v = verdict();
  // The scripted verdict is only kWarn; the plan raises it, puts its own reason first and keeps
  // the classifier's reason last.
  EXPECT_EQ(v.Tier, config::kCritical);
  EXPECT_TRUE(v.Host && v.KeepRunning);
  EXPECT_EQ(v.Reasons.front(),
            "Chrome opened a fake profile that only a stealer would open: something is running inside the Chrome "
            "you're using (an add-on, or code a stealer put into it)");
  EXPECT_EQ(v.Reasons.back(), fin.Reasons.front());
  EXPECT_TRUE(peer.State()->hostLocks.empty());  // let go with the decision

  // No window on the screen: stopped.
  ops.window = WindowShown{.Visible = false, .Known = true};
  v = verdict();
  // `Known` matters as much as `Visible`: the plan keeps "asked without an answer" apart from "no
  // window", and only the latter is tested here as grounds to stop.
  EXPECT_FALSE(v.KeepRunning);
  EXPECT_EQ(v.Reasons.front(),
            "Chrome has no window on your screen, then went through a fake profile only a stealer would open: "
            "that's a stealer running its own code inside a genuine Chrome, to get at the passwords and cookies it "
            "protects");

  // Created suspended by a program the classifier finds critical.
  ops.window.reset();
  answer->CreatedSuspended = true;
  answer->Starter = 300;
  answer->StarterImage = "/Users/ann/Downloads/loader";
  answer->StarterCreate = 3000;
  // The same 3000 as `StarterCreate`, so process 300 is still the program that started Chrome and
  // not a later one under its ID.
  ops.createTimes[300] = 3000;
  ops.userSessions.insert(300);
  // The same script also answers for the starter, which is how "scripted" ends up in the "started
  // by" reason below.
  fin.Reasons = {"scripted"};
  fin.Tier = config::kCritical;
  v = verdict();
  EXPECT_EQ(v.Reasons[0],
            "Chrome was started suspended by loader and never ran as a browser, then went through a fake profile only "
            "a stealer would open: that's a stealer running its own code inside a genuine Chrome, to get at the "
            "passwords and cookies it protects");
  // A nonzero count is enough here: the reason must be present, wherever it stands in the list.
  EXPECT_TRUE(std::ranges::count(v.Reasons, "started by /Users/ann/Downloads/loader: scripted"));
  EXPECT_TRUE(std::ranges::count(v.Reasons, "QVL froze that Chrome, all of it (its main process and everything it "
                                            "started), and what started it"));

  // The instance is gone.
  answer = std::unexpected(Error::New("the process has exited"));
  v = verdict();
  EXPECT_TRUE(v.Reasons.front().starts_with("Chrome opened a fake profile that only a stealer would open, and had "
                                            "already exited before QVL could look at it"));
}

TEST_F(Hosts, TakenOverWhileKept) {
  // An engine of its own, made after the sleep hook it must not outlive.
  int sleeps = 0;
  // Counts the pauses instead of making them, so a poll that waits shows up in `sleeps` and costs
  // the test no time.
  Override<std::function<void(std::chrono::nanoseconds)>> sleep{hooks::Sleep,
                                                                [&](std::chrono::nanoseconds) { ++sleeps; }};
  Engine eng{ops, 777};
  EngineTestPeer p{eng};
  script(p);
  testutil::TempDir tmp;
  config::Config cfg;
  cfg.User.RoamingAppData = tmp.Path();
  cfg.User.Embedded["chrome-profile"] = "Profile 21";
  config::State st;
  st.Baits["chrome-profile"] = bait("chrome-profile", "Chrome profile", "ok", {{kLogin, true}});
  eng.Configure(cfg, st);
  for (const char* f : {"Login Data", "Favicons", "History"})
    testutil::WriteText(tmp / ("Google/Chrome/Profile 21/" + std::string(f)), "x");
  ops.browser = [](uint32_t, const std::string&) {
    return Result<procinfo::BrowserInstance>(procinfo::BrowserInstance{.Main = kPID, .Image = kChrome});
  };
  detect::Access a = read();
  // A change, unlike a read, is checked by polling for up to `takeWait`, 15 s by default.
  a.Op = detect::Op::Write;
  eng.HandleAccess(a);
  ASSERT_EQ(reached.size(), 1u);
  // The takeover replaces the scripted kWarn: a profile that became the browser's own is worth a
  // note only.
  EXPECT_EQ(reached[0].verdict.Tier, config::kInfo);
  EXPECT_TRUE(
      reached[0].verdict.Reasons.front().starts_with("Chrome used the name of QVL's fake profile (Profile 21)"));
  // The first look already finds the profile taken over, so the poll must end before its first
  // pause.
  EXPECT_EQ(sleeps, 0);
}

TEST_F(Hosts, OneDecisionPerInstance) {
  const procinfo::BrowserInstance inst{.Main = 42, .MainCreate = 0xabc};
  auto first = peer->lockHost(inst);
  // The key is the main process ID in decimal and its start time in hex: 42 and 0xabc give
  // "42-abc".
  EXPECT_EQ(peer.State()->hostLocks.count("42-abc"), 1u);
  std::atomic<bool> second{false};
  std::thread t([&] {
    auto release = peer->lockHost(inst);
    second = true;
    release();
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(second);
  // Must come before the join: the thread waits for this lock, so joining first would never
  // return.
  first();
  t.join();
  EXPECT_TRUE(second);
  // The entry counts holders and waiters, and is gone once both have released.
  EXPECT_TRUE(peer.State()->hostLocks.empty());
}

// An alert is undone when it did contain something and the state records nothing under its ID any
// more.
TEST_F(Hosts, Undone) {
  const auto action = [](std::string a, bool ok) { return alerts::ActionResult{.Action = std::move(a), .OK = ok}; };
  config::State frozen, blocked, isolated, adapters, other;
  frozen.Frozen = {config::FrozenProcess{.PID = 1, .AlertID = "A1"}};
  blocked.Blocked = {config::BlockedProgram{.Path = "/x", .AlertID = "A1"}};
  isolated.Isolation = config::Isolation{.AlertID = "A1", .Method = "wfp"};
  adapters.Isolation = config::Isolation{.AlertID = "A1", .Method = "adapters"};
  adapters.DisabledAdapters = {"en0"};
  // The same process ID as in `frozen`, but held for A2: another alert's hold does not keep A1 in
  // force.
  other.Frozen = {config::FrozenProcess{.PID = 1, .AlertID = "A2"}};
  struct Case {
    const char* name;
    std::vector<alerts::ActionResult> actions;
    config::State state;
    bool stateFails;
    bool want;
  };
  const Case cases[] = {
      {"nothing contained", {action("kill", true), action("freeze", false)}, {}, false, false},
      {"frozen still", {action("freeze", true)}, frozen, false, false},
      {"resumed", {action("freeze", true)}, other, false, true},
      {"blocked still", {action("block-program", true)}, blocked, false, false},
      {"isolated, processes resumed", {action("freeze", true), action("isolate", true)}, isolated, false, false},
      // Switched-off adapters are in force while Isolation names the alert.
      {"adapters only, in force", {action("disable-adapters", true)}, adapters, false, false},
      {"adapters only, switched back on", {action("disable-adapters", true)}, {}, false, true},
      {"state can't be read", {action("freeze", true)}, frozen, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOps o;
    o.state = c.state;
    Engine eng{o, 777};
    EngineTestPeer p{eng};
    // An unreadable state counts as undone: this case wants true although `frozen` still names A1.
    if (c.stateFails) o.failUpdates = 1;
    alerts::Alert al;
    al.ID = "A1";
    al.Actions = c.actions;
    EXPECT_EQ(p->undone(al), c.want);
    // The state is looked up through the update call, which could write, hence the check that the
    // frozen list kept its size.
    EXPECT_EQ(o.state.Frozen.size(), c.state.Frozen.size());  // nothing written
  }
}

TEST_F(Hosts, OwnApps) {
  const classify::Classifier c;
  ops.images = {{1, kChrome},
                {2, "/Users/ann/Downloads/stealer"},
                {3, "/Applications/Brave Browser.app/Contents/MacOS/Brave Browser"}};
  ops.verify = [](const std::string& path) {
    provenance::Result r;
    r.Valid = path != "/Users/ann/Downloads/stealer";
    r.Signer = path == kChrome ? "Developer ID Application: Google LLC (EQHXZ8M8AV)" : "Brave Software, Inc.";
    return r;
  };
  EXPECT_TRUE(peer->ownApps(c, {2, 9}).empty());  // no genuine host; 9 can't be read
  // Process 1 is listed twice but gives one entry, and 2 is dropped without spoiling the rest.
  EXPECT_EQ(peer->ownApps(c, {2, 1, 3, 1}),
            (std::map<uint32_t, std::string>{{1, "chrome-profile"}, {3, "brave-profile"}}));
  // Same paths, but no signature vouches for them now: where a program sits is not enough to make
  // it a genuine host.
  ops.verify = [](const std::string&) { return provenance::Result{}; };
  EXPECT_TRUE(peer->ownApps(c, {1, 3}).empty());
}

}  // namespace
}  // namespace qvl::engine

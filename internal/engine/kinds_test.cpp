// The access kinds nothing on this system produces: their decoys, verdicts
// and titles, fed to the engine directly; and the blind road.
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


// The four cases cover each way through MinePlace: pool and port, either one alone, and no record
// at all.
TEST(Kinds, MinePlace) {
  const detect::Mine pool{.Pool = "pool.example", .Port = 3333}, bare{.Pool = "pool.example"}, port{.Port = 3333};
  EXPECT_EQ(detail::MinePlace(&pool), "pool.example:3333");
  EXPECT_EQ(detail::MinePlace(&bare), "pool.example");
  EXPECT_EQ(detail::MinePlace(&port), "a mining pool (port 3333)");
  EXPECT_EQ(detail::MinePlace(nullptr), "a mining pool");
}

// Reasons are compared by place as well as text, since users read them in this order.
TEST(Kinds, SwapReasons) {
  // No Replacement makes this a wipe, and no Keyed makes the bait an invalid address.
  const detect::Swap wiped{.Bait = "bc1qbait"};
  auto v = detail::swapVerdict(&wiped);
  EXPECT_EQ(v.Tier, config::kCritical);
  // Comparing the whole list also shows that the empty How leaves no line behind.
  EXPECT_EQ(v.Reasons, (std::vector<std::string>{
                           "it wiped the wallet address QVL put on the clipboard the moment it appeared, and did it "
                           "again each time: a clipper that tried to swap in its own address",
                           "the bait address: bc1qbait (invalid on purpose: no wallet accepts it)"}));
  // With every field filled in there are four reasons, and the bait address moves from second to
  // fourth place.
  const detect::Swap swapped{.Bait = "bc1qbait", .Replacement = "bc1qevil", .How = "it wrote the clipboard", .Keyed = true};
  v = detail::swapVerdict(&swapped);
  ASSERT_EQ(v.Reasons.size(), 4u);
  EXPECT_EQ(v.Reasons[1], "how QVL knows it was this program: it wrote the clipboard");
  EXPECT_EQ(v.Reasons[2], "the address it swapped in (the attacker's): bc1qevil");
  EXPECT_TRUE(v.Reasons[3].ends_with("(a real one, whose key QVL holds: anything sent to it isn't lost, see `qvl "
                                     "clipboard key`)"));
}

TEST(Kinds, MineReasons) {
  // PoolSure and TLS together give the "asked for" wording with ", encrypted"; the "x" password is
  // there to be left out.
  const detect::Mine m{.Pool = "xmr.pool", .PoolSure = true, .Port = 443, .TLS = true, .Wallet = "4Wallet",
                       .Pass = "x", .Agent = "XMRig/6"};
  auto v = detail::mineVerdict(&m, "/usr/libexec/helper", true);
  EXPECT_EQ(v.Reasons[0],
            "it tried to mine cryptocurrency on this Mac: it connected to a mining pool (xmr.pool), which QVL's "
            "miner trap points at a fake one on this Mac, and logged in to mine. Hidden miners use your Mac to make "
            "money for someone else");
  // The system flag is true and the image has a name, so this reason comes straight after the
  // first.
  EXPECT_TRUE(v.Reasons[1].starts_with("helper is part of macOS"));
  EXPECT_TRUE(Has(v.Reasons, "the pool it asked for: xmr.pool (port 443, encrypted)"));
  EXPECT_TRUE(Has(v.Reasons, "you can report the wallet to the pool: pools block wallets that malware mines for"));
  // Looks for the opening words rather than the whole sentence, so the check holds whatever
  // password would follow.
  EXPECT_FALSE(std::ranges::any_of(v.Reasons, [](const std::string& r) { return r.starts_with("the password"); }));
  // PoolSure is left unset, so the same pool is now only a likely one, and a password other than
  // "x" is shown.
  const detect::Mine guessed{.Pool = "xmr.pool", .Port = 3333, .Pass = "worker1"};
  v = detail::mineVerdict(&guessed, kImage, false);
  EXPECT_TRUE(Has(v.Reasons, "the pool it most likely wanted: xmr.pool, looked up just before (port 3333)"));
  EXPECT_TRUE(Has(v.Reasons, "the password it gave the pool: worker1"));
  // No record and no image: the system flag is true, but with no name to show its reason is
  // dropped. What remains are the four that need no field.
  v = detail::mineVerdict(nullptr, "", true);
  EXPECT_TRUE(v.Reasons[0].find("connected to a mining pool, which") != std::string::npos);
  EXPECT_EQ(v.Reasons.size(), 4u);
}

TEST(Kinds, InjectReasons) {
  // Both are set to show that Hidden wins in the verdict; the access word for the same mix is
  // "inject", which the Road test checks.
  const detect::Inject both{.Code = true, .Hidden = "made the file unreadable"};
  auto v = detail::injectVerdict(&both, kImage, "/x/index.js");
  EXPECT_EQ(v.Tier, config::kCritical);
  EXPECT_EQ(v.Reasons[0],
            "it wrote into Discord's startup file, and then made the file unreadable, so that QVL can't look at what "
            "it wrote: Discord never does that, a stealer hiding the code it put there does");
  const detect::Inject code{.Code = true, .Links = {"https://a.example", "https://b.example"}, .Restored = true,
                            .Evidence = "/ev/index.js"};
  // With an empty image the evidence line below says "what it wrote" instead of naming the
  // program.
  v = detail::injectVerdict(&code, "", "/x/index.js");
  EXPECT_TRUE(Has(v.Reasons, "web addresses in what it wrote (where it most likely sends what it takes): "
                             "https://a.example, https://b.example"));
  EXPECT_TRUE(Has(v.Reasons, "QVL put Discord's own file back; what it wrote is kept as evidence: /ev/index.js"));
  // Neither Code nor Hidden leads to the warning, and Client replaces the default "Discord" in the
  // reason and in the decoy's name.
  const detect::Inject load{.Client = "Vesktop", .Loads = {"/tmp/a.js"}};
  v = detail::injectVerdict(&load, kImage, "/x/index.js");
  EXPECT_EQ(v.Tier, config::kWarn);
  EXPECT_EQ(v.Reasons[0], "it changed Vesktop's startup file to load /tmp/a.js, which isn't a Discord mod QVL knows "
                          "(BetterDiscord, Vencord and OpenAsar don't touch that file)");
  EXPECT_EQ(detail::clientTrapName(&load), "Vesktop (the file it starts from)");
  EXPECT_EQ(detail::clientTrapName(nullptr), "Discord (the file it starts from)");
}

TEST(Kinds, ElevateReasons) {
  // Where and Data differ in case and in the last backslash only, so they are one place and the
  // "what it went for" line must not appear.
  const detect::Elevate mock{.Point = "mock-folder", .Where = "C:\\Windows \\System32\\", .Data = "c:\\windows \\system32",
                             .Refused = true};
  auto v = detail::elevateVerdict(&mock);
  EXPECT_EQ(v.Tier, config::kCritical);
  EXPECT_TRUE(v.Evasion);
  // The verdict carries the point's name on, as it does for registry places.
  EXPECT_EQ(v.Elevation, "mock-folder");
  EXPECT_FALSE(std::ranges::any_of(v.Reasons, [](const std::string& r) { return r.starts_with("what it went for"); }));
  // Warn is unset, so this one is critical, and the two programs of the "ms-settings" row must
  // both turn up in the reason.
  const detect::Elevate point{.Point = "ms-settings", .Where = "HKCU\\...\\command", .Data = "C:\\x.exe",
                              .Writer = "reg.exe", .Removed = true};
  v = detail::elevateVerdict(&point);
  EXPECT_TRUE(v.Reasons[0].find("where fodhelper.exe and computerdefaults.exe look for what to run") !=
              std::string::npos);
  // Checked from the end, so the order is fixed: the command, then the program it was done
  // through, then that it was taken out.
  EXPECT_EQ(std::vector<std::string>(v.Reasons.end() - 3, v.Reasons.end()),
            (std::vector<std::string>{"the command it put there: C:\\x.exe", "it did it through reg.exe",
                                      "QVL took it out again"}));
  // Warn alone lowers the tier; the name "folder" doesn't. Evasion must stay unset with it.
  const detect::Elevate folder{.Point = "folder", .Where = "HKCU\\Folder", .Warn = true};
  v = detail::elevateVerdict(&folder);
  EXPECT_EQ(v.Tier, config::kWarn);
  EXPECT_FALSE(v.Evasion);
  EXPECT_EQ(detail::shortcutPoints().size(), 9u);
  // Finds out if another row is marked shared by mistake, or the mark on "folder" is lost.
  EXPECT_EQ(std::ranges::count_if(detail::shortcutPoints(), [](const auto& p) { return p.shared; }), 1);
}

TEST(Kinds, Titles) {
  // Each row is an alert's kind, its decoy's ID and access word, the tier and the test flag, with
  // the title wanted. The "test" rows show that the access word is enough without the kind, the
  // "elevate" rows that tier and ID choose between three titles, and the last row that an ordinary
  // decoy gets none.
  const struct {
    const char *kind, *id, *access;
    config::Tier tier;
    bool test;
    const char* want;
  } cases[] = {
      {"clipper", "clipboard", "swap", config::kCritical, false,
       "Clipper caught: stealer swapped a wallet address on your clipboard"},
      {"test", "clipboard", "swap", config::kCritical, true,
       "Test detection: stealer was caught swapping a wallet address on the clipboard"},
      {"miner", "miners", "mine", config::kCritical, false, "Crypto miner caught: stealer tried to mine on your Mac"},
      {"test", "miners", "mine", config::kCritical, true,
       "Test detection: stealer was caught trying to mine at QVL's fake pool"},
      {"read", "client-code", "inject", config::kCritical, false,
       "Stealer caught: stealer changed Discord to steal your Discord login"},
      {"read", "client-code", "inject-hide", config::kCritical, false,
       "Stealer caught: stealer hid what it wrote into Discord"},
      {"read", "client-code", "inject-load", config::kWarn, false,
       "stealer changed Discord to load something QVL doesn't know"},
      {"elevate", "admin-prompt", "elevate", config::kWarn, false,
       "stealer made itself the program your folders open in"},
      {"elevate", "windows-lookalike", "elevate", config::kCritical, false,
       "Admin prompt trick caught: stealer tried to make a look-alike Windows folder"},
      {"elevate", "admin-prompt", "elevate", config::kCritical, false,
       "Admin prompt trick caught: stealer went to run a program as administrator without asking you"},
      {"read", "passwords", "read", config::kCritical, false, ""},
  };
  // The access word is printed on failure, as all the rows share one check.
  for (const auto& c : cases) {
    alerts::Alert a;
    a.Kind = c.kind;
    a.Test = c.test;
    // The name in the titles comes from the image by way of ExeName, as it would in a real alert.
    a.Process = alerts::Process{.Image = kImage};
    a.Baits = {alerts::BaitHit{.ID = c.id, .Access = c.access}};
    EXPECT_EQ(detail::kindTitle(a, classify::Verdict{.Tier = c.tier}, a.ExeName()), c.want) << c.access;
  }
  // One of the three inject words, a word with a kind of its own, and one that belongs to no trap.
  EXPECT_EQ(detail::trapAlertKind("inject-hide"), "read");
  EXPECT_EQ(detail::trapAlertKind("mine"), "miner");
  EXPECT_EQ(detail::trapAlertKind("read"), "");
}

// A whole engine on a fake system, with a clock the test moves by hand. The order of the members
// matters: they are destroyed in reverse, so ops, touches, now and the clock outlive the engine
// that uses them.
struct Road : ::testing::Test {
  FakeOps ops;
  int touches = 0;
  // The hooks first: the engine's tasks may read them until the engine is gone.
  Time now = Time::Date(2026, 3, 1, 12, 0, 0);
  // Replaces the engine's clock for as long as the fixture lives. The function reads `now` afresh
  // on each call, so a test moves time by assigning to it.
  Override<std::function<Time()>> clock{hooks::Now, [this] { return now; }};
  Engine e{ops, 777, Callbacks{.Touched = [this](const Time&, bool) { ++touches; }}};
  EngineTestPeer peer{e};
  config::Config cfg;
  std::vector<detail::Decision> reached;

  void SetUp() override {
    // Critical freezes the process and blocks its program, a warning does nothing, so the actions
    // in a saved alert also show which tier was used.
    cfg.Responses = {{config::kCritical, {config::kFreeze, config::kBlockProgram}}, {config::kWarn, {}}};
    config::State st;
    st.Baits["passwords"] = bait("passwords", "Passwords", "ok", {{"/Users/ann/passwords.txt", true}});
    e.Configure(cfg, st);
    // Collects the decisions as they come out, so tests can look at decoy and verdict without
    // going through an alert.
    peer->onFinal = [this](const detail::Decision& d) { reached.push_back(d); };
    // The classifier's answer is fixed and easy to recognise: if this warning turned up for a trap
    // kind, trapVerdict would not have replaced it.
    Judged(peer, [] { return classify::Verdict{.Tier = config::kWarn, .Reasons = {"the classifier's"}}; });
    ops.images[kPID] = kImage;
    // The same creation time as in access() below, so that the fake process and the access
    // describe one process, not a PID used again.
    ops.createTimes[kPID] = 5000;
    ops.userSessions.insert(kPID);
  }
  // The path matches no decoy in the configured state, so a hit can come only from the record that
  // a test adds.
  detect::Access access(detect::Op op) {
    return detect::Access{.Time = now, .Op = op, .Path = "/nowhere", .PID = kPID, .CreateTime = 5000, .Image = kImage};
  }
};

TEST_F(Road, TrapKindsTakeTheirOwnDecoyAndVerdict) {
  // The same access is sent twice, first without its record and then with it, so the record is the
  // only difference.
  detect::Access a = access(detect::Op::Swap);
  e.HandleAccess(a);  // no record, no decoy path: nothing
  EXPECT_TRUE(reached.empty());
  a.Swap = std::make_shared<detect::Swap>(detect::Swap{.Bait = "bc1qbait", .Replacement = "bc1qevil"});
  e.HandleAccess(a);
  ASSERT_EQ(reached.size(), 1u);
  EXPECT_EQ(reached[0].hit.ID, "clipboard");
  EXPECT_EQ(reached[0].hit.Path, "the clipboard");
  // Compares the whole verdict with what swapVerdict gives for this record, which also rules out
  // the classifier's warning.
  EXPECT_EQ(reached[0].verdict, detail::swapVerdict(a.Swap.get()));
  EXPECT_TRUE(peer.State()->touched.empty());  // no sweep count

  detect::Access m = access(detect::Op::Mine);
  // Each further access has a PID of its own, so that it stands for another process and what came
  // before doesn't weigh on it.
  m.PID = 200;
  m.Mine = std::make_shared<detect::Mine>(detect::Mine{.Pool = "pool.example", .Port = 3333});
  e.HandleAccess(m);
  ASSERT_EQ(reached.size(), 2u);
  EXPECT_EQ(reached[1].hit.Path, "pool.example:3333");
  EXPECT_EQ(reached[1].hit.Name, "Mining pool (QVL's fake one on this Mac)");

  detect::Access i = access(detect::Op::Inject);
  i.PID = 300;
  // Still not a configured decoy: the hit comes from the inject record.
  i.Path = "/x/index.js";
  i.Inject = std::make_shared<detect::Inject>(detect::Inject{.Code = true, .Hidden = "hid it"});
  e.HandleAccess(i);
  ASSERT_EQ(reached.size(), 3u);
  // Code and Hidden are both set, and for the access word Code comes first, unlike in
  // injectVerdict.
  EXPECT_EQ(reached[2].hit.Access, "inject");
  EXPECT_EQ(reached[2].hit.ID, "client-code");

  detect::Access el = access(detect::Op::Elevate);
  el.PID = 400;
  el.Elevate = std::make_shared<detect::Elevate>(detect::Elevate{.Point = "mock-folder", .Where = "C:\\Windows \\"});
  e.HandleAccess(el);
  ASSERT_EQ(reached.size(), 4u);
  // The "mock-folder" point picks the look-alike decoy; any other point would give "admin-prompt".
  EXPECT_EQ(reached[3].hit.ID, "windows-lookalike");
  EXPECT_EQ(reached[3].verdict.Elevation, "mock-folder");
}

TEST_F(Road, TrickStarted) {
  const std::string prog = "/Users/ann/Library/evil";
  detect::Access a = access(detect::Op::Elevate);
  // Program is empty, so the path has to be taken out of a quoted command with an argument after
  // it.
  a.Elevate = std::make_shared<detect::Elevate>(detect::Elevate{.Point = "ms-settings", .Data = "\"" + prog + "\" -x"});
  // Four processes run the same image, so only their creation times and rights can tell them
  // apart.
  ops.running[prog] = {501, 502, 503, 504};
  const int64_t at = now.UnixMicros();
  ops.createTimes[501] = at + 1000;       // taken
  ops.createTimes[502] = at - 3'000'000;  // started before the trick
  ops.createTimes[503] = at - 1'000'000;  // taken, earlier
  ops.createTimes[504] = at;              // not elevated
  // 502 is elevated as well, so that its age alone rules it out, while 504 has the right age and
  // fails only here.
  ops.elevated = {501, 502, 503};
  const auto got = peer->trickStarted(a);
  EXPECT_EQ(got.program, prog);
  // Ordered by creation time and not by PID: 503 started a second before the trick, 501 a
  // millisecond after it.
  EXPECT_EQ(got.pids, (std::vector<uint32_t>{503, 501}));
  // A script host, a relative program, a warn point or the look-alike folder: nothing.
  for (const detect::Elevate& r : {detect::Elevate{.Point = "ms-settings", .Program = "/bin/sh"},
                                   detect::Elevate{.Point = "ms-settings", .Program = "evil"},
                                   detect::Elevate{.Point = "folder", .Warn = true, .Program = prog},
                                   detect::Elevate{.Point = "mock-folder", .Program = prog}}) {
    // Everything else stays as it was for the case that found two processes, so each record is
    // turned away for its own sake.
    a.Elevate = std::make_shared<detect::Elevate>(r);
    EXPECT_TRUE(peer->trickStarted(a).pids.empty());
  }
  EXPECT_FALSE(peer->injectedNow(kPID));
  // Nothing but the note has changed since the line before, which shows that the answer is asked
  // for each time.
  ops.injected[kPID] = Injection{.Note = "a thread it didn't start"};
  EXPECT_TRUE(peer->injectedNow(kPID));
}

TEST_F(Road, Blind) {
  int undos = 0;
  detect::Access a = access(detect::Op::Blind);
  // Strong goes with the critical tier expected below; the later record without it comes out as a
  // warning. Undo counts its calls, so the end of the test can tell that it ran once.
  a.Blind = std::make_shared<detect::Blind>(detect::Blind{
      .Kind = "exclusion", .Key = "k1", .Target = "C:\\Users", .What = "excluded C:\\Users from scanning",
      .Strong = true, .Undo = [&] {
        ++undos;
        return std::pair<std::string, Status>{"removed the exclusion", Ok()};
      }});
  e.HandleAccess(a);
  ASSERT_EQ(ops.saved.size(), 1u);
  const alerts::Alert first = ops.saved[0];
  EXPECT_EQ(first.Kind, "defender");
  EXPECT_EQ(first.Tier, config::kCritical);
  // "Possible stealer" opens the critical title, whereas the warning near the end of the test has
  // a plain sentence.
  EXPECT_EQ(first.Title, "Possible stealer: stealer hid something from the malware scanner");
  EXPECT_EQ(first.Summary, "stealer excluded C:\\Users from scanning. QVL put it back");
  EXPECT_EQ(first.Baits.at(0).ID, "defender");
  EXPECT_EQ(first.Baits.at(0).Path, "C:\\Users");
  EXPECT_EQ(first.Baits.at(0).Access, "change");
  // The two configured answers come first, then putting the change back, which isn't in Responses
  // but comes from the record's Undo.
  ASSERT_EQ(first.Actions.size(), 3u);
  EXPECT_EQ(first.Actions[0].Detail, "1 process(es) frozen");
  EXPECT_EQ(first.Actions[1].Action, "block-program");
  EXPECT_EQ(first.Actions[1].Detail, kImage);
  EXPECT_EQ(first.Actions[2].Action, "put-back");
  EXPECT_EQ(first.Actions[2].Detail, "removed the exclusion");
  // Block and freeze both keep the alert's ID, so that what was done can be traced back to the
  // alert.
  EXPECT_EQ(ops.state.Blocked.at(0).AlertID, first.ID);
  EXPECT_EQ(first.Verdict.Reasons.back(), "done by " + kImage);
  EXPECT_EQ(ops.state.Frozen.at(0).AlertID, first.ID);
  // One message on the desktop. The count is checked again after the second change, when it must
  // not have grown.
  EXPECT_EQ(ops.desktop.size(), 1u);
  EXPECT_EQ(touches, 1);
  EXPECT_EQ(ops.logs.back(), "alert " + first.ID + ": " + first.Title + " [critical] actions=3");

  // The same key within 30 s: only a line.
  ops.logs.clear();
  // One second short of the 30, so the repeat is still dropped: a line in the log, nothing saved
  // and, as the last check shows, no second Undo.
  now = now.Add(29s);
  e.HandleAccess(a);
  EXPECT_EQ(ops.logs, std::vector<std::string>{"defender watch: excluded C:\\Users from scanning (reported already)"});
  EXPECT_EQ(ops.saved.size(), 1u);

  // Another key of the same process within 120 s joins the alert, unannounced.
  detect::Access b = a;
  // Another key, so the 30 s rule doesn't apply, and no Undo, so nothing is put back for this one.
  b.Blind = std::make_shared<detect::Blind>(detect::Blind{.Kind = "protection", .Key = "k2",
                                                          .Target = "real-time protection",
                                                          .What = "switched off real-time protection"});
  e.HandleAccess(b);
  ASSERT_EQ(ops.saved.size(), 2u);
  // Saved again under the same ID, now with both decoys: the alert is updated, not followed by
  // another.
  EXPECT_EQ(ops.saved[1].ID, first.ID);
  EXPECT_EQ(ops.saved[1].Baits.size(), 2u);
  EXPECT_EQ(ops.saved[1].Verdict.Reasons.back(), "it also switched off real-time protection");
  EXPECT_EQ(ops.desktop.size(), 1u);
  EXPECT_EQ(ops.logs.back(), "alert " + first.ID + ": it also switched off real-time protection");

  // An empty key is handled every time; after 120 s of silence, a new alert.
  now = now.Add(121s);
  detect::Access c = a;
  // No Key, so the second of the two calls below isn't dropped as a repeat. No Strong either,
  // hence the warning.
  c.Blind = std::make_shared<detect::Blind>(detect::Blind{.Kind = "abe", .Target = "Chrome", .What = "x"});
  e.HandleAccess(c);
  e.HandleAccess(c);
  // Two more saves: the first call makes a new alert because 121 s have passed since the last
  // change, and the second joins it at once.
  ASSERT_EQ(ops.saved.size(), 4u);
  EXPECT_NE(ops.saved[2].ID, first.ID);
  EXPECT_EQ(ops.saved[3].ID, ops.saved[2].ID);
  EXPECT_EQ(ops.saved[2].Tier, config::kWarn);
  EXPECT_EQ(ops.saved[2].Title, "stealer switched off Chrome's password protection");
  // The first change ran its Undo. The repeat of it was dropped before that, and the other records
  // have none.
  EXPECT_EQ(undos, 1);
}

// The blind road freezes as the decoy road does: a pending record right
// after the freeze, the guard that lets go whatever the state doesn't
// record, a state write tried twice, and an isolation already in force kept.
TEST_F(Road, BlindRecordsAndGuardsItsFreeze) {
  // Isolation is the answer after the freeze, and that gives the test a moment to step in: once
  // the process is frozen, but before the freeze is in the final state.
  cfg.Responses = {{config::kCritical, {config::kFreeze, config::kIsolate}}, {config::kWarn, {}}};
  e.Configure(cfg, config::State{});
  ops.forensics = [](uint32_t, alerts::Process&) {};
  // An isolation from an hour ago, with its own alert, that the new alert must not take over.
  ops.state.Isolation = config::Isolation{.Since = now.Add(-1h), .AlertID = "earlier", .Method = "wfp"};
  std::function<void()> atIsolate;
  // Runs before calls into the fake system. Only Isolate is acted on, through a function that can
  // be swapped, so each part of the test can do something else at the same moment.
  ops.before = [&](std::string_view method) {
    if (method == "Isolate" && atIsolate) atIsolate();
  };
  // Sets up a new process for each change, with a key of its own so it isn't dropped as a repeat.
  // The creation time is ten times the PID, so 201 gets 2010, and a mix-up of processes would
  // show.
  const auto change = [&](uint32_t pid, std::string key) {
    ops.images[pid] = kImage;
    ops.createTimes[pid] = pid * 10;
    ops.userSessions.insert(pid);
    detect::Access a = access(detect::Op::Blind);
    a.PID = pid;
    a.CreateTime = pid * 10;
    a.Blind = std::make_shared<detect::Blind>(
        detect::Blind{.Kind = "exclusion", .Key = std::move(key), .Target = "/Users", .What = "excluded /Users",
                      .Strong = true});
    return a;
  };
  const auto pending = [&] {
    // The lock guards the fake's state while it is read, since the engine may be working on it.
    std::lock_guard g(ops.mu);
    std::vector<uint32_t> out;
    for (const auto& p : ops.state.Pending) out.push_back(p.PID);
    return out;
  };

  std::vector<uint32_t> pendingAtIsolate;
  atIsolate = [&] { pendingAtIsolate = pending(); };
  // Nothing goes wrong in this first run; it only looks at the state in the middle of the answer.
  e.HandleAccess(change(201, "k1"));
  EXPECT_EQ(pendingAtIsolate, std::vector<uint32_t>{201}) << "recorded right after the freeze";
  // Once the process is in Frozen, the pending record has done its work and is taken out, so it is
  // never left in both.
  EXPECT_TRUE(pending().empty());
  ASSERT_EQ(ops.state.Frozen.size(), 1u);
  EXPECT_EQ(ops.state.Frozen[0].PID, 201u);
  EXPECT_EQ(ops.state.Frozen[0].CreateTime, 2010);
  ASSERT_TRUE(ops.state.Isolation);
  // The isolation already in force keeps its alert's ID.
  EXPECT_EQ(ops.state.Isolation->AlertID, "earlier");
  EXPECT_TRUE(ops.resumed.empty());
  // Frozen and held, and not let go: the guard leaves alone what the state has recorded.
  EXPECT_EQ(ops.holds, std::vector<std::vector<uint32_t>>{{201}});

  // The state write fails twice: kept frozen and held, the pending record
  // left for the next start, and the alert says it wasn't recorded.
  atIsolate = [&] { ops.failUpdates = 2; };
  // The failures are armed at Isolate, after the pending record was written, so it is the final
  // write that fails, at both tries.
  e.HandleAccess(change(202, "k2"));
  EXPECT_TRUE(ops.resumed.empty());
  EXPECT_EQ(pending(), std::vector<uint32_t>{202});
  // Still the one from the first run: 202 never got into Frozen, and its pending record is what
  // remains of it.
  EXPECT_EQ(ops.state.Frozen.size(), 1u);
  ASSERT_FALSE(ops.saved.empty());
  EXPECT_EQ(ops.saved.back().Actions.at(0).Detail, "1 process(es) frozen; not recorded in QVL's state");

  // Broken off after the freeze: let go, and its pending record with it.
  atIsolate = [] { throw std::runtime_error("the service broke"); };
  // The exception must reach the caller and still undo the freeze on its way out.
  EXPECT_THROW(e.HandleAccess(change(203, "k3")), std::runtime_error);
  // The whole list is compared, so it also shows that 201 and 202 weren't let go along with 203.
  EXPECT_EQ(ops.resumed, std::vector<std::vector<uint32_t>>{{203}});
  // The clean-up takes out the record of 203 alone and leaves the one from the failed write.
  EXPECT_EQ(pending(), std::vector<uint32_t>{202});
}

// Calls the wording functions directly, with no engine, for mixes that the tests above don't
// reach.
TEST(Blind, ReasonsAndNames) {
  const detect::Blind file{.Kind = "browser-file", .What = "dropped x.dll",
                           .Setting = "C:\\Program Files\\Google\\Chrome\\Application\\x.dll"};
  // An empty image gives "A program running as administrator", and with the warn tier the advice
  // to delete the file is added.
  EXPECT_EQ(detail::blindReasons(file, "", config::kWarn),
            (std::vector<std::string>{"A program running as administrator dropped x.dll", "the file: " + file.Setting,
                                      "delete that file, then reinstall the browser, so that it runs only its own "
                                      "programs again"}));
  // The same record with an image and the critical tier gives two reasons instead of three.
  EXPECT_EQ(detail::blindReasons(file, "/x/tool", config::kCritical).size(), 2u);
  EXPECT_EQ(detail::browserOfFile(file.Setting), "Chrome");
  EXPECT_EQ(detail::browserOfFile("C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\a"), "Edge");
  // A path in no known browser folder gets a general name, not an empty one, so that sentences
  // built with it still read well.
  EXPECT_EQ(detail::browserOfFile("/tmp/x"), "the browser");
  const detect::Blind blocked{.Kind = "protection", .Blocked = true};
  EXPECT_EQ(detail::blindReasons(blocked, "/x/tool", config::kCritical).size(), 2u);
  alerts::Alert al;
  // The alert has no process yet, so the title begins with "Something"; the summary is the
  // verdict's first reason.
  detail::describeBlind(al, file, false, classify::Verdict{.Tier = config::kWarn, .Reasons = {"first"}});
  EXPECT_EQ(al.Title, "Something put a program into Chrome's folder");
  EXPECT_EQ(al.Summary, "first");
  // The image is a system tool that others use, so the title keeps "Something" and names the tool
  // in brackets rather than blaming it.
  al.Process = alerts::Process{.Image = "/usr/bin/reg"};
  detail::describeBlind(al, blocked, true, classify::Verdict{.Tier = config::kCritical});
  EXPECT_EQ(al.Title, "Something tried to switch the malware scanner off (with reg)");
}

}  // namespace
}  // namespace qvl::engine

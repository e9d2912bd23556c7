// The sweep, wreck and team detectors and the process queries they share,
// with the fake Ops and the engine's clock moved by hand.
#include <gtest/gtest.h>

#include "base/hooks.h"
#include "engine/engine.h"
#include "engine/fakeops_test.h"
#include "engine/internal.h"
#include "engine/peer_test.h"

namespace qvl::engine {
namespace {

using namespace std::chrono_literals;
using testing::FakeOps;

const std::string kHome = "/Users/ann/passwords.txt";
const std::string kDesktop = "/Users/ann/Desktop/Passwords.txt";

struct Detectors : ::testing::Test {
  FakeOps ops;
  // The hooks first: the engine's tasks may read them until the engine is gone.
  Time now = Time::Date(2026, 3, 1, 12, 0, 0);
  Override<std::function<Time()>> clock{hooks::Now, [this] { return now; }};
  Engine e{ops, 777};
  EngineTestPeer peer{e};

  void SetUp() override {
    config::Config cfg;
    config::State st;
    st.Baits["exodus"] = bait("exodus", "Exodus wallet", "ok", {});
    st.Baits["vivaldi"] = bait("vivaldi", "Vivaldi browser profile", "ok", {});
    st.Baits["custom-1"] = bait("custom-1", "", "ok", {});
    e.Configure(cfg, st);
    for (uint32_t pid : {100u, 200u, 300u}) {
      ops.createTimes[pid] = pid * 10;
      ops.userSessions.insert(pid);
    }
  }
  std::vector<std::string> touch(uint32_t pid, const std::string& id) { return peer->touch(pid, id, now); }
};

TEST_F(Detectors, SweepCountsUnitsWithinTwoMinutes) {
  // The four plain decoy files are one unit.
  for (const char* id : {"home-passwords", "documents-passwords", "desktop-passwords", "seed-phrase"})
    EXPECT_EQ(touch(100, id), std::vector<std::string>{"files"});
  touch(100, "exodus");
  now = now.Add(119s);
  const auto units = touch(100, "vivaldi");
  ASSERT_EQ(units, (std::vector<std::string>{"exodus", "files", "vivaldi"}));
  const classify::Verdict v = peer->sweepVerdict(units, classify::Verdict{.Tier = config::kWarn, .Reasons = {"x"}});
  EXPECT_EQ(v.Tier, config::kCritical);
  EXPECT_EQ(v.Reasons, (std::vector<std::string>{
                           "it read the data of 3 different apps within 2 minutes (Exodus wallet, your "
                           "password/recovery files, Vivaldi browser profile): stealers sweep everything, real apps "
                           "only touch their own",
                           "x"}));
  EXPECT_EQ(v.Swept, units);
  EXPECT_FALSE(v.Evasion);

  // Exactly 120 s after the first reads, they are outside.
  now = now.Add(1s);
  EXPECT_EQ(touch(100, "custom-1"), (std::vector<std::string>{"custom-1", "vivaldi"}));
  // A reused process ID starts empty.
  ops.createTimes[100] = 99;
  EXPECT_EQ(touch(100, "exodus"), std::vector<std::string>{"exodus"});
  // A decoy not in the catalog is its own unit, named by its ID.
  EXPECT_EQ(peer->unitNames({"custom-1", "files", "gone"}),
            (std::vector<std::string>{"custom-1", "your password/recovery files", "gone"}));
}

TEST_F(Detectors, WreckNeedsTwoFolders) {
  EXPECT_TRUE(peer->wreck(100, "exodus", "/Users/ann/Library/x", now).empty());  // not a plain decoy file
  EXPECT_EQ(peer->wreck(100, "home-passwords", kHome, now), std::vector<std::string>{"/users/ann"});
  EXPECT_EQ(peer->wreck(100, "home-passwords", kHome, now).size(), 1u);  // the same file twice
  const auto folders = peer->wreck(100, "desktop-passwords", kDesktop, now);
  ASSERT_EQ(folders, (std::vector<std::string>{"/users/ann", "/users/ann/desktop"}));

  classify::Verdict earlier{.Tier = config::kWarn, .Reasons = {"x"}, .Elevation = "a trick"};
  classify::Verdict v = peer->wreckVerdict(folders, "write", earlier);
  EXPECT_EQ(v.Reasons.front(),
            "it went to overwrite files of yours in 2 different folders within 2 minutes (ann, desktop): ransomware "
            "and wipers rewrite everything they find, real programs only change what you open in them");
  EXPECT_TRUE(v.Evasion);
  EXPECT_EQ(v.Elevation, "a trick");
  EXPECT_TRUE(v.Swept.empty());
  v = peer->wreckVerdict(folders, "delete", classify::Verdict{});
  EXPECT_EQ(v.Reasons,
            std::vector<std::string>{"it deleted files of yours in 2 different folders within 2 minutes (ann, "
                                     "desktop): a wiper, or ransomware removing what it has encrypted a copy of, "
                                     "goes through everything it finds"});
  EXPECT_FALSE(v.Evasion);
}

TEST_F(Detectors, TeamsOfProcesses) {
  const auto join = [&](uint32_t pid, const std::string& id) { return peer->joinTeam(pid, id, "/p" + std::to_string(pid), now); };
  // Two programs reading the same two units are no team.
  EXPECT_TRUE(join(100, "exodus").members.empty());
  EXPECT_TRUE(join(200, "exodus").members.empty());
  EXPECT_TRUE(join(200, "home-passwords").members.empty());
  EXPECT_TRUE(join(100, "seed-phrase").members.empty());
  EXPECT_TRUE(join(100, "seed-phrase").members.empty());  // recorded once
  EXPECT_EQ(peer.State()->team.size(), 4u);

  now = now.Add(60s);
  const detail::Team t = join(300, "vivaldi");
  ASSERT_EQ(t.units, (std::vector<std::string>{"exodus", "files", "vivaldi"}));
  ASSERT_EQ(t.members.size(), 3u);
  EXPECT_EQ(t.members[0].pid, 100u);
  EXPECT_EQ(t.members[0].unit, "exodus");
  EXPECT_EQ(t.members[2].image, "/p300");

  const classify::Verdict v =
      peer->teamVerdict({"exodus", "files", "vivaldi"}, 2, classify::Verdict{.Reasons = {"x"}, .Evasion = true});
  EXPECT_EQ(v.Reasons.front(),
            "2 programs together read the data of 3 different apps within 2 minutes (Exodus wallet, your "
            "password/recovery files, Vivaldi browser profile), this one among them: a stealer splitting its work "
            "up so that no single program looks like one");
  EXPECT_TRUE(v.Evasion);
  EXPECT_TRUE(peer->teamVerdict({"a", "b", "c"}, 1, {}).Reasons.front().starts_with("Several programs together"));

  // The first reads age out: exactly 120 s old is outside.
  now = now.Add(60s);
  EXPECT_TRUE(join(300, "custom-1").members.empty());
  EXPECT_EQ(peer.State()->team.size(), 2u);
}

TEST_F(Detectors, WhoCanSweep) {
  EXPECT_TRUE(peer->sweepable(100));
  ops.elevated.insert(100);  // root, alive
  EXPECT_FALSE(peer->sweepable(100));
  // The test reader, named as the decision names it: by its ID, and by its
  // start time when the request gives one.
  ops.pendingTest = TestRequest{.PID = 200, .Nonce = "200", .Since = now};
  EXPECT_FALSE(peer->sweepable(200));
  ops.pendingTest->CreateTime = 2000;
  EXPECT_FALSE(peer->sweepable(200));
  ops.pendingTest->CreateTime = 1999;
  EXPECT_TRUE(peer->sweepable(200)) << "another process that got the reader's ID";
  ops.pendingTest = TestRequest{.PID = 200, .Nonce = "200", .Since = now.Add(-121s)};
  EXPECT_TRUE(peer->sweepable(200)) << "a request past its life";
  ops.pendingTest.reset();
  // Outside a login: alive, or gone with a service account or no user ID.
  ops.userSessions.clear();
  EXPECT_FALSE(peer->sweepable(300));
  ops.createTimes.erase(300);
  EXPECT_FALSE(peer->sweepable(300));
  peer.State()->sids[300] = "1000";
  EXPECT_TRUE(peer->sweepable(300));
  peer.State()->sids[300] = "999";
  EXPECT_FALSE(peer->sweepable(300));
  peer.State()->sids[300] = "2147483648";
  EXPECT_FALSE(peer->sweepable(300));
}

TEST_F(Detectors, Ancestors) {
  EXPECT_TRUE(peer->ancestors(0).empty());
  ops.ancestors[100] = {{.PID = 50, .Image = "/bin/zsh", .CreateTime = 500},
                        {.PID = 40, .Image = "C:\\Windows\\SvcHost.exe", .CreateTime = 400},
                        {.PID = 30, .Image = "/sbin/launchd", .CreateTime = 300}};
  ops.createTimes[50] = 500;
  ops.createTimes[40] = 400;
  ops.createTimes[30] = 301;  // its ID names another process now
  ops.commandLines[50] = "zsh -l";
  ops.lineage[40] = {{.PID = 20, .Image = "/old", .CreateTime = 200}, {.PID = 10, .Image = "/older"}};
  ops.createTimes[20] = 200;
  const auto a = peer->ancestors(100);
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[0].CmdLine, "zsh -l");  // its parent is a service host
  EXPECT_EQ(a[1].PID, 40u);
  EXPECT_FALSE(a[2].Exited);  // recorded, still running with the same start
  EXPECT_TRUE(a[3].Exited);
}

// The decision keeps a sweep of 3 units and a team of 2 programs, and gives
// their verdicts.
TEST(Decision, SweepAndTeam) {
  FakeOps ops;
  Time now = Time::Date(2026, 3, 1, 12, 0, 0);
  Override<std::function<Time()>> clock{hooks::Now, [&] { return now; }};
  Engine e{ops, 777};
  EngineTestPeer peer{e};
  config::Config cfg;
  config::State st;
  st.Baits["home-passwords"] = bait("home-passwords", "", "ok", {{kHome, true}});
  st.Baits["exodus"] = bait("exodus", "Exodus wallet", "ok", {{"/Users/ann/seed.seco", true}});
  st.Baits["vivaldi"] = bait("vivaldi", "Vivaldi browser profile", "ok", {{"/Users/ann/Login Data", true}});
  e.Configure(cfg, st);
  Judged(peer, [] { return classify::Verdict{.Tier = config::kWarn, .Reasons = {"scripted"}}; });
  std::vector<detail::Decision> reached;
  peer->onFinal = [&](const detail::Decision& d) { reached.push_back(d); };
  for (uint32_t pid : {100u, 200u}) {
    ops.createTimes[pid] = pid;
    ops.userSessions.insert(pid);
    ops.images[pid] = "/Users/ann/Downloads/p" + std::to_string(pid);
  }
  const auto read = [&](uint32_t pid, const std::string& path) {
    reached.clear();
    peer.State()->incidents.clear();  // no alert joins: each read is judged
    e.HandleAccess(detect::Access{.Time = now, .Op = detect::Op::Read, .Path = path, .PID = pid});
    return reached.empty() ? classify::Verdict{} : reached[0].verdict;
  };
  read(100, kHome);
  read(200, "/Users/ann/seed.seco");
  now = now.Add(10s);
  classify::Verdict v = read(200, "/Users/ann/Login Data");
  EXPECT_EQ(v.Reasons.front(),
            "2 programs together read the data of 3 different apps within 2 minutes (Exodus wallet, your "
            "password/recovery files, Vivaldi browser profile), this one among them: a stealer splitting its work up "
            "so that no single program looks like one");
  ASSERT_EQ(reached.size(), 1u);
  ASSERT_EQ(reached[0].team.size(), 1u);
  EXPECT_EQ(reached[0].team[0].pid, 100u);

  read(100, "/Users/ann/seed.seco");
  v = read(100, "/Users/ann/Login Data");
  EXPECT_EQ(v.Swept, (std::vector<std::string>{"exodus", "files", "vivaldi"}));
  EXPECT_TRUE(v.Reasons.front().starts_with("it read the data of 3 different apps within 2 minutes"));
  EXPECT_TRUE(reached[0].team.empty());  // a sweep of its own needs no team
}

}  // namespace
}  // namespace qvl::engine

/*
 * Runs an engine against FakeOps, whose tables a test fills to answer the engine's questions and
 * whose records show what the engine asked or told. A case usually sets up ops, calls Configure or
 * another engine method, then checks the return value, the state reached through peer, or the
 * records in ops. Time comes from the fixture's now, so marks and own deletions age only when a
 * test moves it or backdates an entry. The BaitRef cases add folders and a profile list on disk,
 * and the ProcessDetails case looks at live processes instead of tables.
 */
#include "engine/engine.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "baits/embedded.h"
#include "baits/home_test.h"
#include "base/hooks.h"
#include "base/testutil.h"
#include "engine/fakeops_test.h"
#include "engine/internal.h"
#include "engine/peer_test.h"
#include "eswatch/casetable_test.h"

namespace qvl::engine {

namespace {

using testing::FakeOps;

struct EngineTest : ::testing::Test {
  // Members are destroyed in reverse order, so the engine goes before the clock override, the time
  // that override reads and the ops it was built on. Keep e below all three.
  FakeOps ops;
  // The hooks first: the engine's tasks may read them until the engine is gone.
  Time now = Time::Date(2026, 3, 1, 12, 0, 0);
  // The lambda reads now at each call, so assigning now in a test moves the engine's clock with no
  // new override.
  Override<std::function<Time()>> clock{hooks::Now, [this] { return now; }};
  Engine e{ops, 777};
  EngineTestPeer peer{e};
};

TEST_F(EngineTest, ConfigureIndexesWatchedDecoyFiles) {
  config::State st;
  // A path needs both an "ok" bait and a true beside the file. Here readme fails on its false and
  // old.dat on the retired status, so Passwords.txt is the one path indexed.
  st.Baits["passwords"] = bait("passwords", "Passwords", "ok",
                               {{"/Users/ann/Documents/Passwords.txt", true}, {"/Users/ann/Documents/readme", false}});
  st.Baits["old"] = bait("old", "Old wallet", "retired", {{"/Users/ann/old.dat", true}});

  EXPECT_FALSE(e.IsBait("/Users/ann/Documents/Passwords.txt")) << "no decoy before the first Configure";
  EXPECT_FALSE(peer->currentClassifier());
  e.Configure(config::Config{}, st);
  ASSERT_TRUE(peer->currentClassifier());

  // Dot segments, doubled slashes, a step up through x/.. and a trailing slash all reduce to the
  // indexed path before the look-up.
  for (const char* p : {"/Users/ann/Documents/Passwords.txt", "/Users/ann/./Documents//Passwords.txt",
                        "/Users/ann/x/../Documents/Passwords.txt/"}) {
    EXPECT_EQ(e.IsBait(p), std::optional<std::string>("passwords")) << p;
  }
  // In order: an unwatched file, a retired bait's file, the folder holding a decoy, an empty path,
  // and the decoy's path in another case.
  for (const char* p : {"/Users/ann/Documents/readme", "/Users/ann/old.dat", "/Users/ann/Documents", "",
                        "/USERS/ANN/documents/passwords.TXT"})
    EXPECT_FALSE(e.IsBait(p)) << p;
  // Names are kept for retired baits as well, unlike paths: "old" is listed here although its file
  // was refused above.
  EXPECT_EQ(peer.State()->baitNames,
            (std::map<std::string, std::string>{{"old", "Old wallet"}, {"passwords", "Passwords"}}));

  // A reload replaces the look-ups whole.
  e.Configure(config::Config{}, config::State{});
  EXPECT_FALSE(e.IsBait("/Users/ann/Documents/Passwords.txt"));
  EXPECT_TRUE(peer.State()->baitNames.empty());
}

// The same table pins the watch: both compare decoy paths exactly.
TEST_F(EngineTest, DecoyPathsAreComparedWithTheirCase) {
  config::State st;
  std::vector<std::pair<std::string, bool>> files;
  // Every table decoy is marked watched under one bait, so a row can fail only on how its path
  // compares.
  for (const std::string& f : eswatch::casetable::kCaseDecoys) files.emplace_back(f, true);
  st.Baits["case"] = bait("case", "Case", "ok", files);
  e.Configure(config::Config{}, st);
  for (const auto& row : eswatch::casetable::kCaseTable) EXPECT_EQ(e.IsBait(row.path).has_value(), row.decoy) << row.path;
}

TEST_F(EngineTest, ClassifierHooksReachOps) {
  config::Config cfg;
  config::IgnoreRule rule;
  rule.Path = "/opt/tool";
  cfg.Ignore = {rule};
  e.Configure(cfg, config::State{});
  // Filled after Configure on purpose: the classifier's hooks must ask ops when they are called,
  // since values copied at Configure would be empty here.
  ops.hashes["/bin/x"] = "abc";
  ops.commandLines[42] = "x --y";
  const auto c = peer->currentClassifier();
  ASSERT_EQ(c->Ignore.size(), 1u);
  EXPECT_EQ(c->Hash("/bin/x"), "abc");
  EXPECT_EQ(c->CommandLine(42), "x --y");
}

TEST_F(EngineTest, Touchable) {
  // These IDs are refused even with no settings loaded and a usable image path; 777 is the ID this
  // engine was built with.
  for (uint32_t pid : {0u, 4u, 777u}) EXPECT_FALSE(peer->touchable(pid, "/tmp/x")) << pid;
  EXPECT_TRUE(peer->touchable(100, "")) << "before the first Configure every other process is";
  e.Configure(config::Config{}, config::State{});
  EXPECT_TRUE(peer->touchable(100, "/tmp/x"));
  // The same call passed before Configure. Once settings are loaded an empty image is enough to
  // refuse, while the engine's own ID stays refused either way.
  EXPECT_FALSE(peer->touchable(100, "")) << "a process without an image is protected";
  EXPECT_FALSE(peer->touchable(777, "/tmp/x"));
}

TEST_F(EngineTest, OwnCopy) {
  ops.self = {"/usr/local/bin/qvl"};
  // Process 11 has no entry, so CreateTime answers 0 for it; process 12 has a start time but is
  // missing from elevated. Each lacks one of the two proofs, and either gap turns a matching image
  // from self into disguise.
  ops.createTimes = {{10, 1}, {12, 1}};
  ops.elevated = {10, 11};
  struct Case {
    uint32_t pid;
    std::string image;
    bool self, disguise;
  };
  const Case cases[] = {
      {10, "/tmp/other", false, false},          // not our program
      {10, "/usr/local/bin/qvl", true, false},   // the service itself
      {11, "/usr/local/bin/qvl", false, true},   // start time unknown
      {12, "/usr/local/bin/qvl", false, true},   // not root: a disguise
  };
  for (const auto& c : cases) {
    const detail::OwnCopy got = peer->ownCopy(c.pid, c.image);
    EXPECT_EQ(got.self, c.self) << c.pid << " " << c.image;
    EXPECT_EQ(got.disguise, c.disguise) << c.pid << " " << c.image;
  }
}

TEST_F(EngineTest, EvasionMarks) {
  // A start time of 0 means unknown, so the mark for 51 is stored without one and can't be
  // compared later.
  ops.createTimes = {{50, 1000}, {51, 0}};
  e.NoteEvasion(50, "it gave this file a second name");
  e.NoteEvasion(51, "noted without a start time");
  EXPECT_EQ(peer->evasion(50), "it gave this file a second name");
  EXPECT_EQ(peer->evasion(52), "");

  // A mark taken when the start time was unknown applies to whoever has the ID.
  ops.createTimes[51] = 999;
  EXPECT_EQ(peer->evasion(51), "noted without a start time");
  // Another process reusing the ID has no mark; an unreadable one still has it.
  ops.createTimes[50] = 2000;
  EXPECT_EQ(peer->evasion(50), "");
  ops.createTimes[50] = 0;
  // The mismatch at 2000 hid the mark without erasing it, so it shows again once the start time
  // can't be read.
  EXPECT_EQ(peer->evasion(50), "it gave this file a second name");
  // Restores the matching start time, so the checks below can fail on age alone.
  ops.createTimes[50] = 1000;

  now = now.Add(detail::kMarkLife);
  EXPECT_EQ(peer->evasion(50), "it gave this file a second name") << "exactly 30 minutes old still counts";
  now = now.Add(std::chrono::milliseconds(1));
  EXPECT_EQ(peer->evasion(50), "");
  // A new note prunes the old marks.
  e.NoteEvasion(53, "later");
  // Marks 50 and 51 are both a millisecond past their life, so noting 53 drops them and leaves
  // one. Process 53 has no start time in the table, hence the 0 below.
  EXPECT_EQ(peer.State()->marks.size(), 1u);
  EXPECT_EQ(peer.State()->marks.at(53).createTime, 0);
}

TEST_F(EngineTest, TouchCount) {
  detect::Access a;
  a.PID = 9;
  a.Path = "/Users/ann/Passwords.txt";
  // Starts 100 ms into the second, so the touch 800 ms later lands at 900 ms and still shares its
  // second.
  a.Time = Time::Date(2026, 3, 1, 10, 0, 0, 100'000'000);
  peer->touchCount(a, false);  // no hook: nothing happens
  EXPECT_TRUE(peer.State()->touchSeen.empty());

  std::vector<std::pair<Time, bool>> counted;
  // The hook writes to counted by reference, so counted is declared first and outlives this
  // engine.
  Engine counting(ops, 777, {.Touched = [&](const Time& t, bool quiet) { counted.emplace_back(t, quiet); }});
  EngineTestPeer p(counting);
  p->touchCount(a, true);
  detect::Access same = a;
  same.Time = a.Time.Add(std::chrono::milliseconds(800));
  same.Path = "/Users/ann/./Passwords.txt";
  p->touchCount(same, false);
  ASSERT_EQ(counted.size(), 1u) << "same process, file and second";
  // The first touch of a key decides what is reported: its exact time and its quiet flag, not
  // those of the repeat.
  EXPECT_EQ(counted[0], std::make_pair(a.Time, true));
  // A name that differs only in case is another file here: its touch counts.
  detect::Access cased = same;
  cased.Path = "/Users/ann/passwords.txt";
  p->touchCount(cased, false);
  ASSERT_EQ(counted.size(), 2u) << "another file in the same second";

  detect::Access next = a;
  // A full second later gives a new key, as does the other process ID below. With the first touch
  // and the cased path that makes four.
  next.Time = a.Time.Add(std::chrono::seconds(1));
  p->touchCount(next, false);
  detect::Access other = a;
  other.PID = 10;
  p->touchCount(other, false);
  EXPECT_EQ(counted.size(), 4u);

  // Without a time the clock's now is used.
  detect::Access untimed = a;
  untimed.Time = Time();
  p->touchCount(untimed, false);
  ASSERT_EQ(counted.size(), 5u);
  EXPECT_EQ(counted.back().first, now);

  // Past 4,096 keys the set starts over and a key counts again.
  for (int i = 0; p.State()->touchSeen.size() < 4097; ++i) {
    detect::Access k = a;
    // IDs from 1000 up stay clear of 9 and 10, so each pass adds a fresh key and the loop reaches
    // 4,097.
    k.PID = 1000 + i;
    p->touchCount(k, false);
  }
  const size_t before = counted.size();
  // This key was counted at the start, so it counts again only because the full set is emptied
  // before the duplicate check. It is then the single key left.
  p->touchCount(a, false);
  EXPECT_EQ(counted.size(), before + 1) << "the next touch starts the set over";
  EXPECT_EQ(p.State()->touchSeen.size(), 1u);
}

TEST_F(EngineTest, SystemAlertReport) {
  struct Case {
    std::string minTier;  // "" keeps "warn"
    bool configured;
    std::string tier;
    bool phone;
  };
  // An empty minimum acts as "warn", so "info" stays off the phone. An unknown minimum such as
  // "bogus" ranks below every tier and lets "info" through.
  const Case cases[] = {
      {"", false, "warn", true},     {"", true, "info", false},          {"critical", true, "warn", false},
      {"critical", true, "critical", true}, {"info", true, "info", true}, {"bogus", true, "info", true},
  };
  for (const auto& c : cases) {
    // Fresh ops and engine for each row, so the counts start at zero and no settings carry over.
    FakeOps fresh;
    Engine eng(fresh, 777);
    if (c.configured) {
      config::Config cfg;
      cfg.PhoneMinTier = c.minTier;
      eng.Configure(cfg, config::State{});
    }
    eng.SystemAlertReport("tamper", c.tier, "t", "s", {}, std::nullopt);
    EXPECT_EQ(fresh.desktop.size(), 1u);
    EXPECT_EQ(fresh.phone.size(), c.phone ? 1u : 0u) << c.minTier << " " << c.tier;
  }

  alerts::BaitHit hit{"passwords", "Passwords", "/Users/ann/Passwords.txt", "delete", now};
  alerts::Autopsy found;
  found.Answer = "read";
  // FakeOps records the alert before it returns this error, which is why the failed save still
  // appears in ops.saved.
  ops.saveError = Error::New("disk full");
  const alerts::Alert a =
      e.SystemAlertReport("tamper", "critical", "Kept a decoy", "A second app in one day", {hit}, found);
  EXPECT_EQ(a.Kind, "tamper");
  EXPECT_EQ(a.Time, now);
  EXPECT_EQ(a.ID.size(), 20u) << a.ID;
  EXPECT_EQ(a.Status, "open");
  EXPECT_EQ(a.Verdict.Tier, "critical");
  EXPECT_EQ(a.Verdict.Reasons, std::vector<std::string>{"A second app in one day"});
  EXPECT_FALSE(a.Process);
  ASSERT_EQ(a.Baits.size(), 1u);
  EXPECT_EQ(a.Autopsy->Answer, "read");
  // Saved, and still told although the save failed.
  ASSERT_EQ(ops.saved.size(), 1u);
  EXPECT_EQ(ops.saved[0].ID, a.ID);
  EXPECT_EQ(ops.desktop.size(), 1u);
  EXPECT_EQ(ops.phone.size(), 1u);
}

TEST(PhoneToo, Rule) {
  // True as the last argument sends the alert whatever the minimum. With false the tier must rank
  // at least as high as the minimum, and an empty tier ranks below "info".
  EXPECT_TRUE(PhoneToo("info", "critical", true));
  EXPECT_TRUE(PhoneToo("warn", "warn", false));
  EXPECT_FALSE(PhoneToo("warn", "critical", false));
  EXPECT_FALSE(PhoneToo("", "info", false));
  EXPECT_TRUE(PhoneToo("", "", false)) << "0 reaches 0";
}

TEST_F(EngineTest, BlindWithoutDetailIsDropped) {
  detect::Access a;
  a.Op = detect::Op::Blind;
  a.PID = 5;
  e.HandleAccess(a);
  // FakeOps counts log lines and notices too, so zero means the access was dropped before anything
  // was asked, saved or told.
  EXPECT_EQ(ops.Calls(), 0);
}

TEST_F(EngineTest, OwnDeleted) {
  EXPECT_FALSE(e.OwnDeleted("passwords"));
  // The two entries sit on either side of the one-hour limit: 59 minutes still counts, 61 does
  // not. A successful answer uses the entry up, and the expired one is removed as well.
  peer.State()->ownDeletes["passwords"] = {now.Add(-std::chrono::minutes(59)), false};
  peer.State()->ownDeletes["old"] = {now.Add(-std::chrono::minutes(61)), false};
  EXPECT_TRUE(e.OwnDeleted("passwords"));
  EXPECT_FALSE(e.OwnDeleted("passwords")) << "once only";
  EXPECT_FALSE(e.OwnDeleted("old"));
  EXPECT_FALSE(peer.State()->ownDeletes.contains("old"));
}

TEST(TestRequest, StoredForm) {
  TestRequest r;
  r.PID = 4242;
  r.Nonce = "n1";
  r.Since = Time::Date(2026, 3, 1, 12, 0, 0);
  // A zero start time and false flags are left out of the text. Once CreateTime is set below, it
  // appears between pid and nonce.
  EXPECT_EQ(MarshalTestRequest(r), "{\n  \"pid\": 4242,\n  \"nonce\": \"n1\",\n  \"since\": \"2026-03-01T12:00:00Z\"\n}");
  r.CreateTime = 1700000000123456;
  EXPECT_EQ(MarshalTestRequest(r), "{\n  \"pid\": 4242,\n  \"createTime\": 1700000000123456,\n  \"nonce\": \"n1\",\n  "
                                   "\"since\": \"2026-03-01T12:00:00Z\"\n}");
  TestRequest back;
  ASSERT_TRUE(UnmarshalTestRequest(R"({"pid":7,"nonce":"x","since":"2026-03-01T12:00:00+02:00","miner":true})", back));
  EXPECT_EQ(back.PID, 7u);
  EXPECT_TRUE(back.Miner);
  EXPECT_FALSE(back.Clipboard);
  // The offset is kept as written rather than turned into UTC, so the time prints back unchanged.
  EXPECT_EQ(back.Since.RFC3339(), "2026-03-01T12:00:00+02:00");
  EXPECT_FALSE(UnmarshalTestRequest(R"({"pid":"x"})", back));
}

// The decoy reference over the real catalog and a person's real folders.
class BaitRef : public baits::PersonHome {
 protected:
  FakeOps ops;
  Engine e{ops, 777};
  EngineTestPeer peer{e};
  std::string chrome;

  void SetUp() override {
    PersonHome::SetUp();
    // A skip in the parent's SetUp returns only from that function, so without this check the
    // folders would be made for a skipped test.
    if (IsSkipped()) return;
    const std::string support = home + "/Library/Application Support";
    MakeFolders({"Library", "Library/Application Support", "Library/Application Support/Google",
                 "Library/Application Support/Google/Chrome"});
    chrome = support + "/Google/Chrome";
    ann.LocalAppData = ann.RoamingAppData = support;
    // Names the fake profile that the profile list must contain before the decoy counts as
    // adopted.
    ann.Embedded = {{"chrome-profile", "Profile 23"}};
  }

  void configure(const config::State& st = {}) {
    config::Config cfg;
    cfg.User = ann;
    e.Configure(cfg, st);
  }
  void localState(const std::string& profiles) {
    const std::string path = chrome + "/Local State";
    // The argument is pasted in as raw JSON members of info_cache, so it needs its own quotes and
    // commas but no outer braces.
    testutil::WriteText(path, R"({"profile":{"info_cache":{)" + profiles + R"(}}})");
    lchown(path.c_str(), kAnn, kAnnGroup);
  }
};

TEST_F(BaitRef, FromTheCatalogAndTheSettings) {
  const auto unknown = peer->baitRef("no-such-kind");
  EXPECT_EQ(unknown.ID, "no-such-kind");
  EXPECT_TRUE(unknown.OwnerExes.empty());

  const auto spec = *baits::ByID("chrome-profile");
  ASSERT_TRUE(spec.Inside);
  auto before = peer->baitRef("chrome-profile");
  EXPECT_EQ(before.OwnerExes, spec.OwnerExes);
  EXPECT_EQ(before.OwnerSigner, spec.Signer);
  EXPECT_FALSE(before.Unadopted) << "no settings yet";

  configure();
  EXPECT_TRUE(peer->baitRef("chrome-profile").Unadopted) << "no profile list";
  localState(R"("Default":{},"Profile 23":{})");
  EXPECT_FALSE(peer->baitRef("chrome-profile").Unadopted);
  EXPECT_EQ(peer->baitRef("chrome-profile").OwnerDirs, baits::OwnerDirs(spec, ann));

  // A profile list that is itself a watched decoy proves nothing.
  config::State st;
  // The list on disk still names Profile 23; watching that file as a decoy is the only change, and
  // it alone makes the profile unadopted again.
  st.Baits["x"] = bait("x", "X", "ok", {{chrome + "/Local State", true}});
  configure(st);
  EXPECT_TRUE(peer->baitRef("chrome-profile").Unadopted);

  // A kind without a fake profile inside a real app is never unadopted.
  EXPECT_FALSE(peer->baitRef("brave").Unadopted);
}

// The process record of an alert, from real processes.
TEST(ProcessDetails, LiveAndExited) {
  alerts::Process live;
  // Set beforehand to show that ProcessDetails clears an old Dir instead of leaving it.
  live.Dir = "/somewhere";
  const uint32_t self = static_cast<uint32_t>(getpid());
  ProcessDetails(self, live);
  EXPECT_FALSE(live.Exited);
  EXPECT_NE(live.CommandLine.find("qvl_engine_test"), std::string::npos) << live.CommandLine;
  EXPECT_EQ(live.Dir, "");
  EXPECT_FALSE(live.Parents.empty());
  ASSERT_FALSE(live.TreePIDs.empty());
  EXPECT_EQ(live.TreePIDs.front(), self);

  const pid_t child = fork();
  // _exit skips the exit handlers and buffered output the child inherited from the test program,
  // which exit would run and flush a second time.
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  // Reaping comes before the look: until then the ended child stays in the process table as a
  // zombie.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  alerts::Process gone;
  ProcessDetails(static_cast<uint32_t>(child), gone);
  EXPECT_TRUE(gone.Exited);
  EXPECT_EQ(gone.CommandLine, "");
  EXPECT_TRUE(gone.Parents.empty());
  EXPECT_TRUE(gone.Connections.empty());
}

}  // namespace
}  // namespace qvl::engine

// Planning and restoring over plain folders (a copy that is a folder): the
// kinds, the exact names, long plans, and the races a restore must survive
// without replacing anything.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "paths/paths.h"
#include "platform/platform.h"
#include "platform/testchild.h"
#include "procinfo/procinfo.h"
#include "undo/internal.h"
#include "undo/testing.h"

namespace qvl::undo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string Random(size_t n) {
  std::string s(n, '\0');
  RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(s.data()), n));
  return s;
}

class PlanTest : public ::testing::Test {
 public:
  testing::DataRoot data;
  testutil::TempDir tmp;
  testing::FakeSys sys;
  std::string home = tmp / "Users/ann";
  std::string copyRoot = tmp / "snap";
  config::Config cfg;
  alerts::Alert alert;
  Time start;

  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(copyRoot + home);
    cfg.User.SID = std::to_string(getuid());
    cfg.User.Profile = home;
    sys.Copies = {{"2024-03-07-100000", "/", "", Time::Unix(1000).Local()}};
    sys.Folders["2024-03-07-100000"] = copyRoot;
  }
  std::string Live(const std::string& rel) { return home + "/" + rel; }
  std::string Snap(const std::string& rel) { return copyRoot + home + "/" + rel; }
  // The same file in the copy and now, with the same modification time.
  void Both(const std::string& rel, const std::string& text) {
    testutil::WriteText(Snap(rel), text);
    testutil::WriteText(Live(rel), text);
    struct stat st {};
    stat(Snap(rel).c_str(), &st);
    const struct timespec t[2] = {st.st_atim, st.st_mtim};
    utimensat(AT_FDCWD, Live(rel).c_str(), t, 0);
  }
  // The attack begins now.
  void Begin() {
    std::this_thread::sleep_for(20ms);
    start = Now();
    std::this_thread::sleep_for(20ms);
  }
  Planned PlanNow() {
    alert = alerts::Alert{};
    alert.ID = "20240307-120000-ab12";
    alert.Kind = "write";
    alert.Tier = "critical";
    alert.Time = Now();
    alert.Process = alerts::Process{};
    alert.Process->Image = "/tmp/wiper";
    alert.Autopsy = alerts::Autopsy{};
    alert.Autopsy->Other = "{\"processStart\":\"" + start.RFC3339() + "\"}";
    alert.AddAction("freeze", nullptr, "");
    return PlanFor(sys, cfg, nullptr, &alert, "", {}, Now(), nullptr);
  }
  static std::vector<std::string> Paths(const std::vector<Item>& v) {
    std::vector<std::string> out;
    for (const auto& i : v) out.push_back(i.Path);
    return out;
  }
  Outcome RestoreIt(Planned& p, int minFree = 1) {
    return Restore(p.plan, p.opened.Readers, nullptr, cfg.User.SID, false, minFree, nullptr);
  }
};

TEST_F(PlanTest, KindsExactNamesAndRestore) {
  Both("Docs/report.pdf", "%PDF-1.4\n" + std::string(3000, 'a'));
  Both("Docs/notes.txt", "Dear diary, today was fine.\n");
  Both("Docs/same.txt", "nothing happens to me");
  Both("Docs/sub/deleted.txt", "old words");
  Both("top.txt", "at the top");
  Both("Report.txt", "capital");
  Both(".DS_Store", "x");
  Both("Library/Mail/m", "mail");
  Both("photo.jpg", "\xff\xd8\xff\xe0 a photo");
  Both("Old/gone.txt", "deleted before it ran");
  fs::remove(Live("Old/gone.txt"));
  Begin();
  testutil::WriteText(Live("Docs/report.pdf"), Random(4000));
  testutil::WriteText(Live("Docs/notes.txt"), "Dear diary, today was fine.\nAnd then more.\n");
  chmod(Live("Docs/same.txt").c_str(), 0640);  // permissions only, same head
  fs::remove(Live("Docs/sub/deleted.txt"));
  fs::remove(Live("top.txt"));
  fs::remove(Live("Report.txt"));
  testutil::WriteText(Live("report.txt"), "lower case, a file of its own");
  testutil::WriteText(Live("READ_ME_NOW.txt"), "pay");
  testutil::WriteText(Live("Library/Mail/m"), Random(100));
  fs::rename(Live("photo.jpg"), Live("photo.jpg.locked"));  // renamed: born long before

  Planned p = PlanNow();
  ASSERT_FALSE(p.err) << p.err->Text();
  const Plan& plan = p.plan;
  // Files deleted at the top of the home went while it ran like any other:
  // the home folder changed then.
  EXPECT_EQ(Paths(plan.Restore), (std::vector<std::string>{Live("Docs/report.pdf"), Live("Docs/sub/deleted.txt"),
                                                           Live("photo.jpg"), Live("Report.txt"), Live("top.txt")}));
  EXPECT_EQ(plan.Restore[0].Kind, "damaged");
  for (size_t i = 1; i < plan.Restore.size(); ++i) EXPECT_EQ(plan.Restore[i].Kind, "missing") << plan.Restore[i].Path;
  EXPECT_EQ(Paths(plan.Unsure), std::vector<std::string>{Live("Docs/notes.txt")});
  // Names keep their case: Report.txt and report.txt are two files. A file
  // deleted before it ran, from a folder that didn't change since, stays gone.
  EXPECT_EQ(Paths(plan.Kept), (std::vector<std::string>{Live("Old/gone.txt")}));
  EXPECT_EQ(plan.Kept[0].Kind, "gone");
  // Everything it left is listed for the person to check, renamed files too.
  EXPECT_EQ(Paths(plan.New),
            (std::vector<std::string>{Live("photo.jpg.locked"), Live("READ_ME_NOW.txt"), Live("report.txt")}));
  int64_t bytes = 0;
  for (const auto& i : plan.Restore) bytes += i.Size;
  EXPECT_EQ(plan.Counts.Bytes, bytes);
  EXPECT_EQ(plan.Digest, plan.digest());
  EXPECT_EQ(PlanNow().plan.Digest, plan.Digest);

  std::vector<std::pair<int, int>> seen;
  Outcome out = Restore(plan, p.opened.Readers, nullptr, cfg.User.SID, false, 1,
                        [&](int d, int t) { seen.emplace_back(d, t); });
  EXPECT_TRUE(out.Failed.empty()) << out.Failed[0].Err;
  ASSERT_EQ(out.Restored.size(), 5u);
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{0, 5}, {1, 5}, {2, 5}, {3, 5}, {4, 5}, {5, 5}}));
  EXPECT_EQ(testutil::ReadText(Live("Docs/report.pdf")), testutil::ReadText(Snap("Docs/report.pdf")));
  EXPECT_EQ(out.Restored[0].Kept, Live("Docs/report (damaged copy).pdf"));
  EXPECT_EQ(testutil::ReadText(Live("Docs/sub/deleted.txt")), "old words");
  EXPECT_EQ(testutil::ReadText(Live("top.txt")), "at the top");
  EXPECT_EQ(testutil::ReadText(Live("Report.txt")), "capital");
  EXPECT_EQ(testutil::ReadText(Live("report.txt")), "lower case, a file of its own");
  EXPECT_TRUE(fs::exists(Live("photo.jpg.locked")));  // left for the person to check
  EXPECT_TRUE(MayRelease(plan, out));
  Record(out);
  ASSERT_FALSE(out.Record.empty());
  EXPECT_TRUE(BaseName(out.Record).starts_with("restore-20240307-120000-ab12-"));
  struct stat st {};
  ASSERT_EQ(stat(out.Record.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testutil::ReadText(out.Record).find("\"record\""), std::string::npos);
}

// The service takes a copy right after a catch: when the program started in
// that same second, the copy's date can't tell it apart from the start, and
// it already holds the damage. The plan takes the older copy and says why.
TEST_F(PlanTest, ACopyInTheSecondTheProgramStartedIsNotTheOneBefore) {
  Both("a.pdf", "%PDF-1.4 original");
  Begin();
  testutil::WriteText(Live("a.pdf"), Random(64));
  const std::string after = tmp / "after";
  fs::create_directories(after + home);
  fs::copy(home, after + home, fs::copy_options::recursive);
  sys.Copies.push_back({"2024-03-07-100001", "/", "", Time::Unix(start.UnixSec()).Local(), false, "Time Machine"});
  sys.Folders["2024-03-07-100001"] = after;
  Planned p = PlanNow();
  ASSERT_FALSE(p.err) << p.err->Text();
  ASSERT_EQ(p.plan.Copies.size(), 1u);
  EXPECT_EQ(p.plan.Copies[0].ID, "2024-03-07-100000");
  ASSERT_EQ(Paths(p.plan.Restore), std::vector<std::string>{Live("a.pdf")});
  ASSERT_EQ(p.plan.Notes.size(), 2u);
  EXPECT_TRUE(p.plan.Notes[0].starts_with("Restoring from the copy of ")) << p.plan.Notes[0];
  EXPECT_NE(p.plan.Notes[0].find(": the newest taken before wiper started ("), std::string::npos) << p.plan.Notes[0];
  EXPECT_TRUE(p.plan.Notes[1].ends_with(" isn't used: it was taken as wiper started, too close to tell which came "
                                        "first."))
      << p.plan.Notes[1];
  Outcome out = RestoreIt(p);
  ASSERT_EQ(out.Restored.size(), 1u);
  EXPECT_EQ(testutil::ReadText(Live("a.pdf")), "%PDF-1.4 original");
}

// The boot time is recorded once per boot, often before the clock is set; a
// clock set back an hour afterwards must not make a copy taken after a
// program started pass for one taken before it.
TEST(OneClock, AClockSetBackAfterBootMovesNoStartBeforeALaterCopy) {
  testing::DataRoot data;
  ASSERT_TRUE(MkdirAll(paths::DataDir(), 0755));
  const int64_t stepped = platform::BootTimeNanos("") + int64_t{3600} * 1000000000;
  testutil::WriteText(paths::DataDir() + "/.boot-time",
                      fmt::format("{} {}.{:09}\n", platform::BootID(), stepped / 1000000000, stepped % 1000000000));
  ASSERT_EQ(platform::BootTimeNanos(paths::DataDir() + "/.boot-time"), stepped);

  const Time before = Now();
  testutil::Child program = testutil::Child::Spawn({"/bin/sleep", "30"});
  ASSERT_GT(program.Pid(), 0);
  const Time copied = Now();  // a copy taken after the program started
  auto started = ProcessStart(program.UPid());
  ASSERT_TRUE(started);
  EXPECT_FALSE(TakenBefore(copied, started->Start)) << started->Start.RFC3339() << " " << copied.RFC3339();
  EXPECT_FALSE(started->Start.After(copied));
  EXPECT_FALSE(started->Start.Before(before.Add(-platform::StartUncertainty())));
  // The held copy is the one before the start, not the one after it.
  const std::vector<config::UndoCopy> own = {{"2024-03-07-100000", "/", "", before.Add(-1h), Time(), {}},
                                             {"2024-03-07-100001", "/", "", copied, Time(), {}}};
  const auto held = Hold(own, started->Start, "a1", copied.Add(24h));
  EXPECT_EQ(held[0].HeldFor, std::vector<std::string>{"a1"});
  EXPECT_TRUE(held[1].HeldFor.empty());
  // The process's identity, its create time, stays in the recorded frame.
  const int64_t shift = procinfo::CreateTime(program.UPid()).value_or(0) - started->Start.UnixMicros();
  EXPECT_LT(std::llabs(shift - int64_t{3600} * 1000000), 1000000) << shift;
}

TEST_F(PlanTest, LongPlansRestoreEverything) {
  Override<decltype(detail::caps)> caps(detail::caps, detail::Caps{3, 2000000});
  for (int i = 0; i < 5; ++i) Both(fmt::format("f{}.doc", i), "DOC1" + std::string(100, 'x'));
  Begin();
  for (int i = 0; i < 5; ++i) testutil::WriteText(Live(fmt::format("f{}.doc", i)), Random(100));
  Planned p = PlanNow();
  ASSERT_FALSE(p.err);
  EXPECT_EQ(p.plan.Restore.size(), 3u);
  EXPECT_EQ(p.plan.Counts.Restore, 5);
  EXPECT_TRUE(p.plan.Truncated);
  EXPECT_NE(MarshalPlan(p.plan).find("\"truncated\": true"), std::string::npos);
  Outcome out = RestoreIt(p);
  EXPECT_EQ(out.Restored.size(), 5u);
  EXPECT_TRUE(MayRelease(p.plan, out));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(testutil::ReadText(Live(fmt::format("f{}.doc", i))).substr(0, 4), "DOC1");
}

// The record is kept while the restore runs: one killed half way (by the
// service's time limit, or a power cut) leaves a record that says it didn't
// finish and lists what it did; the finished record replaces it.
TEST_F(PlanTest, ARestoreStoppedHalfWayLeavesARecordThatSaysSo) {
  for (int i = 0; i < 5; ++i) Both(fmt::format("f{}.doc", i), "DOC1" + std::string(100, 'x'));
  Begin();
  for (int i = 0; i < 5; ++i) testutil::WriteText(Live(fmt::format("f{}.doc", i)), Random(100));
  Planned p = PlanNow();
  ASSERT_FALSE(p.err);
  const auto records = [] {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(detail::undoDir(), ec))
      if (e.path().filename().string().starts_with("restore-")) out.push_back(e.path());
    return out;
  };
  testutil::FakeClock clock(Now());
  std::vector<std::string> seen;  // the record as a kill would have left it, before each file
  Outcome out = Restore(p.plan, p.opened.Readers, nullptr, cfg.User.SID, false, 1, [&](int done, int total) {
    if (done == total) return;
    const auto r = records();
    seen.push_back(r.size() == 1 ? testutil::ReadText(r[0]) : fmt::format("{} records", r.size()));
    if (done == 2) clock.now = clock.now.Add(kRecordEvery);
  });
  ASSERT_EQ(out.Restored.size(), 5u);
  ASSERT_EQ(seen.size(), 5u);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_NE(seen[i].find("\"unfinished\": \"" + std::string(kUnfinished) + "\""), std::string::npos) << seen[i];
    // Rewritten every kRecordEvery: at first nothing done; the clock moved
    // on after the third look, so from the fourth on the first two files.
    size_t listed = 0;
    for (size_t at = 0; (at = seen[i].find("\"path\"", at)) != std::string::npos; ++at) ++listed;
    EXPECT_EQ(listed, i >= 3 ? 2u : 0u) << i << ": " << seen[i];
  }
  EXPECT_EQ(out.Unfinished, "");
  EXPECT_EQ(out.Record, "");
  Record(out);
  ASSERT_EQ(records(), std::vector<std::string>{out.Record});
  const std::string done = testutil::ReadText(out.Record);
  EXPECT_EQ(done.find("unfinished"), std::string::npos) << done;
  EXPECT_NE(done.find(Live("f4.doc")), std::string::npos) << done;
}

// Ctrl+C in a command: the walk stops (the plan is incomplete) and a
// restore stops before its next file, unfinished, holds kept.
TEST_F(PlanTest, AnInterruptStopsTheWalkAndTheRestore) {
  for (int i = 0; i < 5; ++i) Both(fmt::format("f{}.doc", i), "DOC1" + std::string(100, 'x'));
  Begin();
  for (int i = 0; i < 5; ++i) testutil::WriteText(Live(fmt::format("f{}.doc", i)), Random(100));
  int asked = 0;
  {
    Override<decltype(Interrupted)> stop(Interrupted, [&] { return ++asked > 2; });
    EXPECT_TRUE(PlanNow().plan.Incomplete);
  }
  Planned p = PlanNow();
  ASSERT_EQ(p.plan.Counts.Restore, 5);
  asked = 0;
  Override<decltype(Interrupted)> stop(Interrupted, [&] { return ++asked > 2; });
  Outcome out = RestoreIt(p);
  EXPECT_EQ(out.Restored.size(), 2u);
  EXPECT_EQ(out.Unfinished, kUnfinished);
  EXPECT_FALSE(MayRelease(p.plan, out));
}

TEST_F(PlanTest, NamesCapMakesThePlanIncomplete) {
  Override<decltype(detail::caps)> caps(detail::caps, detail::Caps{2000, 2});
  for (int i = 0; i < 4; ++i) Both(fmt::format("f{}.doc", i), "x");
  Begin();
  Planned p = PlanNow();
  EXPECT_TRUE(p.plan.Incomplete);
  EXPECT_EQ(p.plan.Scanned, 3);
  EXPECT_FALSE(MayRelease(p.plan, Outcome{}));
}

TEST_F(PlanTest, RoomCheckTouchesNothing) {
  Both("a.pdf", "%PDF-1.4 abc");
  Begin();
  testutil::WriteText(Live("a.pdf"), Random(50));
  const std::string before = testutil::ReadText(Live("a.pdf"));
  Planned p = PlanNow();
  Outcome out = RestoreIt(p, 100);
  ASSERT_EQ(out.Failed.size(), 1u);
  EXPECT_EQ(out.Failed[0].Err,
            "not enough room on the disk: a restore keeps the damaged files, so it needs room for the restored ones too");
  EXPECT_EQ(testutil::ReadText(Live("a.pdf")), before);
  EXPECT_FALSE(MayRelease(p.plan, out));
}

TEST_F(PlanTest, RacesReplaceNothing) {
  const std::string changed = "it changed again since the preview: left as it is (make a new preview)";
  struct Case {
    const char* name;
    std::function<void(PlanTest&)> race;
    std::string want;  // the failure, or "" for a restore beside
  };
  std::vector<Case> cases = {
      {"touched after the preview", [](PlanTest& t) { testutil::WriteText(t.Live("a.pdf"), "later work, longer now"); }, changed},
      {"deleted after the preview", [](PlanTest& t) { fs::remove(t.Live("a.pdf")); }, changed},
      {"999 names taken",
       [](PlanTest& t) {
         testutil::WriteText(t.Live("a (damaged copy).pdf"), "");
         for (int n = 2; n < 1000; ++n) testutil::WriteText(t.Live(fmt::format("a (damaged copy {}).pdf", n)), "");
       },
       "no free name next to it (999 are taken)"},
      {"root swapped for another folder",
       [](PlanTest& t) {
         fs::rename(t.home, t.home + ".old");
         fs::create_directories(t.home);
       },
       ""},
      {"root swapped for a link",
       [](PlanTest& t) {
         fs::rename(t.home, t.home + ".old");
         fs::create_directory_symlink(t.home + ".old", t.home);
       },
       ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home);
    fs::remove_all(home + ".old");
    fs::remove_all(copyRoot);
    fs::create_directories(home);
    Both("a.pdf", "%PDF-1.4 original");
    Begin();
    testutil::WriteText(Live("a.pdf"), Random(64));
    Planned p = PlanNow();
    ASSERT_EQ(p.plan.Restore.size(), 1u);
    c.race(*this);
    const std::string now = testutil::ReadText(Live("a.pdf"));
    Outcome out = RestoreIt(p);
    ASSERT_EQ(out.Failed.size(), 1u);
    if (c.want.empty()) {
      EXPECT_TRUE(out.Failed[0].Err == home + " is a link: QVL doesn't restore through it" ||
                  out.Failed[0].Err.ends_with("isn't the folder the preview looked at (it was replaced, or is a link "
                                              "now): nothing was restored there"))
          << out.Failed[0].Err;
    } else {
      EXPECT_EQ(out.Failed[0].Err, c.want);
    }
    EXPECT_EQ(testutil::ReadText(Live("a.pdf")), now);
    EXPECT_TRUE(out.Failed[0].Kept.empty());
  }
}

TEST_F(PlanTest, AFileAppearingAtTheTargetStays) {
  Both("Docs/sub/gone.txt", "mine");
  Both("Docs/sub/keep.txt", "k");
  Begin();
  fs::remove(Live("Docs/sub/gone.txt"));
  Planned p = PlanNow();
  ASSERT_EQ(p.plan.Restore.size(), 1u);
  testutil::WriteText(Live("Docs/sub/gone.txt"), "someone else's");
  Outcome out = RestoreIt(p);
  ASSERT_EQ(out.Restored.size(), 1u);
  EXPECT_EQ(out.Restored[0].As, Live("Docs/sub/gone (restored).txt"));
  EXPECT_EQ(testutil::ReadText(Live("Docs/sub/gone.txt")), "someone else's");
  EXPECT_EQ(testutil::ReadText(Live("Docs/sub/gone (restored).txt")), "mine");
}

TEST_F(PlanTest, ChosenCopyAndFailures) {
  Both("a.txt", "one");
  testutil::WriteText(Live("a.txt"), "two");
  Planned p = PlanFor(sys, cfg, nullptr, nullptr, "{2024-03-07-100000}", {}, Now(), nullptr);
  ASSERT_FALSE(p.err) << p.err->Text();
  EXPECT_TRUE(p.plan.Manual);
  ASSERT_EQ(p.plan.Restore.size(), 1u);
  EXPECT_EQ(p.plan.Restore[0].Kind, "differs");
  Outcome out = RestoreIt(p);
  ASSERT_EQ(out.Restored.size(), 1u);
  EXPECT_EQ(out.Restored[0].Kept, Live("a (before undo).txt"));

  p = PlanFor(sys, cfg, nullptr, nullptr, "2024-01-01-000000", {}, Now(), nullptr);
  ASSERT_TRUE(p.err);
  EXPECT_EQ(p.err->Text(), "there's no copy \"2024-01-01-000000\" (see `qvl undo list`)");
  p = PlanFor(sys, cfg, nullptr, nullptr, "", {}, Now(), nullptr);
  EXPECT_EQ(p.err->Text(), "say which copy to restore from (--from, see `qvl undo list`)");
  sys.FailOpen = true;
  Begin();
  p = PlanNow();
  ASSERT_TRUE(p.err);
  EXPECT_TRUE(p.planned);
  EXPECT_TRUE(p.err->Text().starts_with("no copy could be opened: Couldn't open the copy from ")) << p.err->Text();
}

}  // namespace
}  // namespace qvl::undo

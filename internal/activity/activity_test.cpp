/*
 * Checks the log on two levels: Log and Seed as plain values in memory, and Load, Save and
 * Recorder against real files in a temporary folder. Expected dates are written out as literals,
 * so they all hang on kNow. The tests that touch files first pin the process's zone to UTC and the
 * clock to kNow, because loading and flushing tidy by the current local date; the others pass kNow
 * in themselves. The recorder test is one long story in which each step starts from the file and
 * the dirty state the step before left behind.
 */
#include "activity/activity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/testutil.h"

namespace qvl::activity {
namespace {

using testutil::TempDir;

// Noon UTC on a fixed day; the tests use UTC dates throughout.
const Time kNow = Time::Date(2026, 3, 15, 12, 0, 0);

// TZ belongs to the whole process, so the destructor puts it back; otherwise tests run later in
// the same process would inherit UTC.
struct UTC {
  UTC() {
    // Copied into a string because setenv may invalidate the pointer getenv returned.
    old_ = getenv("TZ") ? getenv("TZ") : "";
    // Remembers whether TZ existed at all, since an unset TZ and an empty one are different
    // settings and old_ is "" for both.
    had_ = getenv("TZ") != nullptr;
    setenv("TZ", "UTC", 1);
    // Makes the C library read TZ again; the reentrant time functions need not do that by
    // themselves.
    tzset();
  }
  ~UTC() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  std::string old_;
  bool had_;
};

// Only the number of hits, the time, the status and the test flag vary, as these decide what Seed
// counts. Every alert shares the ID "x".
alerts::Alert alertAt(const Time& t, int baits, std::string status = "open", bool test = false) {
  alerts::Alert a;
  a.ID = "x";
  a.Time = t;
  a.Status = std::move(status);
  a.Test = test;
  for (int i = 0; i < baits; ++i) a.Baits.push_back(alerts::BaitHit{.ID = "b" + std::to_string(i)});
  return a;
}

TEST(Activity, FileSizeLimitAndVersion) {
  UTC utc;
  testutil::FakeClock clock(kNow);
  TempDir dir;
  // Ends inside an open string, so the padding can bring the file to an exact size. It also shows
  // that Load accepts a member it doesn't know.
  const std::string head = R"({"version":1,"since":"2026-03-01T00:00:00Z","days":[],"pad":")";
  // The 2 stands for the closing quote and brace added after the padding, which makes exactly
  // 65536 bytes.
  std::string fits = head + std::string(kMaxFile - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(fits.size(), kMaxFile);
  testutil::WriteText(dir / "a.json", fits);
  EXPECT_TRUE(Load(dir / "a.json"));
  // One more padding byte gives 65537, the smallest size that is refused.
  testutil::WriteText(dir / "a.json", head + std::string(kMaxFile - head.size() - 1, 'x') + "\"}");
  auto big = Load(dir / "a.json");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), dir / "a.json" + " is too big to be QVL's (65536 bytes or more)");

  testutil::WriteText(dir / "a.json", R"({"version":2,"since":"2026-03-01T00:00:00Z","days":[]})");
  auto v2 = Load(dir / "a.json");
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error().Text(), dir / "a.json" + ": version 2, not 1");

  // A missing file must stay distinguishable from a bad one: Recorder::Open seeds for the first
  // and starts a fresh log for the second.
  auto missing = Load(dir / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
}

// The log is written whole to a temporary file of its own, flushed, then
// renamed over the old one: whatever sits at a name an earlier writer used
// is in nobody's way, and nothing is left beside the log.
TEST(Activity, SaveReplacesTheFileWhole) {
  UTC utc;
  testutil::FakeClock clock(kNow);
  TempDir dir;
  const std::string path = dir / "activity.json";
  // A folder can't be opened for writing as a file, so a Save that used this name would fail.
  ASSERT_EQ(mkdir((path + ".tmp").c_str(), 0700), 0);
  ASSERT_TRUE(Save(path, Seed({alertAt(kNow.Add(-std::chrono::hours(1)), 1)}, kNow)));
  auto again = Load(path);
  ASSERT_TRUE(again) << again.error().Text();
  // The first Save created the file; this one has to replace an existing one.
  ASSERT_TRUE(Save(path, *again));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<std::string> names;
  // Directory iteration has no fixed order, hence the sort. The ".tmp" name that remains is the
  // folder made above.
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"activity.json", "activity.json.tmp"}));
}

TEST(Activity, LoadTidiesDuplicatesOldAndMalformedDays) {
  UTC utc;
  testutil::FakeClock clock(kNow);
  TempDir dir;
  testutil::WriteText(dir / "a.json", R"({"version":1,"since":"2026-03-01T00:00:00Z","days":[
    {"date":"2026-03-10","quiet":2,"blocked":7},
    {"date":"2026-02-03","quiet":1},
    {"date":"2026-03-10","quiet":3,"alerts":1,"blocked":5},
    {"date":"2026-02-30","quiet":1},
    {"date":"2026-3-11","quiet":1},
    {"date":"2026-03-12","quiet":-4,"alerts":20000000},
    {"date":"2026-04-01","quiet":1}]})");
  // The two records of 10 March merge: quiet 2 + 3 = 5, alerts 0 + 1 = 1, but blocked is the
  // larger of 7 and 5. 3 February is 40 days back, beyond the 34 kept; 30 February doesn't exist
  // and "2026-3-11" lacks a zero. On 12 March -4 becomes 0 and 20,000,000 is cut to the cap.
  auto l = Load(dir / "a.json");
  ASSERT_TRUE(l) << l.error().Text();
  const std::vector<Day> want = {
      {.Date = "2026-03-10", .Quiet = 5, .Alerts = 1, .Blocked = 7},
      {.Date = "2026-03-12", .Quiet = 0, .Alerts = kMaxCount},
      {.Date = "2026-04-01", .Quiet = 1},  // a date after today is kept
  };
  EXPECT_EQ(l->Days, want);
}

TEST(Activity, CountsStopAtTheCapAndBlockedOnlyRises) {
  Log l;
  l.Add(kNow, kMaxCount - 1, kMaxCount);
  // Quiet would reach 10,000,004 and stops at 10,000,000; alerts already stand at the cap.
  l.Add(kNow, 5, 5);
  l.Add(kNow, -3, -3);
  ASSERT_EQ(l.Days.size(), 1u);
  EXPECT_EQ(l.Days[0].Quiet, kMaxCount);
  EXPECT_EQ(l.Days[0].Alerts, kMaxCount);
  l.SetBlocked("2026-03-15", 40, kNow);
  // A lower count leaves 40 in place, and the later 50 replaces it rather than adding up to 90.
  l.SetBlocked("2026-03-15", 30, kNow);
  EXPECT_EQ(l.Days[0].Blocked, 40);
  l.SetBlocked("2026-03-15", 50, kNow);
  EXPECT_EQ(l.Days[0].Blocked, 50);
  // A short date, a thirteenth month, ten characters that are no date, and nothing. Neither these
  // nor the zero count after them may create a day.
  for (std::string_view bad : {"2026-03-1", "2026-13-01", "yesterday!", ""}) l.SetBlocked(bad, 9, kNow);
  l.SetBlocked("2026-03-14", 0, kNow);
  EXPECT_EQ(l.Days.size(), 1u);
}

TEST(Activity, LastGivesEveryDayTodayLast) {
  Log l;
  l.Add(Time::Date(2026, 3, 13, 9, 0, 0), 2, 0);
  const auto days = l.Last(7, kNow);
  ASSERT_EQ(days.size(), 7u);
  EXPECT_EQ(days.front().Date, "2026-03-09");
  EXPECT_EQ(days.back().Date, "2026-03-15");
  // The window starts on 9 March, so 13 March sits at index 4.
  EXPECT_EQ(days[4].Quiet, 2);
  EXPECT_EQ(Log{}.Last(7, kNow)[6], Day{.Date = "2026-03-15"});
  // Only 35 days live, and nothing older than 34 days before today.
  for (int i = 0; i < 50; ++i) l.Add(kNow.Add(std::chrono::hours(-24 * i)), 1, 0);
  // Steps 0 to 34 reach back to 9 February; the 15 older ones leave no day behind. 13 March was
  // there already and gains a count, not a second record.
  EXPECT_EQ(l.Days.size(), 35u);
  EXPECT_EQ(l.Days.front().Date, "2026-02-09");
}

TEST(Activity, SeedFromAlerts) {
  // Only the first two count: the noted one gives quiet 2, the open one alerts 1. The others are a
  // test, an hour after now, 40 days old, or without decoys, and the last leaves no empty day for
  // 14 March.
  const Log l = Seed({alertAt(kNow.Add(std::chrono::hours(-1)), 2, "noted"),
                      alertAt(kNow.Add(std::chrono::hours(-2)), 1),
                      alertAt(kNow.Add(std::chrono::hours(-3)), 3, "open", true),
                      alertAt(kNow.Add(std::chrono::hours(1)), 4),
                      alertAt(kNow.Add(std::chrono::hours(-24 * 40)), 4),
                      alertAt(kNow.Add(std::chrono::hours(-24)), 0)},
                     kNow);
  EXPECT_TRUE(l.Seeded);
  const std::vector<Day> want = {{.Date = "2026-03-15", .Quiet = 2, .Alerts = 1}};
  EXPECT_EQ(l.Days, want);
}

TEST(Activity, RecorderOpensSeedsRestartsAndFlushes) {
  UTC utc;
  testutil::FakeClock clock(kNow);
  TempDir dir;
  // The Data folder isn't made here, so the first flush has to create it.
  const std::string path = dir / "Data/activity.json";
  std::vector<std::string> logged;
  auto errf = [&](std::string_view s) { logged.emplace_back(s); };

  // No file: seeded from the alerts and written at the first flush.
  auto r = Recorder::Open(path, [] { return Result<std::vector<alerts::Alert>>({alertAt(kNow, 1)}); }, kNow, errf);
  // The seeded alert gives alerts 1 and this touch quiet 1, so the file must show both.
  r->Touch(kNow, true);
  r->Flush();
  EXPECT_EQ(testutil::ReadText(path),
            R"({"version":1,"since":"2026-03-15T12:00:00Z","seeded":true,"days":[{"date":"2026-03-15","quiet":1,"alerts":1}]})");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A read file is clean: a flush writes nothing; a blocked count no larger
  // than the stored one changes nothing either.
  r = Recorder::Open(path, nullptr, kNow, errf);
  r->Blocked("2026-03-15", 0);
  // With the file gone, an unwanted write would show by bringing it back.
  unlink(path.c_str());
  r->Flush();
  EXPECT_EQ(testutil::ReadText(path), "");
  r->Blocked("2026-03-15", 12);
  r->Flush();
  EXPECT_EQ(r->Snapshot().Days.at(0).Blocked, 12);
  EXPECT_NE(testutil::ReadText(path).find(R"("blocked":12)"), std::string::npos);

  // Another version: started again, said once, written at the next flush.
  testutil::WriteText(path, R"({"version":2,"since":"2026-03-01T00:00:00Z","days":[]})");
  // The file exists but can't be used, so the log starts empty instead of being seeded. Exactly
  // one logged line also proves that the earlier opens and flushes were silent.
  r = Recorder::Open(path, nullptr, kNow, errf);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "activity log: " + path + ": version 2, not 1: starting it again");
  r->Flush();
  EXPECT_EQ(testutil::ReadText(path), R"({"version":1,"since":"2026-03-15T12:00:00Z","days":[]})");

  // A failed write is said and tried again.
  r->Touch(kNow, false);
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);  // a folder where the log goes: it can't be replaced
  r->Flush();
  ASSERT_EQ(logged.size(), 2u);
  // Only the start of the temporary name is checked. It lies in the log's own folder, which keeps
  // the rename within one file system.
  EXPECT_TRUE(logged[1].starts_with("activity log: rename " + dir / "Data/.activity.json.")) << logged[1];
  rmdir(path.c_str());
  // Nothing is counted in between, so this write happens only because the failed flush left the
  // log marked as changed.
  r->Flush();
  EXPECT_NE(testutil::ReadText(path).find(R"("alerts":1)"), std::string::npos);
}

}  // namespace
}  // namespace qvl::activity

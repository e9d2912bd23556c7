/*
 * Checks the weekly summary's timing, attempt counting, wording and totals with fixed dates in
 * March 2026, so the real clock plays no part. The fixture sets the process to UTC, which the
 * local-time rules then follow. The timing and wording tests are tables with one case in each row,
 * while the totals test builds its alerts from one helper and changes what matters in each.
 */
#include "weekly/weekly.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "config/config.h"

namespace qvl::weekly {
namespace {

using namespace std::chrono_literals;

// Local time is UTC here; 2026-03-15 is a Sunday.
class Weekly : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the new zone; the slot is worked out through mktime, which
    // depends on it.
    tzset();
  }
  // Takes just the day of March 2026, in which the 1st, 8th, 15th and 22nd are Sundays.
  static Time At(int day, int hour, int minute = 0) { return Time::Date(2026, 3, day, hour, minute, 0); }
};

TEST_F(Weekly, SlotIsTheLatestSundayEvening) {
  EXPECT_EQ(Slot(At(15, 18)), At(15, 18));
  // One minute early, so the slot is still last Sunday's.
  EXPECT_EQ(Slot(At(15, 17, 59)), At(8, 18));
  EXPECT_EQ(Slot(At(17, 9)), At(15, 18));
  EXPECT_EQ(Slot(At(21, 23, 59)), At(15, 18));
}

TEST_F(Weekly, WhenASummaryIsDue) {
  // Six hours before the slot of 1 March, so the switch-on date holds back no row that uses it.
  const Time since = At(1, 12);
  struct Case {
    const char* name;
    Time now;
    Time since;
    config::WeeklyState w;
    bool due;
  } cases[] = {
      {"Sunday 18:00 exactly", At(15, 18), since, {}, true},
      {"Sunday 17:59 belongs to last week", At(15, 17, 59), since, {}, false},
      {"Monday 08:59", At(16, 8, 59), since, {}, false},
      {"Monday 09:00", At(16, 9), since, {}, true},
      {"Tuesday 20:59", At(17, 20, 59), since, {}, true},
      {"Tuesday 21:00", At(17, 21), since, {}, false},
      {"Wednesday 20:59, 74 h 59 min after the slot", At(18, 20, 59), since, {}, true},
      {"Thursday 09:00, past the 78 hours", At(19, 9), since, {}, false},
      {"never switched on", At(16, 10), Time(), {}, false},
      {"switched on after the slot", At(16, 10), At(15, 19), {}, false},
      {"the next week after a late switch-on", At(22, 18), At(15, 19), {}, true},
      {"already sent", At(16, 10), since, {.Sent = At(15, 19), .Tried = At(15, 19), .Tries = 1}, false},
      {"sent far in the future", At(16, 10), since, {.Sent = At(20, 10)}, true},
      {"sent last week", At(16, 10), since, {.Sent = At(9, 10), .Tried = At(9, 10), .Tries = 1}, true},
      {"four failed tries", At(16, 20), since, {.Tried = At(16, 12), .Tries = 4}, false},
      {"three tries, an hour ago", At(16, 13), since, {.Tried = At(16, 12), .Tries = 3}, true},
      {"three tries, half an hour ago", At(16, 12, 30), since, {.Tried = At(16, 12), .Tries = 3}, false},
      {"four tries last week", At(16, 10), since, {.Tried = At(9, 20), .Tries = 4}, true},
  };
  // Two rows are less plain. Sunday 17:59 falls in the slot of 8 March, almost 168 hours earlier
  // and well past the 78. A Sent time on the 20th is 96 hours ahead of the 16th, so it is taken
  // for a clock error and ignored.
  for (const Case& c : cases) EXPECT_EQ(Due(c.now, c.since, c.w), c.due) << c.name;
}

TEST_F(Weekly, TriedCountsWithinTheSlot) {
  config::WeeklyState w;
  // Attempts at 09:00, 10:00, 11:00 and 12:00, each counted on top of the one before.
  for (int i = 0; i < 4; ++i) w = Tried(w, false, At(16, 9 + i));
  EXPECT_EQ(w.Tries, 4);
  EXPECT_TRUE(w.Sent.IsZero());
  // Eight hours have passed since the last attempt and the hour is allowed, so only the count of
  // four refuses.
  EXPECT_FALSE(Due(At(16, 20), At(1, 0), w));
  // The next slot starts again from one.
  w = Tried(w, true, At(22, 18));
  // The last attempt was before this Sunday's slot, so its four tries are dropped and this one
  // counts as the first.
  EXPECT_EQ(w.Tries, 1);
  EXPECT_EQ(w.Sent, At(22, 18));
  EXPECT_EQ(w.Tried, At(22, 18));
}

// Fields a row doesn't name stay at zero, false or empty. The rows cover singular and plural
// words, and show that waiting alerts replace the sentence about the reports.
TEST_F(Weekly, MessageWords) {
  struct Case {
    Week w;
    const char* title;
    const char* body;
  } cases[] = {
      {{.Baits = 12, .Healthy = 12, .Quiet = 3, .Shield = true, .Blocked = 1204},
       "QVL weekly summary",
       "All quiet this week: 12 baits armed, 0 catches, 3 harmless touches noted, VirOzurav blocked 1,204 unwanted "
       "sites."},
      {{.Baits = 5, .Healthy = 4, .Device = "studio"},
       "QVL weekly summary (studio)",
       "This week: 4 of 5 baits armed (1 needs a look), 0 catches."},
      {{.Baits = 5, .Healthy = 2, .Catches = 1, .Quiet = 1, .Shield = true, .Blocked = 1},
       "QVL weekly summary",
       "This week: 2 of 5 baits armed (3 need a look), 1 catch, 1 harmless touch noted, VirOzurav blocked 1 unwanted "
       "site. The reports are in QVL on the Mac."},
      {{}, "QVL weekly summary", "This week: no baits planted, 0 catches."},
      {{.Baits = 1, .Healthy = 1, .Catches = 2, .Waiting = 1},
       "QVL weekly summary",
       "This week: 1 bait armed, 2 catches. 1 alert waits for your answer on the Mac."},
      {{.Baits = 1, .Healthy = 1, .Waiting = 1000},
       "QVL weekly summary",
       "This week: 1 bait armed, 0 catches. 1,000 alerts wait for your answer on the Mac."},
  };
  for (const Case& c : cases) {
    const Text t = Message(c.w, "Mac");
    EXPECT_EQ(t.Title, c.title);
    EXPECT_EQ(t.Body, c.body);
  }
  EXPECT_EQ(num(999), "999");
  // The first length that needs a comma; 999 above must not start with one.
  EXPECT_EQ(num(1000), "1,000");
  EXPECT_EQ(num(1234567), "1,234,567");
  EXPECT_EQ(num(-1234), "-1234");
  EXPECT_EQ(num(0), "0");
}

// An open alert of the lower tier whose freeze worked, so the freeze alone makes it a catch. The
// tests below change it from there.
alerts::Alert caught(const Time& t) {
  alerts::Alert a;
  a.ID = "20260316-100000-abcd";
  a.Time = t;
  a.Status = "open";
  a.Tier = config::kWarn;
  a.Process = alerts::Process{};
  a.Process->PID = 4242;
  a.Process->Image = "/tmp/stealer";
  a.AddAction(config::kFreeze, nullptr, "");
  return a;
}

TEST_F(Weekly, CatchesAndTheWeek) {
  const Time now = At(16, 10);
  alerts::Alert frozen = caught(At(15, 9));
  frozen.Kind = "read";  // still offers "trust": it waits for an answer
  alerts::Alert trusted = caught(At(15, 9));
  trusted.Tier = config::kCritical;
  // The capital letter checks that notes are matched in any case, and the critical tier that the
  // note still wins.
  trusted.Note = "You Trusted this program on Monday";
  alerts::Alert mine = caught(At(15, 9));
  mine.Note = "The person said it was yours";
  alerts::Alert noted = caught(At(15, 9));
  noted.Status = "noted";
  alerts::Alert test = caught(At(15, 9));
  test.Test = true;
  // One hour outside the seven days. It would count as a catch by its contents, so only its age
  // keeps it out.
  alerts::Alert old = caught(now.Add(-169h));
  alerts::Alert unfrozen = caught(At(15, 9));
  unfrozen.Actions.clear();
  unfrozen.AddAction(config::kFreeze, nullptr, "");
  // A freeze that was tried but failed stopped nothing, so it must not make a catch.
  unfrozen.Actions.back().OK = false;
  alerts::Alert critical = caught(At(15, 9));
  // Without actions, the tier alone has to make this one a catch.
  critical.Actions.clear();
  critical.Tier = config::kCritical;
  EXPECT_TRUE(Caught(frozen));
  EXPECT_TRUE(Caught(critical));
  for (const auto* a : {&trusted, &mine, &noted, &test, &unfrozen}) EXPECT_FALSE(Caught(*a)) << a->Note;

  config::State st;
  st.Baits["a"] = config::BaitState{.ID = "a", .Status = "ok"};
  st.Baits["b"] = config::BaitState{.ID = "b", .Status = "error"};
  st.Baits["c"] = config::BaitState{.ID = "c", .Status = "retired"};
  const std::vector<activity::Day> days = {{.Date = "2026-03-15", .Quiet = 2, .Alerts = 5, .Blocked = 7},
                                           {.Date = "2026-03-16", .Quiet = 1, .Blocked = 3}};
  // Catches are frozen and critical: trusted drops out by its note and old by its age. The baits
  // give 2 with 1 healthy, as the retired one isn't counted, and the two days add up to 2 + 1
  // touches and 7 + 3 blocks.
  const Week w = This(now, st, {frozen, trusted, old, critical}, true, days);
  EXPECT_EQ(w.Baits, 2);
  EXPECT_EQ(w.Healthy, 1);
  EXPECT_EQ(w.Catches, 2);
  // Only frozen still offers an answer, because of the kind it was given above.
  EXPECT_EQ(w.Waiting, 1);
  EXPECT_EQ(w.Quiet, 3);
  EXPECT_EQ(w.Blocked, 10);
  EXPECT_TRUE(w.Shield);
  // The name is left for the caller to fill in before the message is made.
  EXPECT_TRUE(w.Device.empty());
}

}  // namespace
}  // namespace qvl::weekly

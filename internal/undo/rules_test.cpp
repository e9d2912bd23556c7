// The pure rules: dates, policy, due, room, pruning, holds, scope, windows,
// the status record and the words.
#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/proc.h"
#include "undo/internal.h"
#include "undo/testing.h"

namespace qvl::undo {
namespace {

using namespace std::chrono_literals;

// Feeds the undo rules fixed inputs and compares their answers, with times placed around one fixed
// noon and passed in as "now", so no result hangs on the machine's clock. Tool text is parsed into
// copies, settings into a policy, and an alert into a window whose start decides which copy is
// chosen. Where a rule would run a tool, hooks::Run is overridden with a lambda and DataRoot moves
// the data folder to a temporary one; both last only as long as the test's scope. The later parts
// cover the status record, the plan's digest and the telling of decoys from the person's files.
const Time kNoon = Time::Date(2024, 3, 7, 12, 0, 0);

// Filled by position, so the order must match UndoCopy's fields. Left out, held is the zero Time,
// which the rules read as not held.
config::UndoCopy At(std::string id, Time t, Time held = Time()) { return {std::move(id), "/", "", t, held, {}}; }

TEST(Rules, ParseDate) {
  auto d = parseDate("com.apple.TimeMachine.2024-03-07-140501.local");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->ID, "2024-03-07-140501");
  const Civil f = d->At.Fields();
  EXPECT_EQ(f.hour, 14);
  EXPECT_EQ(f.second, 1);
  EXPECT_EQ(parseDate("Created local snapshot with date: 2024-03-07-140501")->ID, "2024-03-07-140501");
  EXPECT_FALSE(parseDate("com.apple.TimeMachine.2024-13-07-140501.local"));  // month 13
  // The shape is right but 2023 has no 29 February, so the calendar is checked as well as the
  // digits.
  EXPECT_FALSE(parseDate("2023-02-29-000000"));
  EXPECT_FALSE(parseDate("nothing here"));
  // Wrong lengths run no tool.
  sysDarwin sys;
  testing::DataRoot root;
  // Still 0 at the end, this shows that Delete and Open refuse a bad ID before they start a
  // program.
  int runs = 0;
  Override run(hooks::Run, [&](const Command&) -> Result<Output> {
    ++runs;
    return Output{0};
  });
  // One digit short, one digit over, and a letter in front. parseDate finds a date inside longer
  // text, but an ID handed to a tool must be the date and nothing else.
  for (std::string id : {"2024-03-07-14050", "2024-03-07-1405011", "x2024-03-07-140501"}) {
    auto s = sys.Delete(Copy{id});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "not a snapshot's date: " + Quote(id));
    EXPECT_FALSE(sys.Open(Copy{id}));
  }
  EXPECT_EQ(runs, 0);
}

TEST(Rules, ToolOutputAndFailures) {
  sysDarwin sys;
  testing::DataRoot root;
  // The hook captures this by reference, so each change below sets what the next call to the tool
  // returns.
  Output out{0};
  Override run(hooks::Run, [&](const Command&) -> Result<Output> { return out; });
  out.out = "Snapshot ready\nCreated local snapshot with date: 2024-03-07-140501\n";
  auto c = sys.Create("/");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ID, "2024-03-07-140501");
  EXPECT_TRUE(c->Ours);
  EXPECT_EQ(c->Kind, "QVL");
  EXPECT_EQ(c->Volume, "/");
  // Exit status 0 is not enough for Create: with no date in the output it fails, quoting the
  // trimmed text.
  out.out = "  done  \n";
  EXPECT_EQ(sys.Create("/").error().Text(), "tmutil didn't say which snapshot it made: \"done\"");
  // Replacing the whole Output also clears the old text. On a nonzero exit the error text is the
  // reason, and the bare exit status stands in once that text is empty.
  out = Output{1};
  out.err = "Failed: disk full\n";
  EXPECT_EQ(sys.Create("/").error().Text(), "tmutil localsnapshot: Failed: disk full");
  out.err.clear();
  EXPECT_EQ(sys.List("/").error().Text(), "tmutil listlocalsnapshots /: exit status 1");
  out = Output{0};
  // The heading, the impossible month 13 and the junk line are skipped without failing the list,
  // which leaves one copy.
  out.out = "Snapshots for disk /:\ncom.apple.TimeMachine.2024-03-07-140501.local\ncom.apple.TimeMachine.2024-13-07-140501.local\njunk\n";
  auto l = sys.List("/");
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 1u);
  // Create returned this same ID as ours above, yet List does not: making a copy does not by
  // itself let List claim it.
  EXPECT_EQ((*l)[0].Kind, "Time Machine");
  EXPECT_FALSE((*l)[0].Ours);
}

TEST(Rules, PolicyDueRoom) {
  // Settings are not taken as they stand: 12 hours becomes 4, and the last number goes from 4 to
  // 3, while 15 below is kept. Keep is 24 hours for both 5 and 7.
  const Policy p = PolicyOf(config::Undo{true, 12, 5, 4});
  EXPECT_EQ(p.Every, 4h);
  EXPECT_EQ(p.Keep, 24h);
  EXPECT_EQ(p.CapPercent, 3);
  EXPECT_EQ(PolicyOf(config::Undo{true, 8, 7, 15}).Keep, 24h);
  EXPECT_EQ(PolicyOf(config::Undo{true, 8, 7, 15}).CapPercent, 15);
  // The limit is inclusive, so exactly 4 hours is due. A negative age is a copy dated ahead of
  // now: 30 minutes ahead is tolerated, but 90 minutes ahead no longer puts off the next copy.
  struct {
    std::chrono::nanoseconds age;
    bool due;
  } cases[] = {{3h + 59min, false}, {4h, true}, {-90min, true}, {-30min, false}};
  EXPECT_TRUE(Due(p, "/", {}, kNoon));
  for (const auto& c : cases) EXPECT_EQ(Due(p, "/", {At("a", kNoon.Add(-c.age))}, kNoon), c.due) << c.age.count();
  // A disk size of 0 gives no complaint, and 10% of it could not be judged. Below, 99 of 1000 is
  // 9.9% and too little, while 100 is exactly 10% and enough.
  EXPECT_EQ(Room(p, Space{0, 0}), "");
  EXPECT_EQ(Room(p, Space{1000, 99}), "less than 10% of the disk is free");
  EXPECT_EQ(Room(p, Space{1000, 100}), "");
}

TEST(Rules, Prune) {
  const Policy p = PolicyOf(config::Undo{true, 4, 3, 3});
  const Time tomorrow = kNoon.Add(24h);
  // A hold spares a copy from the age rule, but not from the clock rule: "future" is held until
  // tomorrow as well and still goes, being dated two days ahead.
  auto drops = Prune(p, "/", {At("old", kNoon.Add(-25h)), At("held", kNoon.Add(-25h), tomorrow),
                              At("future", kNoon.Add(48h), tomorrow)},
                     Space{}, kNoon);
  ASSERT_EQ(drops.size(), 2u);
  EXPECT_EQ(drops[0].Copy.ID, "old");
  EXPECT_EQ(drops[0].Why, "older than a day");
  EXPECT_EQ(drops[1].Copy.ID, "future");
  EXPECT_EQ(drops[1].Why, "made while the clock was wrong");

  std::vector<config::UndoCopy> many;
  // Copy "0" is 34 minutes old and "33" one minute, all far younger than a day, so only the count
  // rule acts: 34 - 32 = 2 drops, oldest first.
  for (int i = 0; i < 34; ++i) many.push_back(At(std::to_string(i), kNoon.Add(-std::chrono::minutes(34 - i))));
  drops = Prune(p, "/", many, Space{}, kNoon);
  ASSERT_EQ(drops.size(), 2u);
  EXPECT_EQ(drops[0].Copy.ID, "0");
  EXPECT_EQ(drops[1].Why, "more than 32 copies");
  // Held copies count towards the 32 but can't be dropped. Two are over the limit, yet only "33"
  // is unheld, so it goes even though it is the newest.
  for (int i = 0; i < 33; ++i) many[static_cast<size_t>(i)].Held = tomorrow;
  drops = Prune(p, "/", many, Space{}, kNoon);
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0].Copy.ID, "33");
  // With all 34 held the limit gives way to the holds.
  many[33].Held = tomorrow;
  EXPECT_TRUE(Prune(p, "/", many, Space{}, kNoon).empty());

  // Short of room: the oldest unheld goes, never the newest, one per pass.
  const Space tight{1000, 50};
  EXPECT_TRUE(Prune(p, "/", {At("only", kNoon.Add(-1h))}, tight, kNoon).empty());
  drops = Prune(p, "/", {At("a", kNoon.Add(-3h)), At("b", kNoon.Add(-2h)), At("c", kNoon.Add(-1h))}, tight, kNoon);
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0].Copy.ID, "a");
  EXPECT_EQ(drops[0].Why, "less than 10% of the disk was free");
}

TEST(Rules, Hold) {
  const Time attack = kNoon;
  std::vector<config::UndoCopy> own = {At("before", kNoon.Add(-2h)), At("exact", kNoon), At("later", kNoon.Add(1h))};
  auto held = Hold(own, attack, "A1", kNoon.Add(24h * 14));
  EXPECT_EQ(held[0].Held, kNoon.Add(24h * 14));
  EXPECT_EQ(held[0].HeldFor, std::vector<std::string>{"A1"});
  // A copy dated at the very instant of the attack is not before it, so it gets no hold.
  EXPECT_TRUE(held[1].Held.IsZero());
  EXPECT_TRUE(own[0].Held.IsZero());  // the caller's list is left alone
  auto again = Hold(held, attack, "A1", kNoon.Add(24h));
  EXPECT_EQ(again[0].Held, kNoon.Add(24h * 14));  // never shortened
  // Holding again for the same alert does not enter its name twice.
  EXPECT_EQ(again[0].HeldFor.size(), 1u);
}

TEST(Rules, ScopeAndWithin) {
  config::UserInfo u;
  u.Profile = "/Users/ann/";
  u.Desktop = "/Users/ann/Desktop";
  u.Downloads = "/Volumes/Other/Downloads";
  auto s = Scope(u);
  // The profile loses its trailing slash, and Desktop is dropped because the profile already
  // covers it. Downloads lies elsewhere and needs a root of its own.
  EXPECT_EQ(s.Roots, (std::vector<std::string>{"/Users/ann", "/Volumes/Other/Downloads"}));
  EXPECT_TRUE(s.Excluded("/Users/ann/Library/Mail/x"));
  // Exclusion ignores letter case, unlike within() by default.
  EXPECT_TRUE(s.Excluded("/Users/ann/library/x"));
  EXPECT_TRUE(s.Excluded("/Users/ann/.ssh/id"));
  // A dot name is excluded directly under the root, as .ssh is, but not deeper down.
  EXPECT_FALSE(s.Excluded("/Users/ann/Documents/.hidden"));
  EXPECT_FALSE(s.Excluded("/Users/ann"));

  EXPECT_TRUE(within("/Users/ann/Docs/a", "/Users/ann/Docs"));
  EXPECT_TRUE(within("/Users/ann/Docs", "/Users/ann/Docs"));
  // A match must end at a path separator, so a shared beginning is not enough.
  EXPECT_FALSE(within("/Users/ann/Docsmore", "/Users/ann/Docs"));
  EXPECT_FALSE(within("/x", "."));
  // Names keep their case here: --path .../Docs never takes in docs.
  EXPECT_FALSE(within("/Users/ann/docs/a", "/Users/ann/Docs"));
  EXPECT_TRUE(within("/Users/ann/docs/a", "/Users/ann/Docs", true));
}

TEST(Rules, Words) {
  // 23h40min is rounded to 24 hours and so reads as a day, while 30 hours is no whole number of
  // days and stays in hours.
  struct {
    std::chrono::nanoseconds d;
    const char* want;
  } dayCases[] = {{24h, "a day"}, {72h, "3 days"}, {1h, "an hour"}, {30h, "30 hours"}, {23h + 40min, "a day"}, {0h, "0 days"}};
  for (const auto& c : dayCases) EXPECT_EQ(days(c.d), c.want);
  // Here parts are cut off, not rounded: 47h59min stays at 47 hours, and 50 hours is 2 days.
  EXPECT_EQ(ago(47h + 59min), "47 hours");
  EXPECT_EQ(ago(50h), "2 days");
  // KB is cut to a whole number, so 1536 / 1024 = 1.5 shows as 1, while MB and GB keep one
  // decimal. A negative size is printed as plain bytes.
  struct {
    int64_t b;
    const char* want;
  } sizes[] = {{1023, "1023 bytes"}, {1536, "1 KB"}, {1572864, "1.5 MB"}, {int64_t(1) << 30, "1.0 GB"}, {-5, "-5 bytes"}};
  for (const auto& c : sizes) EXPECT_EQ(Size(c.b), c.want);
  EXPECT_EQ(detail::nfIndex("/a/report (damaged copy 12).docx"), 12);
  // A damaged copy without a number counts as 1, and so does a name with no such mark.
  EXPECT_EQ(detail::nfIndex("/a/report (damaged copy).docx"), 1);
  EXPECT_EQ(detail::nfIndex("report"), 1);
  EXPECT_DOUBLE_EQ(detail::entropy(""), 0);
  // Two symbols, each half of the text, give one bit per symbol; the empty text is answered with
  // 0.
  EXPECT_DOUBLE_EQ(detail::entropy("abab"), 1);
}

alerts::Alert Caught(std::string kind) {
  alerts::Alert a;
  a.ID = "20240307-120000-ab12";
  a.Time = kNoon;
  a.Kind = std::move(kind);
  a.Tier = "critical";
  // Process must hold a value before Image is set through it, and the window tests later change
  // that same value.
  a.Process = alerts::Process{};
  a.Process->Image = "/tmp/evil";
  return a;
}

TEST(Rules, OfferWindowChoose) {
  auto read = Caught("read");
  EXPECT_TRUE(Offer(read));
  EXPECT_FALSE(Ransomware(read));
  auto del = Caught("delete");
  EXPECT_TRUE(Offer(del) && Ransomware(del));
  // The test flag overrides the kind: the same delete alert now gets neither answer.
  del.Test = true;
  EXPECT_FALSE(Offer(del) || Ransomware(del));

  auto a = Caught("write");
  a.Baits = {{"b", "", "/x", "write", kNoon.Add(-5min)}};
  // The window ends at the earliest stop that worked. The freeze at +1 minute failed and is
  // ignored, so the freeze at +2 beats the kill at +5.
  a.Actions = {{"kill", true, "", kNoon.Add(5min)}, {"freeze", true, "", kNoon.Add(2min)}, {"freeze", false, "", kNoon.Add(1min)}};
  auto w = Window(a, kNoon.Add(1h));
  EXPECT_EQ(w.Start, kNoon.Add(-5min));
  EXPECT_EQ(w.End, kNoon.Add(2min));
  EXPECT_TRUE(w.Stopped);
  // The start comes from the first bait touched, not from the program's own start, so it is not
  // marked as known.
  EXPECT_FALSE(w.Known);
  a.Actions.clear();
  // With no action that worked, an exited program is taken to have stopped by its last bait touch,
  // at +3 minutes. One still running leaves the window open up to the "now" passed in.
  a.Process->Exited = true;
  a.Baits.push_back({"b", "", "/y", "write", kNoon.Add(3min)});
  EXPECT_EQ(Window(a, kNoon.Add(1h)).End, kNoon.Add(3min));
  a.Process->Exited = false;
  w = Window(a, kNoon.Add(1h));
  EXPECT_FALSE(w.Stopped);
  EXPECT_EQ(w.End, kNoon.Add(1h));
  a.Autopsy = alerts::Autopsy{};
  // The recorded start, 11:00 UTC, is an hour before noon and replaces the estimate of -5 minutes
  // from the bait.
  a.Autopsy->Other = R"({"processStart":"2024-03-07T11:00:00Z"})";
  w = Window(a, kNoon);
  EXPECT_TRUE(w.Known);
  EXPECT_EQ(w.Start, kNoon.Add(-1h));

  // A program still running as itself is dated by its own start.
  a.Autopsy.reset();
  a.Process->Image = "/Users/ann/Downloads/wiper";
  // Stands in for the process lookup and gives the same start and program for whatever number it
  // is asked about.
  const auto at = [](Time t, std::string exe) {
    return [t, exe](uint32_t) { return std::optional<Started>(Started{t, exe}); };
  };
  w = WindowOf(a, kNoon.Add(1h), at(kNoon.Add(-20min), "/Users/ann/Downloads/wiper"));
  EXPECT_TRUE(w.Known);
  EXPECT_EQ(w.Start, kNoon.Add(-20min));
  // The looked-up start is refused when the number now belongs to another program, when it lies
  // after the alert at noon, or when there is no lookup.
  for (const auto& other : {WindowOf(a, kNoon.Add(1h), at(kNoon.Add(-20min), "/usr/bin/other")),
                            WindowOf(a, kNoon.Add(1h), at(kNoon.Add(1min), "/Users/ann/Downloads/wiper")),
                            WindowOf(a, kNoon.Add(1h), nullptr)})
    EXPECT_FALSE(other.Known);

  std::vector<Copy> cs = {{"a", "/", "", kNoon.Add(-2h)}, {"b", "/", "", kNoon.Add(-1h)}, {"c", "/", "", kNoon}};
  // The copy must be strictly earlier than the given time: "c" is from noon itself, so the newest
  // one before it is "b".
  EXPECT_EQ(Choose(cs, "/", kNoon)->ID, "b");
  EXPECT_FALSE(Choose(cs, "/", kNoon.Add(-3h)));
}

// A copy counts as taken before a program's start only when it certainly
// was: a copy known to the second its ID names is not, when the program
// started in that second; one whose taking was timed is, unless it lies
// within the start time's own tick.
TEST(Rules, ACopyInTheSecondOfTheStartIsNotBeforeIt) {
  const auto tick = platform::StartUncertainty();
  // Half a second in, so that copies named for the noon second can fall on either side of the
  // start.
  const Time start = kNoon.Add(500ms);
  auto timed = [](const char* id, Time created, Time taken) {
    Copy c{id, "/", "", created, true, "QVL"};
    c.Taken = taken;
    return c;
  };
  const struct {
    const char* name;
    Copy copy;
    bool before;
  } cases[] = {
      {"the second before, untimed", {"a", "/", "", kNoon.Add(-1s)}, true},
      {"the same second, untimed", {"b", "/", "", kNoon}, false},
      {"the same second, timed well before", timed("c", kNoon, kNoon.Add(200ms)), true},
      {"the same second, timed within a tick", timed("d", kNoon, start.Add(-tick / 2)), false},
      {"the same second, timed after", timed("e", kNoon, start.Add(300ms)), false},
      {"after the start", {"f", "/", "", kNoon.Add(1s)}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(Choose({c.copy}, "/", start).has_value(), c.before) << c.name;
  std::vector<Copy> all;
  for (const auto& c : cases) all.push_back(c.copy);
  // Only "a" and "c" qualify, and the newer one wins.
  EXPECT_EQ(Choose(all, "/", start)->ID, "c");

  // Holding picks the same copy from the state's records: a record whose
  // time is its ID's second is known only to that second; one that differs
  // holds the time it was taken by.
  const Time second = parseDate("2024-03-07-120000")->At;
  const Time attack = second.Add(500ms);
  std::vector<config::UndoCopy> own = {At("2024-03-07-115959", second.Add(-1s)), At("2024-03-07-120000", second)};
  // An ID names a whole second, so the copy is only sure to exist by its end. That is 12:00:01,
  // after the attack at 12:00:00.5, and the hold falls to the copy from 11:59:59.
  EXPECT_EQ(TakenBy(own[1]), second.Add(1s));
  auto held = Hold(own, attack, "A1", attack.Add(24h));
  EXPECT_EQ(held[0].HeldFor, std::vector<std::string>{"A1"});
  EXPECT_TRUE(held[1].HeldFor.empty());
  // Now the record differs from its ID's second and is taken as exact: 0.2 s is before 0.5 s, so
  // the hold moves to this newer copy.
  own[1].Created = second.Add(200ms);
  EXPECT_EQ(TakenBy(own[1]), second.Add(200ms));
  held = Hold(own, attack, "A1", attack.Add(24h));
  EXPECT_TRUE(held[0].HeldFor.empty());
  EXPECT_EQ(held[1].HeldFor, std::vector<std::string>{"A1"});
}

TEST(Rules, Status) {
  testing::FakeSys sys;
  auto s = StatusFrom(sys, nullptr, nullptr, kNoon);
  EXPECT_FALSE(s.On);
  EXPECT_EQ(s.EveryHours, 0);
  EXPECT_EQ(MarshalStatus(s).find("\"disks\": []") != std::string::npos, true);
  config::Config cfg;
  // Turned on 30 minutes ago, a missing copy is no problem yet; after 2 hours it is.
  cfg.Undo = {true, 4, 3, 3, kNoon.Add(-30min)};
  config::State st;
  st.Undo = config::UndoState{};
  EXPECT_EQ(StatusFrom(sys, &cfg, &st, kNoon).Problem, "");
  cfg.Undo.OnSince = kNoon.Add(-2h);
  EXPECT_EQ(StatusFrom(sys, &cfg, &st, kNoon).Problem, "it's on, but there's no copy yet");
  // On a 4-hour schedule, 9h05min is reported and 8h59min below is not. The hours in the message
  // are cut to whole ones.
  st.Undo->Copies = {At("a", kNoon.Add(-(9h + 5min)))};
  EXPECT_EQ(StatusFrom(sys, &cfg, &st, kNoon).Problem, "the newest copy is 9 hours old");
  st.Undo->Copies = {At("a", kNoon.Add(-(8h + 59min)))};
  st.Undo->LastSkip = "less than 10% of the disk is free";
  s = StatusFrom(sys, &cfg, &st, kNoon);
  EXPECT_EQ(s.Problem, "");
  // A skipped copy only warns, while a failed one below is a problem.
  EXPECT_EQ(s.Warn, "the last copy was skipped: less than 10% of the disk is free");
  st.Undo->LastError = "tmutil localsnapshot: no";
  EXPECT_EQ(StatusFrom(sys, &cfg, &st, kNoon).Problem, "the last copy failed: tmutil localsnapshot: no");
  sys.Unsupported = "ransomware undo needs macOS 10.15 or later";
  s = StatusFrom(sys, &cfg, &st, kNoon);
  EXPECT_FALSE(s.On);
  EXPECT_EQ(s.Why, sys.Unsupported);
  // LastError is still set, but an unsupported system reports only why undo is off.
  EXPECT_EQ(s.Problem, "");
}

TEST(Rules, Digest) {
  Plan p;
  Item i;
  // Holds characters that JSON may escape and a byte that is not valid UTF-8; the digest must cope
  // with both.
  i.Path = "/Users/ann/a<b>&\xff.txt";
  i.Kind = "damaged";
  p.Restore = {i};
  p.RestoreAll = {i};
  const std::string d1 = p.digest();
  EXPECT_EQ(d1.size(), 64u);
  // An empty copy list enters as null, yet shows as [].
  EXPECT_NE(MarshalPlan(p).find("\"copies\": []"), std::string::npos);
  p.Copies = {Copy{"2024-03-07-140501"}};
  // The copies belong to what is restored, so a different list must give a different digest.
  EXPECT_NE(p.digest(), d1);
  const std::string d2 = p.digest();
  p.New = {i};
  p.Notes = {"note"};
  EXPECT_EQ(p.digest(), d2);  // what a restore doesn't touch stays out
  // An item only the full list holds (past what is shown) still counts.
  Item j = i;
  j.Path = "/Users/ann/z";
  p.RestoreAll.push_back(j);
  EXPECT_NE(p.digest(), d2);
}

}  // namespace
}  // namespace qvl::undo

namespace qvl::undo {

// Decoys are told apart from the person's files by their exact names: a file
// whose name differs only in letter case is the person's and is restored.
TEST(BaitTestNames, ExactNames) {
  config::State st;
  config::BaitState b;
  b.Files = {{.Path = "/Users/ann/Documents/Passwords.txt"}};
  // A created folder covers itself and what lies beneath it, but not .wallets, which merely starts
  // the same way.
  b.CreatedDirs = {"/Users/ann/.wallet"};
  st.Baits["pw"] = b;
  const PathTest isBait = BaitTest(&st);
  const struct {
    const char* path;
    bool bait;
  } cases[] = {
      {"/Users/ann/Documents/Passwords.txt", true},
      {"/Users/ann/Documents/./Passwords.txt", true},
      {"/Users/ann/Documents/passwords.txt", false},
      {"/Users/ann/.wallet", true},
      {"/Users/ann/.wallet/key", true},
      {"/Users/ann/.WALLET/key", false},
      {"/Users/ann/.wallets/key", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isBait(c.path), c.bait) << c.path;
  // Without a state the result can still be called, and the decoy's path then counts as the
  // person's file.
  EXPECT_FALSE(BaitTest(nullptr)("/Users/ann/Documents/Passwords.txt"));
}

}  // namespace qvl::undo

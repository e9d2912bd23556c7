/*
 * Feeds opens, watch changes and lapses into a recorder and checks through Query and Status what
 * was kept, folded, dropped or pinned on a process. The fixture's tests run on a clock that is a
 * plain variable and give times as offsets from T0, so limits such as a day or 50 ms can be hit
 * exactly. Stores must be listed first, because opens outside a listed store and coverage calls
 * for an unknown ID change nothing. Reasons are compared word for word, so rewording one in the
 * recorder means changing it here too. The concurrency test runs outside the fixture, on the real
 * clock, with several threads.
 */
#include "recorder/recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/hooks.h"

namespace qvl::recorder {
namespace {

using namespace std::chrono_literals;

const std::string kChrome = "/Users/alice/Library/Application Support/Google/Chrome";
const std::string kLogin = kChrome + "/Default/Login Data";
const std::string kCookies = kChrome + "/Default/Cookies";
const std::string kDecoy = kChrome + "/Profile 25/Login Data";
const std::string kWallet = "/Users/alice/Library/Application Support/Exodus/exodus.wallet/seed.seco";

baits::Store chrome() {
  return {.ID = "chrome",
          .Name = "your Chrome",
          .Kind = "browser",
          .Root = kChrome,
          .Files = {"*/Login Data", "*/Cookies"},
          .Skip = {}};
}
baits::Store exodus() {
  return {.ID = "exodus",
          .Name = "your Exodus wallet",
          .Kind = "wallet",
          .Root = "/Users/alice/Library/Application Support/Exodus",
          .Files = {"exodus.wallet/*"},
          .Skip = {}};
}

const Time T0 = Time::Date(2024, 5, 1, 12, 0, 0);
// A negative offset lies before T0, so at(-1h) is 11:00 on the same day.
Time at(std::chrono::nanoseconds d) { return T0.Add(d); }

// A recorder on a clock the test moves, listing Chrome and Exodus, with the
// fake profile's file as the only decoy.
struct Fixture : ::testing::Test {
  Time now = T0;
  // The lambda reads now on each call, so a test moves the clock by assigning to now. Members are
  // destroyed in reverse order, so now outlives this guard and the recorder.
  Override<decltype(hooks::Now)> clockGuard{hooks::Now, [this] { return now; }};
  Recorder rec;
  void SetUp() override {
    rec.SetStores({chrome(), exodus()}, [](std::string_view p) { return p == kDecoy; });
  }
  Result ask(std::vector<Member> members, Time from, Time to) const {
    return rec.Query(Query{std::move(members), from, to});
  }
};

// The arguments come in another order than Open's fields: start precedes ppid here and follows it
// there. Left out, start is zero and ppid is 0, which both mean "not given".
Open opened(std::string path, uint32_t pid, Time when, Time start = Time(), uint32_t ppid = 0,
            std::string image = "/tmp/evil") {
  return Open{when, std::move(path), pid, ppid, start, std::move(image)};
}

using RecorderTest = Fixture;

TEST_F(RecorderTest, NoteFoldsOpensAndSkipsDecoysAndStrangers) {
  rec.Note(opened(kDecoy, 100, at(1s), at(-5s)));                    // decoy inside a real store
  rec.Note(opened("/Users/alice/notes.txt", 100, at(1s), at(-5s)));  // no store
  // Both Login Data opens have the same PID, start and PPID, so they share a key and fold into one
  // entry. They arrive out of order: First has to move back to 2 s while Last stays at 3 s.
  rec.Note(opened(kLogin, 100, at(3s), at(-5s), 1, ""));             // no image yet
  rec.Note(opened(kLogin, 100, at(2s), at(-5s), 1, "/tmp/evil"));    // earlier, fills the image
  now = at(4s);
  rec.Note(opened(kWallet, 100, Time(), at(-5s), 1));  // stamped with the clock
  EXPECT_EQ(rec.Status().Entries, 2);

  // The member's image differs from the recorded one on purpose: the read must show "/tmp/evil",
  // the image that came with the open.
  Result r = ask({{100, at(-5s), "/tmp/member"}}, at(0s), at(10s));
  ASSERT_EQ(r.Reads.size(), 2u);
  const Read& login = r.Reads[0];
  EXPECT_EQ(login.Store, "chrome");
  EXPECT_EQ(login.StoreName, "your Chrome");
  EXPECT_EQ(login.Kind, "browser");
  EXPECT_EQ(login.Path, kLogin);
  EXPECT_EQ(login.Count, 2);
  EXPECT_EQ(login.First, at(2s));
  EXPECT_EQ(login.Last, at(3s));
  EXPECT_EQ(login.Image, "/tmp/evil");
  EXPECT_EQ(login.Via, "");
  EXPECT_EQ(r.Reads[1].Store, "exodus");
  EXPECT_EQ(r.Reads[1].First, at(4s));
  EXPECT_TRUE(r.Doubts.empty());
}

TEST_F(RecorderTest, ProcessIncarnationsKeepTheirOwnEntries) {
  // One PID, starts 2 s apart: two programs.
  rec.Note(opened(kLogin, 100, at(1s), at(-3s)));
  rec.Note(opened(kLogin, 100, at(2s), at(-1s)));
  EXPECT_EQ(rec.Status().Entries, 2);
  // The member's start, -0.5 s, is 0.5 s from the second entry's start and 2.5 s from the first's.
  // Only a difference under one second counts as the same process, so one read is left.
  Result r = ask({{100, at(-1s).Add(500ms), ""}}, at(0s), at(10s));
  ASSERT_EQ(r.Reads.size(), 1u);
  EXPECT_EQ(r.Reads[0].First, at(2s));

  // Without a start time: a gap of 11 minutes splits, 9 minutes does not.
  struct Case {
    uint32_t pid;
    std::chrono::seconds gap;
    int64_t entries;
  };
  // With no start time the key can't tell two programs that had the same PID, so the time since
  // the last open decides. The third open, 1 s after the second, must fold into the newest entry
  // and not make another.
  for (Case c : {Case{200, 11min, 2}, Case{300, 9min, 1}}) {
    Recorder fresh;
    fresh.SetStores({chrome()}, nullptr);
    fresh.Note(opened(kCookies, c.pid, at(0s)));
    fresh.Note(opened(kCookies, c.pid, at(c.gap)));
    fresh.Note(opened(kCookies, c.pid, at(c.gap + 1s)));
    EXPECT_EQ(fresh.Status().Entries, c.entries) << c.gap.count();
    Result all = fresh.Query(Query{{}, at(-1s), at(1h)});
    EXPECT_EQ(all.Doubts.size(), 0u);  // pid known, no members: unrelated
  }
}

TEST_F(RecorderTest, TrimKeepsTheNewestAndTellsWhatWasForgotten) {
  // 100 entries more than a day old, then enough to pass the limit.
  now = at(48h);
  for (uint32_t i = 0; i < 100; ++i) rec.NoteStore("chrome", opened(kLogin, 1000 + i, at(i * 1s)));
  // Each open has its own PID and so its own key. These 19,900 and the 100 above make exactly
  // 20,000, which is still within the limit; the next open sets off the trim.
  for (uint32_t i = 0; i < kMaxEntries - 100; ++i) rec.NoteStore("chrome", opened(kLogin, 5000 + i, at(47h + i * 1ms)));
  EXPECT_EQ(rec.Status().Entries, static_cast<int64_t>(kMaxEntries));
  rec.NoteStore("chrome", opened(kLogin, 99999, at(48h)));
  EXPECT_EQ(rec.Status().Entries, static_cast<int64_t>(kKeepEntries));
  // Dropped: the 100 old ones and the oldest 1,901 of the recent ones.
  const Time lastDropped = at(47h + 1900ms);
  Result r = ask({}, at(40h), at(48h));
  EXPECT_EQ(r.Forgot, lastDropped);
  // The window starts 100 ms after the last dropped open, so nothing that belongs to it was
  // forgotten and Forgot stays zero.
  EXPECT_TRUE(ask({}, at(47h + 2s), at(48h)).Forgot.IsZero());
}

TEST_F(RecorderTest, TrimDropsEverythingADayOld) {
  now = at(30h);
  // The loop runs to kMaxEntries inclusive, so its 20,001st open is the one that passes the limit.
  // With the clock at 30 h, whatever was opened before 6 h is too old, and these all fall within
  // the first 20 s.
  for (uint32_t i = 0; i <= kMaxEntries; ++i) rec.NoteStore("chrome", opened(kLogin, i + 1, at(i * 1ms)));
  // Every entry is a day old, the newest included: the walk never stops.
  EXPECT_EQ(rec.Status().Entries, 0);
  EXPECT_EQ(ask({}, at(0s), at(30h)).Forgot, at(kMaxEntries * 1ms));
}

TEST_F(RecorderTest, LostMergesSameReasonWithinASecond) {
  const std::string why = "eslogger had stopped, and was started again";
  rec.Lost(at(0s), at(10s), why);
  rec.Lost(at(11s), at(12s), why);               // exactly 1 s after: extends
  rec.Lost(at(12s).Add(1001ms), at(20s), why);   // 1.001 s after: new
  rec.Lost(at(20s), at(21s), "another reason");  // other reason: new
  // From is within a second of the previous end, so it merges, but its end of 19 s lies before 21
  // s and must not pull the lapse back.
  rec.Lost(at(21s), at(19s), "another reason");  // merges, but never shortens
  Result r = ask({}, at(0s), at(1h));
  ASSERT_EQ(r.Lapses.size(), 3u);
  EXPECT_EQ(r.Lapses[0], (Lapse{at(0s), at(12s), why}));
  EXPECT_EQ(r.Lapses[1], (Lapse{at(12s).Add(1001ms), at(20s), why}));
  EXPECT_EQ(r.Lapses[2], (Lapse{at(20s), at(21s), "another reason"}));
  // Only lapses overlapping the window.
  EXPECT_EQ(ask({}, at(13s), at(19s)).Lapses.size(), 1u);
  // A window of no length still finds the lapse that ends exactly at 12 s: the ends of a lapse
  // belong to it.
  EXPECT_EQ(ask({}, at(12s), at(12s)).Lapses.size(), 1u);

  Recorder many;
  // 1,001 lapses, 10 s apart so that none merge although the reason is the same. The oldest is
  // dropped, which leaves the one at 10 s in front.
  for (int i = 0; i <= static_cast<int>(kMaxLapses); ++i) many.Lost(at(i * 10s), at(i * 10s), "r");
  Result m = many.Query(Query{{}, at(0s), at(24h)});
  ASSERT_EQ(m.Lapses.size(), kMaxLapses);
  EXPECT_EQ(m.Lapses.front().From, at(10s));
}

TEST_F(RecorderTest, QueryWindowHas50msOfSlackBeforeFrom) {
  rec.Note(opened(kLogin, 0, at(-40ms)));
  rec.Note(opened(kCookies, 0, at(-60ms)));
  rec.Note(opened(kWallet, 0, at(-10s)));  // spans the whole window
  rec.Note(opened(kWallet, 0, at(10s)));
  // The two wallet opens fold into one entry, first at -10 s and last at 10 s. Neither end lies in
  // the window, so it isn't reported: an entry keeps no times between its ends.
  Result r = ask({}, at(0s), at(5s));
  ASSERT_EQ(r.Doubts.size(), 1u);
  EXPECT_EQ(r.Doubts[0].Path, kLogin);
  EXPECT_EQ(r.Doubts[0].Why, "the system couldn't say which program opened it");
  EXPECT_EQ(r.Doubts[0].At, at(-40ms));
  EXPECT_TRUE(r.Reads.empty());
  EXPECT_EQ(ask({}, at(-70ms), at(5s)).Doubts.size(), 2u);
  // The window's end is inclusive, so the wallet entry now counts beside kLogin, while kCookies at
  // -60 ms is still out.
  EXPECT_EQ(ask({}, at(0s), at(10s)).Doubts.size(), 2u);  // the wallet's last open counts
}

TEST_F(RecorderTest, AttributeOpensToMembersOrDoubts) {
  const Time start = at(0s);
  struct Case {
    std::string name;
    Open open;
    std::vector<Member> members;
    std::string read;   // "" when no read: the expected Via otherwise (or "self")
    std::string doubt;  // the expected Why, "" when none
    Time later{};       // when set, a second open then, which becomes the read's First
  };
  // The texts name process 100 because every member in the cases below has that PID.
  const std::string exited =
      "process 100 had exited by the time QVL looked, so it can't be sure no other program "
      "had that number then";
  const std::string tooClose =
      "opened within a moment of process 100 starting, too close to tell it from the "
      "program that had that number before";
  // When the entry has a start, it must be less than 1 s from the member's. When it has none, the
  // time of the open is weighed against the member's start: 51 ms before rules the member out, 49
  // ms after is a doubt, and 50 ms after is a read. A member without a start can only give doubts.
  // Children are matched by PPID, one generation deep.
  const std::vector<Case> cases = {
      {"same start", opened(kLogin, 100, at(2s), start), {{100, start.Add(999ms), ""}}, "self", ""},
      {"start 1 s off", opened(kLogin, 100, at(2s), start), {{100, start.Add(1s), ""}}, "", ""},
      {"second member matches", opened(kLogin, 100, at(2s), start), {{100, at(-5s), ""}, {100, start, ""}}, "self", ""},
      {"no entry start, well after", opened(kLogin, 100, at(2s)), {{100, start, ""}}, "self", ""},
      {"no entry start, earlier program", opened(kLogin, 100, at(-51ms)), {{100, start, ""}}, "", ""},
      {"no entry start, too close", opened(kLogin, 100, at(49ms)), {{100, start, ""}}, "", tooClose},
      {"no entry start, just past", opened(kLogin, 100, at(50ms)), {{100, start, ""}}, "self", ""},
      {"member exited", opened(kLogin, 100, at(2s), start), {{100, Time(), ""}}, "", exited},
      {"child of member", opened(kLogin, 200, at(2s), at(1s), 100), {{100, start, ""}}, "started by pid 100", ""},
      {"child too early", opened(kLogin, 200, at(49ms), at(1s), 100), {{100, start, ""}}, "", ""},
      {"child of exited member",
       opened(kLogin, 200, at(2s), at(1s), 100),
       {{100, Time(), ""}},
       "",
       "opened by a program process 100 started, which had exited by the time QVL looked"},
      {"grandchild is unrelated", opened(kLogin, 300, at(2s), at(1s), 200), {{100, start, ""}}, "", ""},
      {"pid zero",
       opened(kLogin, 0, at(2s)),
       {{100, start, ""}},
       "",
       "the system couldn't say which program opened it"},
      {"opened before the member started",
       opened(kLogin, 100, at(-200ms), start.Add(-500ms)),
       {{100, start, ""}},
       "self",
       "",
       at(1s)},
  };
  for (const Case& c : cases) {
    // A new recorder for each case, so that no entry from an earlier case shows up in the result.
    Recorder r;
    r.SetStores({chrome()}, nullptr);
    r.Note(c.open);
    // The first open, at -200 ms, precedes the member's start at 0, though the starts are close
    // enough to match. The read must therefore begin with the second open, at 1 s.
    if (!c.later.IsZero()) {
      Open again = c.open;
      again.At = c.later;
      r.Note(again);
    }
    // The window begins at -1 s, so the opens at -51 ms and -200 ms fall inside it. A case that
    // expects nothing is thus ruled out by its process and not by its time.
    Result res = r.Query(Query{c.members, at(-1s), at(10s)});
    if (c.read.empty()) {
      EXPECT_TRUE(res.Reads.empty()) << c.name;
    } else {
      // ASSERT because the next lines index Reads[0]. A failure here ends the whole test, so the
      // later cases don't run.
      ASSERT_EQ(res.Reads.size(), 1u) << c.name;
      EXPECT_EQ(res.Reads[0].Via, c.read == "self" ? "" : c.read) << c.name;
      EXPECT_EQ(res.Reads[0].PID, c.open.PID) << c.name;
      EXPECT_EQ(res.Reads[0].First, c.later.IsZero() ? c.open.At : c.later) << c.name;
    }
    if (c.doubt.empty()) {
      EXPECT_TRUE(res.Doubts.empty()) << c.name;
    } else {
      ASSERT_EQ(res.Doubts.size(), 1u) << c.name;
      EXPECT_EQ(res.Doubts[0].Why, c.doubt) << c.name;
      EXPECT_EQ(res.Doubts[0].PID, c.open.PID) << c.name;
    }
  }
}

TEST_F(RecorderTest, ReadTakesTheMemberImageOnlyForItsOwnOpens) {
  rec.Note(opened(kLogin, 100, at(1s), at(0s), 1, ""));
  // PPID 100 makes this a child of the member. The member's image must not be lent to it, since a
  // child may run another executable.
  rec.Note(opened(kCookies, 200, at(2s), at(1s), 100, ""));
  Result r = ask({{100, at(0s), "/tmp/stealer"}}, at(0s), at(5s));
  ASSERT_EQ(r.Reads.size(), 2u);
  EXPECT_EQ(r.Reads[0].Image, "/tmp/stealer");
  EXPECT_EQ(r.Reads[1].Image, "");
  EXPECT_EQ(r.Reads[1].Via, "started by pid 100");
}

// Uses local time because the reason shown to the person does; the expected text then holds in any
// time zone.
std::string hms(Time t) {
  Civil c = t.Local().Fields();
  char buf[16];
  snprintf(buf, sizeof buf, "%02d:%02d:%02d", c.hour, c.minute, c.second);
  return buf;
}

TEST_F(RecorderTest, CoverageTellsHowEachStoreWasWatched) {
  baits::Store keys{
      .ID = "ssh", .Name = "your SSH keys", .Kind = "keys", .Root = "/Users/alice/.ssh", .Files = {"id_*"}, .Skip = {}};
  baits::Store gone{
      .ID = "gone", .Name = "your Atomic wallet", .Kind = "wallet", .Root = "/x", .Files = {"*"}, .Skip = {}};
  baits::Store late{.ID = "late", .Name = "your Brave", .Kind = "browser", .Root = "/y", .Files = {"*"}, .Skip = {}};
  baits::Store old{.ID = "old", .Name = "your Old app", .Kind = "app", .Root = "/z", .Files = {"*"}, .Skip = {}};
  rec.SetStores({chrome(), exodus(), keys, gone, late, old}, nullptr);
  rec.Watching("chrome", 7, at(-1h));
  rec.Watching("exodus", 3, at(-1h));
  rec.NotWatching("exodus", at(-30min), "eslogger isn't running");
  rec.Absent("gone", at(-2h));
  rec.Watching("late", 2, at(5s));
  rec.Watching("old", 1, at(-3h));
  rec.Absent("old", at(-2h));
  rec.Watching("nobody", 1, at(0s));  // unknown: nothing

  // Watched asks for one watch that covers the whole window. Chrome's began an hour before and
  // still goes on; the one for "late" began 5 s into the window, so it fails although that store
  // is watched now.
  Result r = ask({}, at(0s), at(10s));
  ASSERT_EQ(r.Stores.size(), 6u);
  std::map<std::string, Coverage> by;
  std::vector<std::string> names;
  for (const auto& c : r.Stores) by[c.Store] = c, names.push_back(c.Name);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));

  EXPECT_TRUE(by["chrome"].Watched);
  EXPECT_EQ(by["chrome"].Why, "");
  EXPECT_EQ(by["chrome"].Since, at(-1h));
  EXPECT_EQ(by["chrome"].Files, 7);
  EXPECT_EQ(by["chrome"].Kind, "browser");

  EXPECT_FALSE(by["exodus"].Watched);
  EXPECT_EQ(by["exodus"].Why, "eslogger isn't running");
  EXPECT_TRUE(by["exodus"].Since.IsZero());

  EXPECT_FALSE(by["late"].Watched);
  EXPECT_EQ(by["late"].Why, "QVL only started watching it at " + hms(at(5s)) + ", after the program started");

  EXPECT_TRUE(by["gone"].Absent);  // never watched, absent: no spans at all
  EXPECT_EQ(by["gone"].Why, "");
  EXPECT_TRUE(by["old"].Absent);  // its span is still kept
  EXPECT_EQ(by["old"].Why, "its files are gone now");
  EXPECT_EQ(by["old"].Files, 0);

  EXPECT_FALSE(by["ssh"].Watched);
  EXPECT_EQ(by["ssh"].Why, "QVL wasn't watching it");

  // A watch that ended before To is not full coverage; one ending at it is.
  auto exodusIn = [&](Time from, Time to) {
    for (const auto& c : ask({}, from, to).Stores)
      if (c.Store == "exodus") return c.Watched;
    return false;
  };
  // Exodus was watched from -60 min to -30 min, and the three windows test that span's two edges.
  EXPECT_FALSE(exodusIn(at(-40min), at(-20min)));
  EXPECT_TRUE(exodusIn(at(-40min), at(-30min)));
  EXPECT_FALSE(exodusIn(at(-61min), at(-40min)));  // began after From

  Status st = rec.Status();
  EXPECT_EQ(st.Stores, 6);
  EXPECT_EQ(st.Watched, 2);  // chrome, late
  EXPECT_EQ(st.Absent, 2);   // gone, old
  EXPECT_EQ(st.Oldest, at(-1h));

  // Delisting closes the cover; listing again reuses it.
  rec.SetStores({exodus()}, nullptr);
  EXPECT_EQ(rec.Status().Watched, 0);
  EXPECT_EQ(rec.Stores().size(), 1u);
  rec.SetStores({chrome()}, nullptr);
  Result again = ask({}, at(20s), at(30s));
  ASSERT_EQ(again.Stores.size(), 1u);
  EXPECT_FALSE(again.Stores[0].Watched);
  EXPECT_EQ(again.Stores[0].Why, std::string(kDelisted));
  // The file count from before the delisting is still there, which shows that the old cover was
  // taken up again.
  EXPECT_EQ(again.Stores[0].Files, 7);
  rec.Watching("chrome", 8, at(40s));
  // Watching again starts a new span: Oldest is 40 s, not the -1 h of the closed one.
  EXPECT_EQ(rec.Status().Oldest, at(40s));
}

TEST_F(RecorderTest, PruneDropsWhatIsADayOld) {
  rec.Watching("chrome", 1, at(0s));
  rec.NotWatching("chrome", at(1h), "eslogger isn't running");
  rec.Watching("chrome", 1, at(2h));
  rec.Note(opened(kLogin, 100, at(1h)));
  rec.Note(opened(kCookies, 100, at(2h)));
  // The cutoff is now 1 h + 1 s, so the open at 1 h and the watch that ended then are just too
  // old, and the open at 2 h stays.
  now = at(25h + 1s);
  rec.Prune();
  EXPECT_EQ(rec.Status().Entries, 1);
  // Forgot gives the time of the newest dropped open, not the cutoff.
  EXPECT_EQ(ask({}, at(0s), at(25h)).Forgot, at(1h));
  // The closed span [0, 1h] is gone: the open one from 2h stays.
  EXPECT_FALSE(ask({}, at(30min), at(3h)).Stores[0].Watched);
  EXPECT_TRUE(ask({}, at(2h), at(3h)).Stores[0].Watched);
  now = at(26h);
  rec.Prune();
  EXPECT_EQ(rec.Status().Entries, 1);  // exactly a day old stays
  now = at(26h).Add(1ns);
  rec.Prune();
  EXPECT_EQ(rec.Status().Entries, 0);
}

TEST(RecorderConcurrency, WritersAndReadersShareTheRecord) {
  auto rec = New();
  std::atomic<bool> baitAsked{false};
  rec->SetStores({chrome(), exodus()}, [&](std::string_view p) {
    baitAsked = true;
    return p == kDecoy;
  });
  constexpr int kWriters = 4, kOpens = 2000;
  std::atomic<int> running{kWriters};
  std::vector<std::jthread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < kOpens; ++i) {
        // PIDs run from 1 to 8,000 without repeats across the writers, so no two opens fold and
        // the total can be checked exactly. 8,000 is also below the limit, so trim never runs.
        const uint32_t pid = static_cast<uint32_t>(w * kOpens + i + 1);
        rec->Note(opened(i % 2 ? kLogin : kWallet, pid, Time(), Time::Unix(1000 + pid)));
        if (i % 100 == 0) rec->Note(opened(kDecoy, pid, Time()));
      }
      --running;
    });
  threads.emplace_back([&] {
    while (running > 0) {
      // Swaps the list while the writers are matching paths. Match reads the listing without the
      // lock, so a swap has to leave the listing in use intact.
      rec->SetStores({chrome(), exodus()}, [](std::string_view p) { return p == kDecoy; });
      rec->Watching("chrome", 1, Now());
      rec->Lost(Now(), Now(), "gap");
      rec->Prune();
      std::this_thread::sleep_for(200us);
    }
  });
  int queries = 0;
  while (running > 0) {
    // PID 5 with start 1005 fits exactly one of the writers' opens, so there is one read at most,
    // or none before that open is noted.
    Result r = rec->Query(Query{{{5, Time::Unix(1005), ""}}, Now().Add(-1h), Now().Add(1h)});
    EXPECT_LE(r.Reads.size(), 1u);
    EXPECT_LE(rec->Status().Entries, static_cast<int64_t>(kMaxEntries));
    ++queries;
    std::this_thread::sleep_for(200us);
  }
  // Destroying a jthread joins it, so all writes are done before the final counts are read.
  threads.clear();
  EXPECT_EQ(rec->Status().Entries, kWriters * kOpens);
  EXPECT_GT(queries, 0);
  EXPECT_TRUE(baitAsked);
}

TEST(RecorderKey, FoldsStartToLow32Bits) {
  // 0x1'0000'0005 is 2^32 + 5 seconds; the low 32 bits leave 5.
  Open o{Time(), "/p", 12, 0, Time::Unix(0x1'0000'0005LL), ""};
  EXPECT_EQ(entryKey("s", o), "s|/p|12|5|0");
  o.Start = Time();
  o.PPID = 3;
  // A zero start isn't left out of the key: its seconds, cut to 32 bits in the same way, take the
  // place.
  EXPECT_EQ(entryKey("s", o), fmt::format("s|/p|12|{}|3", static_cast<uint32_t>(Time::kZeroSec)));
}

}  // namespace
}  // namespace qvl::recorder

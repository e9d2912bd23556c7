// The views built from real stored files in a temporary data root.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "activity/activity.h"
#include "alerts/alerts.h"
#include "autopsy/addresses.h"
#include "autopsy/record.h"
#include "appapi/views.h"
#include "baits/catalog.h"
#include "base/hooks.h"
#include "base/testutil.h"
#include "base/text.h"
#include "config/config.h"
#include "config/secrets.h"
#include "config/state.h"
#include "paths/paths.h"

namespace qvl::appapi {
namespace {

using json = nlohmann::ordered_json;
using testutil::TempDir;

// Noon UTC on a fixed day: the clock of every view here.
const Time kNow = Time::Date(2026, 3, 10, 12, 0, 0);

// Fixture that sends every view through storage: a test edits cfg and st in memory, Save writes
// them under the temporary root, and Load reads them back as a Source for the view to render. An
// edit made after Save doesn't reach the view, so the order is edit, Save, Load, render.
class Views : public ::testing::Test {
 public:
  // Declared before r because r's lambda calls root.Path(). Members are destroyed in reverse
  // order, so the folder outlives the override that points at it.
  TempDir root;
  Override<decltype(paths::Root)> r{paths::Root, [this] { return root.Path(); }};
  // Set to the same instant that the tests use for their expected ages and dates. Heartbeat
  // limits, quiet days and chart dates would drift if the views read the real clock.
  testutil::FakeClock clock{kNow};
  config::Config cfg = config::Defaults();
  config::State st;
  // These two switches are read when Load runs. Changing them afterwards doesn't alter a Source
  // already returned.
  bool running = true;
  bool undoWorks = true;

  void SetUp() override {
    // Baseline for every test: installed three days ago, with a heartbeat 30 seconds old. That is
    // well inside the 300 seconds SnapshotProtection still accepts, so a test that isn't about the
    // service needn't set either.
    cfg.InstalledAt = kNow.Add(-std::chrono::hours(24 * 3));
    st.Heartbeat = kNow.Add(-std::chrono::seconds(30));
  }

  // Writes both cfg and st, so a test that changed one of them can't leave the other stale on
  // disk. A failed ASSERT here returns from this helper, not from the calling test.
  void Save() {
    ASSERT_TRUE(config::SaveConfig(cfg));
    ASSERT_TRUE(config::UpdateState([&](config::State& s) {
      // Replaces the whole stored state instead of merging into it. Entries written by an earlier
      // Save vanish unless st still holds them.
      s = st;
      return Ok();
    }));
  }

  // Writes the alert file at once, independently of Save. It lands under whichever root is in
  // force at the time of the call, which matters in SnapshotProtection, where each case has its
  // own.
  static void Put(const alerts::Alert& a) { ASSERT_TRUE(alerts::Save(a)) << a.ID; }

  // The view source as a request loads it, with the service's status and
  // the undo check set by the test.
  Source Load(std::string version = "v1.2.3") {
    // The namespace is needed: a bare Load would find this member function first.
    auto s = appapi::Load(version);
    // EXPECT and not ASSERT, because ASSERT expands to a plain return and can't be used in a
    // function that returns a value.
    EXPECT_TRUE(s) << s.error().Text();
    s->ServiceRunning = running;
    // Copied to a local so that the lambda holds its own bool and doesn't refer to the fixture.
    const bool works = undoWorks;
    s->UndoSupported = [works]() -> qvl::Status {
      if (works) return Ok();
      return Fail(Error::New("no copies here"));
    };
    return *s;
  }

  json Parse(const std::string& text) {
    // The false argument turns off exceptions: bad JSON gives a discarded value, and the next line
    // then reports the offending text. The json type is the ordered one, so the dump() comparisons
    // below also check the order of keys.
    auto j = json::parse(text, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << text;
    return j;
  }
};

// An alert `minutes` before now, numbered by `n`.
alerts::Alert MakeAlert(int n, int minutes, std::string image = "/Users/al/Downloads/grab") {
  alerts::Alert a;
  a.Time = kNow.Add(-std::chrono::minutes(minutes));
  const auto f = a.Time.Fields();
  // The ID is date, time and n in four hex digits. MakeAlert(1, 5) is at 11:55 and gets
  // 20260310-115500-0001, while n = 10 ends in 000a. The same arguments give the same ID, so a
  // test can call MakeAlert again just to name an alert it stored.
  a.ID = fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}-{:04x}", f.year, f.month, f.day, f.hour, f.minute, f.second, n);
  a.Kind = "read";
  a.Tier = "critical";
  a.Title = "A program opened a bait";
  a.Status = "open";
  // An empty image leaves Process unset, which stands for an event without a program. Code that
  // uses a.Process-> must not pass an empty image.
  if (!image.empty()) {
    a.Process.emplace();
    // Tests that freeze this program write the number out: alert 1 has PID 4001.
    a.Process->PID = 4000 + n;
    a.Process->Image = image;
  }
  // The expected lines say "Chrome passwords", not the "Chrome" stored here, so the wording
  // follows the bait's ID and not this name.
  a.Baits.push_back({"chrome-profile", "Chrome", "/Users/al/Library/x/Login Data", "read", a.Time});
  return a;
}

// ---- Rows and the history view ---------------------------------------------------------

TEST_F(Views, HistoryEmpty) {
  Save();
  auto v = Parse(History(Load()));
  // Compared as whole text to fix the shape as well as the values: zero counts and empty lists are
  // sent, not left out.
  EXPECT_EQ(v.dump(), R"({"schema":1,"counts":{"total":0,"caught":0,"frozen":0,"killed":0,"trusted":0,)"
                      R"("quiet":0,"tests":0},"items":[],"absent":[]})");
}

TEST_F(Views, RowOutcomesAndLines) {
  // One row of the table: set changes a fresh alert and state, then outcome and line are what the
  // history row must show.
  struct Case {
    std::string name;
    std::function<void(alerts::Alert&, config::State&)> set;
    std::string outcome, line;
  };
  // Every case starts from an open, critical "read" alert with one Chrome bait. The two "note
  // killed" cases show how a note is matched: "KILLED" counts despite its case, but "killed it"
  // doesn't, so the alert stays "alerted".
  const std::vector<Case> cases = {
      {"noted beats kill",
       [](alerts::Alert& a, config::State&) {
         // The successful kill is added to prove precedence: a noted alert stays "noted" whatever
         // was done to the program.
         a.Status = "noted";
         a.Actions.push_back({"kill", true, "", a.Time});
       },
       "noted", "Looked legitimate. Noted quietly."},
      {"note killed", [](alerts::Alert& a, config::State&) { a.Note = "KILLED"; }, "killed",
       "Stealer. Opened the Chrome passwords bait."},
      {"note killed longer", [](alerts::Alert& a, config::State&) { a.Note = "killed it"; }, "alerted",
       "Stealer. Opened the Chrome passwords bait."},
      {"trusted",
       [](alerts::Alert& a, config::State&) {
         // The note is what separates "trusted" from the other resolved outcomes, and it also
         // changes the line from "Stealer." to "Yours."
         a.Status = "resolved";
         a.Note = "You trusted this program";
       },
       "trusted", "Yours. It read the Chrome passwords bait."},
      {"resumed", [](alerts::Alert& a, config::State&) { a.Status = "resolved", a.Note = "Let run again"; },
       "resumed", "Stealer. Opened the Chrome passwords bait."},
      {"frozen",
       [](alerts::Alert& a, config::State& s) { s.Frozen.push_back({a.Process->PID, 0, a.Process->Image, a.ID, a.Time}); },
       "frozen", "Stealer. Opened the Chrome passwords bait."},
      {"cut off open", [](alerts::Alert& a, config::State& s) { s.Blocked.push_back({a.Process->Image, a.ID, a.Time}); },
       "cut-off", "Stealer. Opened the Chrome passwords bait."},
      {"cut off resolved, blocked",
       [](alerts::Alert& a, config::State& s) {
         // The same block as in the open case above, but on a resolved alert with a successful
         // block action: the outcome moves from "cut-off" to "stopped".
         a.Status = "resolved";
         a.Actions.push_back({"block-program", true, "", a.Time});
         s.Blocked.push_back({a.Process->Image, a.ID, a.Time});
       },
       "stopped", "Stealer. Opened the Chrome passwords bait."},
      {"resolved, failed block",
       [](alerts::Alert& a, config::State&) {
         a.Status = "resolved";
         // The false marks the block as failed, so it earns no "stopped". The alert counts as
         // merely "answered".
         a.Actions.push_back({"block-program", false, "", a.Time});
       },
       "answered", "Stealer. Opened the Chrome passwords bait."},
      {"warn delete",
       [](alerts::Alert& a, config::State&) {
         // Two changes show in the line: the warn tier drops the "Stealer." opening, and the
         // "delete" access turns "Opened" into "Deleted".
         a.Tier = "warn";
         a.Baits[0].Access = "delete";
       },
       "alerted", "Deleted the Chrome passwords bait."},
      {"no hit",
       [](alerts::Alert& a, config::State&) {
         a.Tier = "warn";
         // With no bait to name, the line falls back to the general "Opened a bait."
         a.Baits.clear();
       },
       "alerted", "Opened a bait."},
      {"not a stealer kind",
       [](alerts::Alert& a, config::State&) {
         // For this kind the line is the alert's own summary, even though the alert still has a
         // bait and the critical tier.
         a.Kind = "tamper";
         a.Summary = "Someone changed a bait";
       },
       "alerted", "Someone changed a bait"},
  };
  for (const auto& c : cases) {
    // Alert and state are made anew for each case, so one case's changes can't reach the next.
    auto a = MakeAlert(1, 5);
    config::State s;
    s.Heartbeat = kNow;
    c.set(a, s);
    // Filled by hand with a time, a state and one alert: nothing is read from disk here. The state
    // is copied in, so set must run before this point.
    Source src;
    src.Now = kNow;
    src.State = s;
    src.Alerts = {a};
    auto v = Parse(History(src));
    EXPECT_EQ(v["items"][0]["outcome"], c.outcome) << c.name;
    EXPECT_EQ(v["items"][0]["line"], c.line) << c.name;
  }
}

TEST_F(Views, HistoryRowsAndCounts) {
  // A test alert that was also killed. It has to show up under both "killed" and "tests" in the
  // counts, but not under "caught".
  auto test = MakeAlert(1, 50);
  test.Test = true;
  test.Actions.push_back({"kill", true, "", test.Time});
  auto system = MakeAlert(2, 40, "");
  system.Kind = "decoy-retired";
  system.Tier = "warn";
  system.Title = "A bait was taken away";
  system.Baits.clear();
  // The path holds quotes, a line break, a closing script tag and a backslash, which would break
  // careless JSON or HTML. The Parse call below fails if they aren't escaped.
  auto hostile = MakeAlert(3, 30, "/tmp/\"evil\"\n</script>\\x");
  // The " (custom)" ending of the name is expected to be dropped for display while the inner
  // quotes stay. The "write" access reads as "Changed" in the line.
  hostile.Baits[0] = {"custom-7", "my \"notes\" (custom)", "/x", "write", hostile.Time};
  auto quiet = MakeAlert(4, 20);
  quiet.Status = "noted";
  cfg.Preset = "strict";
  Save();
  // Stored oldest first, while the view lists newest first. The items are therefore quiet (20
  // minutes ago), hostile (30), system (40) and test (50), at indexes 0 to 3.
  for (const auto& a : {test, system, hostile, quiet}) Put(a);
  // A damaged alert file is skipped, not a failure of the view.
  testutil::WriteText(paths::AlertsDir() + "/20260310-235959-ffff.json", "{\"id\": ");

  auto v = Parse(History(Load()));
  ASSERT_EQ(v["items"].size(), 4u);
  // Four alerts give caught 1 (hostile), killed 1 (the test), quiet 1 (the noted one) and tests 1.
  // The retired-bait notice counts in the total alone.
  EXPECT_EQ(v["counts"].dump(), R"({"total":4,"caught":1,"frozen":0,"killed":1,"trusted":0,"quiet":1,"tests":1})");
  const auto& h = v["items"][1];
  EXPECT_EQ(h["program"], "x");  // the last element after "/" or "\\"
  EXPECT_EQ(h["bait"], "my \"notes\"");
  EXPECT_EQ(h["line"], "Stealer. Changed the my \"notes\" bait.");
  EXPECT_EQ(h["icon"], "stealer");
  EXPECT_FALSE(h.contains("notice"));
  const auto& s = v["items"][2];
  // Without a process the program is sent as an empty string, whereas the bait key further down is
  // left out altogether. A reader of this JSON has to handle both forms.
  EXPECT_EQ(s["program"], "");
  EXPECT_EQ(s["notice"], true);
  EXPECT_EQ(s["category"], "bait");
  EXPECT_EQ(s["icon"], "system");
  EXPECT_FALSE(s.contains("bait"));
  EXPECT_EQ(s["line"], "A bait was taken away");
  const auto& t = v["items"][3];
  EXPECT_EQ(t["category"], "test");
  EXPECT_EQ(t["outcome"], "killed");
  // A test alert gets a fixed line in place of the "Stealer." wording, though its tier is critical
  // and its outcome is "killed".
  EXPECT_EQ(t["line"], "The safe test. Everything worked.");
  EXPECT_EQ(v["items"][0]["icon"], "quiet");
  // The short ID is the last part of the full ID, here n = 4 in four hex digits.
  EXPECT_EQ(v["items"][0]["shortId"], "0004");
}

TEST_F(Views, HistoryInvalidText) {
  // Bytes that are not UTF-8 are sent as U+FFFD, never as broken JSON.
  auto a = MakeAlert(1, 5, "/tmp/\xff\xfe");
  // The byte c3 starts a two-byte character, but a space follows. Just that byte becomes U+FFFD
  // and the space survives. In the path above, ff and fe are each invalid alone, so two
  // replacement characters are expected.
  a.Title = "bad \xc3 title";
  // The alert goes straight into the Source, so the raw bytes reach History without passing
  // through a stored file.
  Source src;
  src.Now = kNow;
  src.Alerts = {a};
  auto v = Parse(History(src));
  EXPECT_EQ(v["items"][0]["title"], "bad \uFFFD title");
  EXPECT_EQ(v["items"][0]["program"], "\uFFFD\uFFFD");
}

// ---- The home snapshot -------------------------------------------------------------------

TEST_F(Views, SnapshotProtection) {
  // Here set receives the whole fixture, since a case may need to change st, the running flag or
  // the stored alerts.
  struct Case {
    std::string name;
    std::function<void(Views&)> set;
    std::string state;
    std::vector<std::string> problems;
  };
  // Plants the first n IDs of the list and marks the first `bad` of them as "error". With n = 5
  // and bad = 2, discord and chrome-profile are bad and three are fine. The list has five IDs, so
  // n must not exceed 5.
  auto plant = [](config::State& s, int n, int bad) {
    const char* ids[] = {"discord", "chrome-profile", "metamask", "ssh-key", "telegram"};
    for (int i = 0; i < n; ++i) {
      config::BaitState b;
      b.ID = ids[i];
      b.Status = i < bad ? "error" : "ok";
      s.Baits[b.ID] = b;
    }
  };
  const std::vector<Case> cases = {
      {"protected", [&](Views& t) { plant(t.st, 2, 0); }, "protected", {}},
      {"never checked in",
       [&](Views& t) {
         plant(t.st, 2, 0);
         // A zero time means the service never checked in. It is expected to read as "stopped",
         // with the same message as a heartbeat that is too old.
         t.st.Heartbeat = Time();
       },
       "stopped",
       {"The QVL service hasn't checked in for a while."}},
      {"heartbeat 300 s",
       [&](Views& t) {
         plant(t.st, 2, 0);
         // The limit includes its end: exactly 300 seconds is still "protected", and the next case
         // shows 301 as "stopped".
         t.st.Heartbeat = kNow.Add(-std::chrono::seconds(300));
       },
       "protected",
       {}},
      {"heartbeat 301 s",
       [&](Views& t) {
         plant(t.st, 2, 0);
         t.st.Heartbeat = kNow.Add(-std::chrono::seconds(301));
       },
       "stopped",
       {"The QVL service hasn't checked in for a while."}},
      {"down and isolated",
       [&](Views& t) {
         plant(t.st, 2, 0);
         // A service that is down outranks isolation, so the state is "stopped" and not
         // "isolated". The heartbeat is still fresh, which is why the message says the service
         // isn't running and not that it hasn't checked in.
         t.running = false;
         t.st.Isolation = config::Isolation{kNow, "x", "pf"};
       },
       "stopped",
       {"The QVL service isn't running."}},
      {"isolated",
       [&](Views& t) {
         plant(t.st, 2, 0);
         t.st.Isolation = config::Isolation{kNow, "x", "pf"};
       },
       "isolated",
       {}},
      {"cut off",
       [&](Views& t) {
         plant(t.st, 2, 0);
         auto a = MakeAlert(1, 5);
         // The block names another alert, "other", but has the same program path as the open
         // alert. The state must come out as "frozen" all the same, so a matching ID is not
         // required.
         t.st.Blocked.push_back({a.Process->Image, "other", kNow});
         Put(a);
       },
       "frozen",
       {}},
      {"no baits", [&](Views&) {}, "attention", {"No baits are planted."}},
      {"two of five bad", [&](Views& t) { plant(t.st, 5, 2); }, "attention", {"2 baits aren't in place."}},
      {"one bad and a failed check",
       [&](Views& t) {
         plant(t.st, 2, 1);
         // Problems are listed baits first, then failed checks in stored order. A check with a
         // note reads "Events: no events", and one with an empty note shows its name alone.
         t.st.Health.push_back({"Events", false, "no events"});
         t.st.Health.push_back({"Disk", false, ""});
       },
       "attention",
       {"1 bait isn't in place.", "Events: no events", "Disk"}},
  };
  for (const auto& c : cases) {
    // Each case gets its own root, nested over the fixture's. Otherwise the alert stored by the
    // "cut off" case would remain for the cases after it. The folder is declared before the
    // override, so it is destroyed after it.
    TempDir dir;
    Override<decltype(paths::Root)> rr{paths::Root, [&] { return dir.Path(); }};
    // Undoes what the previous case did to st and running. Left out is cfg, which none of the
    // cases change.
    st = config::State();
    st.Heartbeat = kNow.Add(-std::chrono::seconds(30));
    running = true;
    // Must follow the new root, because a case may call Put, and must precede Save, which writes
    // its changes to st.
    c.set(*this);
    Save();
    auto p = Parse(Snapshot(Load()))["protection"];
    EXPECT_EQ(p["state"], c.state) << c.name;
    EXPECT_EQ(p["problems"].get<std::vector<std::string>>(), c.problems) << c.name;
    // The heartbeat key is present exactly when the time is set, so a zero time is never sent as a
    // date.
    EXPECT_EQ(p.contains("heartbeat"), !st.Heartbeat.IsZero()) << c.name;
  }
}

TEST_F(Views, SnapshotLists) {
  // One variable is reused for all four baits, so a field that isn't set again carries over:
  // custom-1 is still "ok" from ssh-key, and metamask keeps discord's zero check time.
  config::BaitState b;
  b.ID = "ssh-key";
  b.Status = "ok";
  b.LastCheck = kNow.Add(-std::chrono::minutes(3));
  st.Baits[b.ID] = b;
  b.ID = "custom-1";
  b.Name = "taxes.pdf (custom)";
  b.LastCheck = kNow.Add(-std::chrono::minutes(1));
  st.Baits[b.ID] = b;
  b.ID = "discord";
  // A missing bait counts in the total but not as healthy. The retired one below counts in
  // neither, which gives total 3 and healthy 2.
  b.Status = "missing";
  b.LastCheck = Time();
  st.Baits[b.ID] = b;
  b.ID = "metamask";
  b.Status = "retired";
  st.Baits[b.ID] = b;
  // Twelve quiet alerts, 60 to 71 minutes old, against a list that stops at ten. The newest,
  // MakeAlert(10, 60), must come first.
  for (int i = 0; i < 12; ++i) {
    auto a = MakeAlert(10 + i, 60 + i);
    a.Status = "noted";
    Put(a);
  }
  auto waiting = MakeAlert(1, 30);  // its program is frozen: it offers "kill", "resume"
  // PID 4001 belongs to alert 1. Frozen one minute after the alert, this time is what the "since"
  // field must show.
  st.Frozen.push_back({4001, 0, "/Users/al/Downloads/grab", waiting.ID, kNow.Add(-std::chrono::minutes(29))});
  Put(waiting);
  auto trusted = MakeAlert(2, 20);  // critical but trusted: never the last catch
  trusted.Status = "resolved";
  trusted.Note = "you trusted this program";
  Put(trusted);
  Save();

  auto v = Parse(Snapshot(Load()));
  EXPECT_EQ(v["mode"], "full");
  EXPECT_EQ(v["baits"]["total"], 3);
  EXPECT_EQ(v["baits"]["healthy"], 2);
  // The latest of the check times, 3 minutes and 1 minute ago. The zero time of discord plays no
  // part.
  EXPECT_EQ(v["baits"]["lastCheck"], kNow.Add(-std::chrono::minutes(1)).RFC3339());
  // One group per category, and retired metamask adds none. Discord is missing, so Apps has a
  // total of 1 with 0 healthy.
  EXPECT_EQ(v["baits"]["byKind"].dump(),
            R"([{"category":"Apps","total":1,"healthy":0},{"category":"Credentials","total":1,"healthy":1},)"
            R"({"category":"Custom","total":1,"healthy":1}])");
  EXPECT_EQ(v["baits"]["tags"][0]["id"], "discord");
  EXPECT_EQ(v["baits"]["tags"][2]["label"], "taxes.pdf");
  ASSERT_EQ(v["waiting"].size(), 1u);
  EXPECT_EQ(v["waiting"][0]["id"], waiting.ID);
  ASSERT_EQ(v["recentQuiet"].size(), 10u);
  EXPECT_EQ(v["recentQuiet"][0]["id"], MakeAlert(10, 60).ID);
  EXPECT_EQ(v["frozen"].dump(), R"([{"alertId":")" + waiting.ID + R"(","program":"grab","pid":4001,"since":")" +
                                    kNow.Add(-std::chrono::minutes(29)).RFC3339() + R"("}])");
  // The catch from 30 minutes ago, although the trusted alert from 20 minutes ago is newer and
  // also critical. It happened today, so the quiet days are 0.
  EXPECT_EQ(v["lastCatch"], waiting.Time.RFC3339());
  EXPECT_EQ(v["quietDays"], 0);
  EXPECT_EQ(v["protection"]["state"], "frozen");
  EXPECT_EQ(v["preset"]["id"], "balanced");
  EXPECT_EQ(v["traps"]["undo"].dump(), R"({"on":false,"supported":true})");
  EXPECT_EQ(v["traps"]["clipboard"].dump(), R"({"on":false,"supported":false})");
  // No activity log was stored in this test, so the chart is left out and "touchChart" in the
  // absent list says so.
  EXPECT_FALSE(v.contains("touches"));
  EXPECT_EQ(v["absent"].dump(), R"(["touchChart"])");
}

TEST_F(Views, SnapshotQuietDaysAndChart) {
  // A quietDays of -1 stands for "no number". The from field is the date the chart's data starts,
  // when that is later than its first day.
  struct Case {
    std::string name;
    Time installed;
    int quietDays;
    std::string from;  // "" when none
  };
  // February 9 to 28 is 20 days and March 1 to 10 is 10 more, which makes the chart's 30 days with
  // both ends counted.
  const Time firstDay = Time::Date(2026, 2, 9, 8, 0, 0);  // the chart's first of 30 days
  // Quiet days are counted from the install while there is no catch: February 9 to March 10 is 29.
  // An install on the chart's first day needs no from date, but one a day later does. A future
  // install gives no count, yet its date is still sent.
  const std::vector<Case> cases = {
      {"no install", Time(), -1, ""},
      {"future install", kNow.Add(std::chrono::hours(1)), -1, "2026-03-10"},
      {"installed on the first day", firstDay, 29, ""},
      {"installed on the second day", firstDay.Add(std::chrono::hours(24)), 28, "2026-02-10"},
  };
  for (const auto& c : cases) {
    cfg.InstalledAt = c.installed;
    Save();
    activity::Log log;
    log.Add(kNow, 2, 1);
    // One day before the chart begins. Its 5 quiet touches must not be added, so the total stays
    // at 2 + 1 = 3.
    log.Add(firstDay.Add(-std::chrono::hours(24)), 5, 0);
    ASSERT_TRUE(activity::Save(activity::File(), log));
    auto v = Parse(Snapshot(Load()));
    EXPECT_EQ(v["quietDays"], c.quietDays) << c.name;
    const auto& t = v["touches"];
    ASSERT_EQ(t["days"].size(), 30u) << c.name;
    EXPECT_EQ(t["days"][0]["date"], "2026-02-09");
    EXPECT_EQ(t["days"][29].dump(), R"({"date":"2026-03-10","quiet":2,"alerts":1})");
    EXPECT_EQ(t["total"], 3);
    EXPECT_EQ(t["quiet"], 2);
    // A missing from key reads as an empty string here, matching the "" in the table.
    EXPECT_EQ(t.value("from", ""), c.from) << c.name;
    EXPECT_EQ(v["absent"].dump(), "[]");
  }
  // An old catch is the last catch but is not on the chart; a warn alert
  // whose program was frozen is a catch too.
  auto old = MakeAlert(1, 60 * 24 * 40);
  // The successful kill makes this a catch, 40 days back and therefore before the chart's first
  // day.
  old.Actions.push_back({"kill", true, "", old.Time});
  Put(old);
  auto recent = MakeAlert(2, 60 * 24 * 2);
  recent.Tier = "warn";
  // The successful freeze is what makes this warn alert a catch. At two days old it falls on March
  // 8, inside the chart.
  recent.Actions.push_back({"freeze", true, "", recent.Time});
  recent.Status = "resolved";
  Put(recent);
  auto v = Parse(Snapshot(Load()));
  // Counted from the newest catch, two days ago, and no longer from the install date left over
  // from the last case, which gave 28.
  EXPECT_EQ(v["quietDays"], 2);
  EXPECT_EQ(v["lastCatch"], recent.Time.RFC3339());
  EXPECT_EQ(v["touches"]["catches"].dump(), R"([{"alertId":")" + recent.ID + R"(","date":"2026-03-08","time":")" +
                                               recent.Time.RFC3339() +
                                               R"(","label":"Stealer stopped","icon":"stealer"}])");
}

TEST_F(Views, SnapshotUpdate) {
  struct Case {
    // Here running is the version passed to Load, unlike the fixture's running, which is the
    // service flag.
    std::string channel, running, latest;
    bool available;
  };
  // The default channel ignores a beta even when it is newer, while " Beta " accepts it despite
  // the spaces and the capital. An equal version is no update, and a build called "dev" is offered
  // none.
  const std::vector<Case> cases = {
      {"", "v1.2.3", "v1.2.4", true},
      {"", "v1.2.3", "v1.2.4-beta.1", false},
      {" Beta ", "v1.2.3", "v1.2.4-beta.1", true},
      {"", "v1.2.3", "v1.2.3", false},
      {"", "dev", "v1.2.4", false},
  };
  for (const auto& c : cases) {
    cfg.UpdateChannel = c.channel;
    st.Update = config::UpdateStatus{kNow, c.latest, "ok", Time(), ""};
    Save();
    auto u = Parse(Snapshot(Load(c.running)))["update"];
    EXPECT_EQ(u["available"], c.available) << c.channel << c.latest;
    EXPECT_EQ(u["latest"], c.latest);
    // Every case stores a zero time in the update status, and the key is left out instead of
    // showing an empty date.
    EXPECT_FALSE(u.contains("updatedAt"));
  }
}

// ---- Baits and catalog ----------------------------------------------------------------------

TEST_F(Views, BaitsView) {
  const std::string mine = root / "home/notes.txt";
  const std::string changed = root / "home/wallet.dat";
  // The sizes matter: "mine" has the 4 bytes recorded below, while "changed since" has 13 against
  // a recorded 3, which marks that file as changed. The files of ssh-key and telegram are never
  // created.
  testutil::WriteText(mine, "mine");
  testutil::WriteText(changed, "changed since");
  // Adds a bait to both st and cfg, as for one that is planted and wanted. The tests below depend
  // on the two lists disagreeing for telegram.
  auto bait = [&](std::string id, std::string status, std::vector<config::BaitFile> files) {
    config::BaitState b;
    b.ID = id;
    b.Name = id + " name";
    b.Kind = "file";
    b.Status = status;
    b.Files = std::move(files);
    b.CreatedAt = kNow.Add(-std::chrono::hours(5));
    st.Baits[id] = b;
    cfg.Baits.push_back({id, ""});
  };
  bait("ssh-key", "ok", {{root / "home/.ssh/id_old", true, "KEY TEXT", 8, kNow, true}});
  // Its last flag is false, unlike the other files here, and it is the one whose replant reason
  // calls the file the person's own.
  bait("custom-1", "ok", {{mine, true, "", 4, kNow, false}});
  bait("exodus", "error", {{changed, true, "", 3, kNow, true}});
  bait("telegram", "ok", {{root / "home/tg/key", false, "", 10, kNow, true}});
  bait("metamask", "retired", {});
  // Telegram leaves the settings but stays in the state with status "ok". That mismatch is what
  // the view reports as "being taken away".
  cfg.Baits.erase(std::remove_if(cfg.Baits.begin(), cfg.Baits.end(),
                                 [](const config::BaitConfig& b) { return b.ID == "telegram"; }),
                  cfg.Baits.end());
  st.Baits["exodus"].StatusNote = "a file is gone";
  st.Health.push_back({"Events", true, ""});
  auto a = MakeAlert(1, 10);
  // Three touches of ssh-key in a single alert must fold into one touchedBy entry that keeps the
  // first one's time and access, "read". The telegram touch goes to that bait's own list.
  a.Baits = {{"ssh-key", "", "/k", "read", kNow.Add(-std::chrono::minutes(10))},
             {"ssh-key", "", "/k", "write", kNow.Add(-std::chrono::minutes(9))},
             {"ssh-key", "", "/k2", "delete", kNow.Add(-std::chrono::minutes(8))},
             {"telegram", "", "/t", "read", kNow.Add(-std::chrono::minutes(7))}};
  Put(a);
  // An alert without a process, so its touchedBy entry is expected to name "QVL" as the program.
  auto older = MakeAlert(2, 20, "");
  older.Baits = {{"ssh-key", "", "/k", "delete", kNow.Add(-std::chrono::minutes(20))}};
  Put(older);
  Save();

  auto v = Parse(Baits(Load()));
  EXPECT_EQ(v["absent"].dump(), R"(["heartbeatTrace"])");
  // Five baits less the retired metamask. Exodus is in error, so 3 are healthy, with telegram
  // among them even as it is being removed.
  EXPECT_EQ(v["total"], 4);
  EXPECT_EQ(v["healthy"], 3);
  EXPECT_EQ(v["checks"].dump(), R"([{"name":"Events","ok":true}])");
  ASSERT_EQ(v["items"].size(), 4u);
  // Looked up by ID so that the checks below don't depend on the order of the items, of which just
  // the first is tested.
  std::map<std::string, json> byID;
  for (const auto& it : v["items"]) byID[it["id"]] = it;
  EXPECT_EQ(v["items"][0]["id"], "ssh-key");  // ranked by the display table
  const auto& ssh = byID["ssh-key"];
  EXPECT_EQ(ssh["label"], "SSH keys");
  EXPECT_TRUE(ssh["hasText"]);
  // The operator / binds tighter than +, so the path is complete before the pieces are joined. The
  // stored text of the bait isn't part of the file entry: hasText is the sign that there is one.
  EXPECT_EQ(ssh["files"].dump(), R"([{"path":")" + root / "home/.ssh/id_old" + R"(","tripwire":true,"size":8}])");
  EXPECT_EQ(ssh["touchedBy"].dump(),
            R"([{"alertId":")" + a.ID + R"(","program":"grab","time":")" + a.Baits[0].Time.RFC3339() +
                R"(","outcome":"alerted","access":"read"},{"alertId":")" + older.ID + R"(","program":"QVL","time":")" +
                older.Baits[0].Time.RFC3339() + R"(","outcome":"alerted","access":"delete"}])");
  EXPECT_TRUE(ssh["replant"]);  // its file is missing: planting it afresh is fine
  EXPECT_FALSE(ssh.contains("replantWhy"));
  EXPECT_FALSE(ssh.contains("healthNote"));
  EXPECT_EQ(byID["telegram"]["touchedBy"].size(), 1u);
  EXPECT_EQ(byID["telegram"]["replantWhy"], "it's being taken away");
  EXPECT_FALSE(byID["telegram"]["replant"]);
  EXPECT_EQ(byID["custom-1"]["custom"], true);
  EXPECT_EQ(byID["custom-1"]["replantWhy"], mine + " is a file of yours (you made it a bait): QVL never writes over it");
  EXPECT_EQ(byID["exodus"]["health"], "error");
  EXPECT_EQ(byID["exodus"]["healthNote"], "a file is gone");
  EXPECT_EQ(byID["exodus"]["replantWhy"],
            changed + " changed after QVL made it (something else may use it now): QVL leaves it as it is");
}

TEST_F(Views, CatalogView) {
  config::BaitState b;
  b.ID = "metamask";
  b.Status = "missing";
  st.Baits[b.ID] = b;
  b.ID = "exodus";
  b.Status = "retired";
  st.Baits[b.ID] = b;
  // Electrum and metamask both wait for their folder, but metamask is also in the state as a bait.
  // This sets up the difference tested further down.
  st.Waiting["electrum"] = config::WaitingBait{"electrum", "501", kNow, kNow, "no folder"};
  st.Waiting["metamask"] = config::WaitingBait{"metamask", "501", kNow, kNow, "no folder"};
  Save();
  auto src = Load();
  EXPECT_EQ(Parse(Catalog(src)).dump(), R"({"schema":1,"categories":[],"items":[]})");  // no plan loaded
  for (const auto& spec : baits::Catalog()) {
    // The plan turns down metamask and exodus with one shared reason. Any other answer for them in
    // the view must come from the state.
    const bool fits = spec.ID != "metamask" && spec.ID != "exodus";
    src.Plan.push_back({spec, fits, fits ? "" : "the app isn't on this Mac"});
  }
  auto v = Parse(Catalog(src));
  ASSERT_EQ(v["items"].size(), baits::Catalog().size());
  std::vector<std::string> cats;
  std::map<std::string, json> byID;
  for (const auto& it : v["items"]) {
    byID[it["id"]] = it;
    // Collects the categories in the order the items first use them. The view's own list has to
    // follow that order, not the alphabet.
    if (std::find(cats.begin(), cats.end(), it["category"]) == cats.end()) cats.push_back(it["category"]);
  }
  EXPECT_EQ(v["categories"].get<std::vector<std::string>>(), cats);
  const auto& mm = byID["metamask"];  // unavailable by the plan but planted; waiting does not matter
  EXPECT_TRUE(mm["planted"]);
  EXPECT_TRUE(mm["available"]);
  EXPECT_FALSE(mm.contains("reason"));
  EXPECT_EQ(mm["health"], "missing");
  EXPECT_EQ(mm["label"], "MetaMask wallet");
  const auto& ex = byID["exodus"];  // retired: the plan's answer stands
  EXPECT_FALSE(ex["planted"]);
  EXPECT_FALSE(ex["available"]);
  EXPECT_EQ(ex["reason"], "the app isn't on this Mac");
  EXPECT_FALSE(ex.contains("health"));
  const auto& el = byID["electrum"];
  EXPECT_FALSE(el["available"]);
  // The plan says electrum fits, yet waiting for its folder overrules that and supplies the
  // reason.
  EXPECT_EQ(el["reason"], std::string(waitingReason()));
  // Filling the plan from the catalog for the person works on an empty home.
  cfg.User.Profile = root / "home";
  // Needed before the next Load, which reads the stored settings. The earlier src still has the
  // old profile folder.
  Save();
  auto fresh = Load();
  fresh.LoadPlan();
  EXPECT_EQ(fresh.Plan.size(), baits::Catalog().size());
}

// ---- Settings ------------------------------------------------------------------------------

TEST_F(Views, SettingsPhoneNeverShowsSecrets) {
  struct Case {
    std::string name;
    config::PhoneConfig phone;
    std::string want;  // the phone record
  };
  config::PhoneConfig ntfy9{.Kind = "ntfy"}, ntfy10{.Kind = "ntfy"}, discord{.Kind = "discord"},
      badDiscord{.Kind = "discord"}, push{.Kind = "pushover"}, mail{.Kind = "email"}, odd{.Kind = "pager"};
  // Nine characters are hidden completely, while the ten-character topic below keeps its last two.
  // Both masks have eight stars, so the length isn't given away. The empty server becomes the
  // public ntfy address.
  ntfy9.Ntfy = {"", "secret-t9", "tk_SECRET"};
  ntfy10.Ntfy = {"https://push.example.org/", "secret-t10", ""};
  // The path of a webhook address is the secret part, so the view may show the host alone, without
  // port or path. An address that can't be parsed gives an empty host.
  discord.Discord.WebhookURL = "https://discord.com:443/api/webhooks/123/SECRETTOKEN";
  badDiscord.Discord.WebhookURL = "::not a web address SECRETTOKEN";
  // One of the two Pushover values is missing, so the channel is on but "set" is false.
  push.Pushover = {"SECRETAPP", ""};
  mail.Email = {"smtp.example.org", 465, "al", "SECRETPW", "", "al@example.org", true};
  // The secret values carry the marker SECRET or begin with "secret-t", which lets one search
  // cover every channel. An unknown kind such as "pager" is still on, but is described as "off".
  const std::vector<Case> cases = {
      {"none", {}, R"({"on":false,"minTier":"warn","weekly":false})"},
      {"ntfy 9", ntfy9,
       R"x({"on":true,"via":"ntfy","describe":"ntfy (https://ntfy.sh/********)","minTier":"warn",)x"
       R"("ntfy":{"server":"https://ntfy.sh","topic":"********","hasToken":true},"weekly":false})"},
      {"ntfy 10", ntfy10,
       R"x({"on":true,"via":"ntfy","describe":"ntfy (https://push.example.org/********10)","minTier":"warn",)x"
       R"("ntfy":{"server":"https://push.example.org","topic":"********10","hasToken":false},"weekly":false})"},
      {"discord", discord,
       R"({"on":true,"via":"discord","describe":"Discord webhook","minTier":"warn",)"
       R"("discord":{"host":"discord.com"},"weekly":false})"},
      {"discord unparsable", badDiscord,
       R"({"on":true,"via":"discord","describe":"Discord webhook","minTier":"warn",)"
       R"("discord":{"host":""},"weekly":false})"},
      {"pushover half", push,
       R"({"on":true,"via":"pushover","describe":"Pushover","minTier":"warn","pushover":{"set":false},"weekly":false})"},
      {"email", mail,
       R"({"on":true,"via":"email","describe":"Email to al@example.org","minTier":"warn","email":{"host":)"
       R"("smtp.example.org","port":465,"implicitTls":true,"username":"al","hasPassword":true,"to":"al@example.org"},)"
       R"("weekly":false})"},
      {"unknown kind", odd, R"({"on":true,"via":"pager","describe":"off","minTier":"warn","weekly":false})"},
  };
  Save();
  for (const auto& c : cases) {
    // Made anew for each case so that no value from the previous channel stays in the file.
    config::Secrets sec;
    sec.Phone = c.phone;
    ASSERT_TRUE(config::SaveSecrets(sec));
    // The raw text is kept because the searches below cover the entire settings answer, not just
    // the phone part.
    const std::string text = Settings(Load());
    EXPECT_EQ(Parse(text)["phone"].dump(), c.want) << c.name;
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << c.name;
    // The ntfy topics are in lower case, so the search for SECRET alone would miss them.
    EXPECT_EQ(text.find("secret-t"), std::string::npos) << c.name;
  }
}

TEST_F(Views, SettingsView) {
  cfg.Preset = "custom";
  // Warn is left out on purpose: the view must still list all three tiers, with an empty list for
  // it.
  cfg.Responses = {{"critical", {"freeze"}}, {"info", {}}};
  cfg.LearningUntil = kNow.Add(std::chrono::hours(48));
  cfg.PhoneMinTier = "critical";
  // Stored as a negative but shown as a positive: true here must give agents false. TrayOff below
  // works the same way, so false gives tray "on" true.
  cfg.NoAgentTrust = true;
  cfg.TrayOff = false;
  Save();
  config::Secrets sec;
  sec.Canary.Email = "al@example.org";
  // The first token carries the marker in each of its private fields. The kinds also test labels:
  // aws_keys has a wording of its own, while pdf is labelled with its plain kind.
  sec.Canary.Tokens = {{"aws_keys", "SECRETTOKEN", "SECRETAUTH", "https://x/SECRETMANAGE", "aws", {}},
                       {"pdf", "t2", "", "", "documents-passwords", {}}};
  ASSERT_TRUE(config::SaveSecrets(sec));
  const std::string text = Settings(Load());
  EXPECT_EQ(text.find("SECRET"), std::string::npos);
  auto v = Parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  // The order is part of the check. learningUntil is in the list because learning is still
  // running, and the second half of this test expects it gone.
  EXPECT_EQ(JoinStrings(keys, ","),
            "schema,preset,presets,instant,recorder,agents,clipboard,miners,virozurav,phone,update,learning,absent,"
            "learningUntil,learningMatters,responses,actions,cleanRecent,canary,undo,tray");
  EXPECT_EQ(v["preset"], "custom");
  ASSERT_EQ(v["presets"].size(), 3u);
  EXPECT_EQ(v["presets"][2]["says"], "Also takes the whole Mac offline.");
  EXPECT_EQ(v["presets"][1]["does"].dump(), R"(["alert","freeze","cut"])");
  EXPECT_FALSE(v["agents"]);
  EXPECT_TRUE(v["learning"]);
  EXPECT_EQ(v["learningUntil"], cfg.LearningUntil.RFC3339());
  EXPECT_FALSE(v["learningMatters"]);  // only critical has actions
  EXPECT_EQ(v["responses"].dump(), R"({"info":[],"warn":[],"critical":["freeze"]})");
  ASSERT_EQ(v["actions"].size(), 5u);
  EXPECT_EQ(v["actions"][2].dump(), R"({"id":"kill","says":"Kill the process tree"})");
  EXPECT_EQ(v["canary"].dump(),
            R"({"on":true,"email":"al@example.org","tokens":[{"kind":"aws_keys","bait":"aws","label":"Fake AWS keys"},)"
            R"({"kind":"pdf","bait":"documents-passwords","label":"pdf"}]})");
  // The lowest tier for the phone comes from the settings, so it shows even though no phone
  // channel is set up.
  EXPECT_EQ(v["phone"]["minTier"], "critical");
  EXPECT_EQ(v["tray"].dump(), R"({"supported":false,"on":true,"openAtStartup":false})");
  EXPECT_EQ(v["undo"]["supported"], true);
  EXPECT_TRUE(v["undo"].contains("choices"));
  EXPECT_TRUE(v["virozurav"].contains("lists"));
  EXPECT_EQ(v["absent"].dump(), "[]");

  // Without a readable secrets file the canary part is off.
  testutil::WriteText(paths::SecretsFile(), "not base64 at all!");
  // Freezing on warn makes learning matter, while the same action on critical alone did not. The
  // end time is now an hour past, so learning is off and its date is no longer sent.
  cfg.Responses = {{"warn", {"freeze"}}};
  cfg.LearningUntil = kNow.Add(-std::chrono::hours(1));
  Save();
  v = Parse(Settings(Load()));
  EXPECT_EQ(v["canary"].dump(), R"({"on":false,"tokens":[]})");
  EXPECT_TRUE(v["learningMatters"]);
  EXPECT_FALSE(v["learning"]);
  EXPECT_FALSE(v.contains("learningUntil"));
}

// ---- The alert view and its autopsy report ----------------------------------------------------

class AlertViews : public Views {
 public:
  // The alert saved, then read back and shown as a request would.
  json View(const alerts::Alert& a) {
    // The alert and the current st both go to disk before anything is read, so a test must finish
    // its changes to st before it calls View. Showing the stored copy also proves that the fields
    // tested survive storage.
    Put(a);
    Save();
    auto stored = LoadAlert(a.ID);
    EXPECT_TRUE(stored) << stored.error().Text();
    return Parse(AlertView(Load(), *stored));
  }
};

TEST_F(AlertViews, WithoutProgram) {
  auto a = MakeAlert(1, 5, "");
  a.Kind = "decoy-retired";
  a.Baits.clear();
  auto v = View(a);
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  // Lists the keys an alert without a program must have. There is no program, report or undo key,
  // while baits and checklist stay as empty lists.
  EXPECT_EQ(JoinStrings(keys, ","),
            "schema,id,shortId,time,category,tier,outcome,status,title,test,learning,notice,frozenNow,cutOff,"
            "isolated,instant,latencyMs,baits,reasons,did,buttons,trustForGood,checklist,absent");
  EXPECT_EQ(v["absent"].dump(), R"(["blockedSends","programSize"])");
  EXPECT_EQ(v["checklist"].dump(), "[]");
  EXPECT_FALSE(v["trustForGood"]);
}

TEST_F(AlertViews, StateResponsesAndUndo) {
  auto a = MakeAlert(1, 30);
  a.Kind = "write";
  // Covers three wordings: a known action that failed, an unknown one that falls back to its raw
  // name "zap", and one that worked. The successful kill decides the outcome even though the alert
  // is resolved.
  a.Actions = {{"block-program", false, "pf said no", a.Time}, {"zap", false, "no such thing", a.Time},
               {"kill", true, "", a.Time}};
  a.Verdict.Reasons = {"It isn't signed"};
  a.Undone = kNow.Add(-std::chrono::minutes(3));
  st.Frozen.push_back({4001, 0, "/x", a.ID, kNow.Add(-std::chrono::minutes(20))});
  // Listed second but frozen earlier, 25 minutes ago against 20. frozenSince must be the earliest
  // time, not the first entry.
  st.Frozen.push_back({4002, 0, "/x", a.ID, kNow.Add(-std::chrono::minutes(25))});
  // The path "/x" isn't this alert's program, so here the match comes from the alert ID.
  // SnapshotProtection covers the opposite case, with the same path and another ID.
  st.Blocked.push_back({"/x", a.ID, kNow});
  st.Undo.emplace();
  st.Undo->Copies.push_back({"2026-03-10-100000", "/", "", a.Time.Add(-std::chrono::hours(1)), Time(), {}});
  // Made one minute after the alert, so it may already hold the damage. Only the copy from an hour
  // before counts, which gives copies 1.
  st.Undo->Copies.push_back({"2026-03-10-115000", "/", "", a.Time.Add(std::chrono::minutes(1)), Time(), {}});
  a.Status = "resolved";
  auto v = View(a);
  EXPECT_TRUE(v["frozenNow"]);
  EXPECT_EQ(v["frozenSince"], kNow.Add(-std::chrono::minutes(25)).RFC3339());
  EXPECT_TRUE(v["cutOff"]);
  EXPECT_EQ(v["outcome"], "killed");
  EXPECT_EQ(v["did"][0]["words"], "Couldn't cut its internet: pf said no");
  EXPECT_EQ(v["did"][1]["words"], "Couldn't zap: no such thing");
  EXPECT_EQ(v["did"][2]["words"], "Killed it");
  EXPECT_EQ(v["reasons"].dump(), R"(["It isn't signed"])");
  EXPECT_EQ(v["undo"].dump(), R"({"ransomware":true,"supported":true,"on":false,"copies":1,"restored":")" +
                                  a.Undone.RFC3339() + R"("})");
  EXPECT_FALSE(v["checklist"].empty());
  ASSERT_TRUE(v.contains("todo"));  // the checklist of a critical catch, urgent
  EXPECT_TRUE(v["todo"]["urgent"]);

  struct Case {
    std::string kind, tier;
    bool offer, ransomware;
  };
  // Undo is offered for a critical read, but without calling it ransomware, which the critical
  // write above was. A write at tier warn gets no undo part at all.
  for (const auto& c : std::vector<Case>{{"read", "critical", true, false}, {"write", "warn", false, false}}) {
    auto b = MakeAlert(2, 10);
    b.Kind = c.kind;
    b.Tier = c.tier;
    auto w = View(b);
    EXPECT_EQ(w.contains("undo"), c.offer) << c.kind << c.tier;
    if (c.offer) {
      EXPECT_EQ(w["undo"]["ransomware"], c.ransomware);
    }
  }
}

TEST_F(AlertViews, ProgramBlock) {
  struct Case {
    std::string image;
    provenance::Result sig;
    std::vector<procinfo::Parent> parents;
    std::string folder, signature, startedBy;
    bool chain;
  };
  // The signer's name hides a control character. The view must spell it out as ‹U+0007› and not
  // pass it on.
  const provenance::Result valid{.Signed = true, .Valid = true, .Signer = "Dev\u0007 Co"};
  // Signed but not valid, which the view calls broken and doesn't report as signed.
  const provenance::Result broken{.Signed = true};
  // The folder is found through nested folders and regardless of case, as in WINDOWS. In the last
  // case Downloads wins over the Desktop around it. The parent marked true has ended, so its name
  // is replaced by words.
  const std::vector<Case> cases = {
      {"/Users/al/Downloads/a/b/grab", {}, {}, "your Downloads folder", "None. Nobody vouches for this file.", "", false},
      {"/opt/WINDOWS/tool", broken, {{10, "/bin/zsh", "", false, ""}}, "Windows",
       "Its signature is broken (it doesn't check out). Nobody vouches for this file.", "zsh", false},
      {"/Users/al/Desktop/Downloads/x", valid, {{10, "/bin/zsh", "", true, ""}, {1, "/sbin/launchd", "", false, ""}},
       "your Downloads folder", "Signed by Dev‹U+0007› Co.", "a program that has ended since", true},
  };
  for (const auto& c : cases) {
    auto a = MakeAlert(1, 5, c.image);
    a.Process->Signature = c.sig;
    a.Process->Parents = c.parents;
    a.Process->CommandLine = "grab --all\nnext";
    a.Process->Origin = origin::Origin{"/Users/al/Downloads/grab.dmg", "https://bad.example/x", "", ""};
    auto p = View(a)["program"];
    EXPECT_EQ(p.value("folder", ""), c.folder) << c.image;
    EXPECT_EQ(p["signature"], c.signature) << c.image;
    EXPECT_EQ(p.value("startedBy", ""), c.startedBy) << c.image;
    // The chain appears for two parents but not for none or one, where startedBy already says
    // everything.
    EXPECT_EQ(p.contains("startChain"), c.chain) << c.image;
    EXPECT_EQ(p.contains("startSteps"), c.chain) << c.image;
    // The view's "signed" follows Valid, not Signed, so a broken signature gives false and names
    // no signer.
    EXPECT_EQ(p["signed"], c.sig.Valid);
    EXPECT_EQ(p.contains("signer"), c.sig.Valid);
    // The line takes just the last part of the stored file path, grab.dmg, so the person's folders
    // don't appear in it.
    EXPECT_EQ(p["origin"].dump(), R"x({"url":"https://bad.example/x","line":"Downloaded from https://bad.example/x (grab.dmg)"})x");
  }
}

TEST_F(AlertViews, TodoTicks) {
  auto a = MakeAlert(1, 5);
  autopsy::Autopsy au;
  au.Started = a.Time;
  au.Finished = a.Time.Add(std::chrono::seconds(20));
  au.Answer = "no-sign";
  au.Steps = {"Delete the file.", "Change your passwords."};
  a.Autopsy = autopsy::ToAlert(au);
  // A tick is stored under a key made from the step's text. It belongs to the wording and not to
  // the position, which is why the second step is done and the first isn't.
  a.SetTick(alerts::StepKey("Change your passwords."), true);
  auto t = View(a)["todo"];
  // "done" has two meanings here: true or false on a step, and the number of finished steps at the
  // end.
  EXPECT_EQ(t.dump(), R"({"urgent":false,"steps":[{"id":")" + alerts::StepKey("Delete the file.") +
                          R"(","text":"Delete the file.","done":false},{"id":")" +
                          alerts::StepKey("Change your passwords.") +
                          R"(","text":"Change your passwords.","done":true}],"done":1})");
}

TEST_F(AlertViews, ReportPending) {
  auto a = MakeAlert(1, 5);
  autopsy::Autopsy au;
  // Finished stays unset, and that is what makes the report pending.
  au.Started = a.Time;
  // A start 1.5 seconds before the alert must come out as an offset of -1500, so offsets can be
  // negative.
  au.ProcessStart = a.Time.Add(-std::chrono::milliseconds(1500));
  a.Autopsy = autopsy::ToAlert(au);
  auto r = View(a)["report"];
  EXPECT_TRUE(r["pending"]);
  EXPECT_FALSE(r.contains("finished"));
  EXPECT_EQ(r["tone"], "warn");
  EXPECT_EQ(r["reads"].dump(), "[]");
  EXPECT_EQ(r["evidence"].dump(), R"({"saved":false,"memoryImage":false,"memoryScanned":0})");
  // Even an unfinished autopsy has a timeline, built from the process start and the bait touch
  // already known.
  ASSERT_EQ(r["timeline"].size(), 2u);
  EXPECT_EQ(r["timeline"][0].dump(), R"({"at":")" + au.ProcessStart.RFC3339() +
                                         R"(","offsetMs":-1500,"kind":"start","label":"It started","detail":"grab","bad":false})");
  EXPECT_EQ(r["timeline"][1]["label"], "Opened the Chrome passwords bait");
  EXPECT_EQ(r["timeline"][1]["bait"], "Chrome passwords");
}

TEST_F(AlertViews, ReportFindings) {
  auto a = MakeAlert(1, 5);
  const Time t0 = a.Time;
  // Times in milliseconds relative to the alert. BaitAt is set to the same instant, so these
  // numbers are also the offsets expected in the report.
  auto at = [&](int ms) { return t0.Add(std::chrono::milliseconds(ms)); };
  a.Actions = {{"block-program", true, a.Process->Image, at(900)}};
  autopsy::Autopsy au;
  au.Started = at(1000);
  au.Finished = at(5000);
  au.BaitAt = t0;
  au.Answer = "read";
  au.Sent = "nothing";
  // Three reads from Chrome and one from a wallet. The reads list keeps them separate, but the
  // timeline shows Chrome once, at its first read (100 ms, cookies).
  au.Reads = {{"chrome", "your Chrome", "browser", "/u/Chrome/Default/Cookies", at(100), 1, 4001, "", "open"},
              {"chrome", "your Chrome", "browser", "/u/Chrome/Default/Login Data", at(200), 2, 4001, "", "open"},
              {"chrome", "your Chrome", "browser", "/u/Chrome/Local State", at(300), 1, 4001, "", "open"},
              {"exodus", "your Exodus", "wallet", "/u/Exodus/seed.seco", at(400), 1, 4001, "", "open"}};
  // The three sends differ in what is known: no size gives "something", a host name is preferred
  // to the address, and sizes are in steps of 1024, so 1536 is 1.5 KB and 1048576 is 1.0 MB. The
  // first began before the bait was touched.
  au.Sends = {{4001, "", "", "203.0.113.9:443", "", false, false, at(-50), at(10), 0, 1, false, 0, Time()},
              {4001, "", "", "198.51.100.2:443", "evil.example", false, false, at(600), at(700), 1536, 1, true, 1536, t0},
              {4001, "", "", "198.51.100.3:443", "", false, false, at(700), at(800), 1048576, 1, false, 0, t0}};
  au.Addresses = {{"telegram-bot", "https://api.telegram.org/botnot-a-token/send", "memory"},
                  {"discord-webhook", "https://discord.com/api/webhooks/1/x?wait=1", "file"},
                  {"gopher", "gopher://x", "memory"}};
  // The notes of the entries decide their tags: one bait, one real file, one that is just named
  // like a wallet, and one with no note and so no tag. The evidence path at the end makes the
  // archive count as saved.
  au.Staged = {{"loot.zip", 10, at(500), true, "", "zip",
                {{"Login Data", 5, "a bait: Chrome passwords"}, {"cookies", 3, "has the same bytes as your real file"},
                 {"notes", 2, "named like a wallet file"}, {"x", 1, ""}},
                0, "/evidence/staged/loot.zip"}};
  // The two Chrome entries share name, state and reason, so they must merge into one row. For the
  // watched wallet the start time is shown and the text "ignored" is not.
  au.Watched = {{"chrome", "your Chrome", "browser", false, false, Time(), "it never opened it"},
                {"chrome2", "your Chrome", "browser", false, false, Time(), "it never opened it"},
                {"exodus", "your Exodus", "wallet", true, false, t0, "ignored"}};
  a.Autopsy = autopsy::ToAlert(au);
  auto r = View(a)["report"];
  EXPECT_EQ(r["tone"], "warn");  // read, but nothing left
  EXPECT_TRUE(r["stepsUrgent"]);
  EXPECT_EQ(r["frozenAt"], at(900).RFC3339());
  EXPECT_EQ(r["reads"][1]["offsetMs"], 200);
  EXPECT_EQ(r["sends"][0]["offsetMs"], -50);
  // The shareable values are taken from autopsy::Shareable itself, so this checks that the view
  // passes its answer on, not what the answer is. The unknown kind "gopher" serves as its own
  // label, and n counts from 1 in stored order.
  EXPECT_EQ(r["addresses"].dump(),
            R"([{"kind":"telegram-bot","label":"Telegram bot","value":"https://api.telegram.org/botnot-a-token/send",)"
            R"("where":"memory","shareable":)" +
                std::string(autopsy::Shareable("telegram-bot", "https://api.telegram.org/botnot-a-token/send", "memory")
                                ? "true"
                                : "false") +
                R"(,"n":1},{"kind":"discord-webhook","label":"Discord webhook","value":)"
                R"("https://discord.com/api/webhooks/1/x?wait=1","where":"file","shareable":)" +
                std::string(autopsy::Shareable("discord-webhook", "https://discord.com/api/webhooks/1/x?wait=1", "file")
                                ? "true"
                                : "false") +
                R"(,"n":2},{"kind":"gopher","label":"gopher","value":"gopher://x","where":"memory","shareable":)" +
                std::string(autopsy::Shareable("gopher", "gopher://x", "memory") ? "true" : "false") + R"(,"n":3}])");
  const auto& sg = r["staged"][0];
  EXPECT_EQ(sg["name"], "loot.zip");
  EXPECT_EQ(sg["folder"], "");
  EXPECT_EQ(sg["baits"], 1);
  EXPECT_EQ(sg["real"], 1);
  EXPECT_EQ(sg["entries"][2]["tag"], "named-like");
  EXPECT_EQ(sg["entries"][3]["tag"], "");
  EXPECT_TRUE(sg["saved"]);
  EXPECT_EQ(r["watched"].dump(),
            R"([{"name":"your Chrome","state":"not-seen","why":"it never opened it"},{"name":"your Exodus",)"
            R"("state":"watched","since":")" +
                t0.RFC3339() + R"("}])");
  std::vector<std::string> labels;
  for (const auto& e : r["timeline"]) labels.push_back(e["kind"].get<std::string>() + ": " + e["label"].get<std::string>());
  // Seven entries in time order, at -50, 0, 100, 400, 600, 700 and 900 ms. The Chrome reads at 200
  // and 300 ms have none of their own.
  EXPECT_EQ(JoinStrings(labels, "|"),
            "send: Sent something to 203.0.113.9:443|bait: Opened the Chrome passwords bait|"
            "read: Read your real Chrome cookies|read: Read your real Exodus wallet|"
            "send: Sent 1.5 KB to evil.example|send: Sent 1.0 MB to 198.51.100.3:443|frozen: Cut off");
  EXPECT_EQ(r["timeline"][2]["who"], "Chrome");
  EXPECT_EQ(r["timeline"][2]["what"], "cookies");
  EXPECT_EQ(r["timeline"][2]["detail"], "Cookies");
  EXPECT_EQ(r["timeline"][4]["bad"], true);
  EXPECT_FALSE(r["sections"].empty());

  struct Tone {
    std::string answer, sent, tone;
  };
  // With the case above, these give the rule for the tone: a read is "bad" unless nothing was
  // sent, "no-sign" with nothing sent is "good", and "cannot-tell" stays at "warn" even with a
  // send.
  for (const auto& c : std::vector<Tone>{{"read", "sent", "bad"}, {"read", "cannot-tell", "bad"},
                                         {"no-sign", "nothing", "good"}, {"cannot-tell", "sent", "warn"}}) {
    au.Answer = c.answer;
    au.Sent = c.sent;
    // The alert holds the converted autopsy, so it has to be converted again after each change to
    // au.
    a.Autopsy = autopsy::ToAlert(au);
    EXPECT_EQ(View(a)["report"]["tone"], c.tone) << c.answer << " " << c.sent;
  }
}

// ---- Trusted programs ---------------------------------------------------------------------------

TEST_F(Views, TrustedView) {
  auto bait = [&](std::string id, std::string name, std::string path, std::string status) {
    config::BaitState b;
    b.ID = id;
    b.Name = name;
    b.Status = status;
    b.Files.push_back({path, true, "", 1, kNow, true});
    st.Baits[id] = b;
  };
  bait("desktop-passwords", "passwords.txt", "/Users/al/Desktop/passwords.txt", "ok");
  // This path begins with the whole path of the bait above. Replacing the shorter one first would
  // leave a stray ".bak/seed.txt" in the command line, so the test demands that each path is
  // recognised in full.
  bait("seed-phrase", "seed.txt", "/Users/al/Desktop/passwords.txt.bak/seed.txt", "ok");
  bait("ssh-key", "old key", "/Users/al/.ssh/id_old", "retired");
  config::IgnoreRule cat;
  cat.Path = "/bin/cat";
  // The first path differs in case from the stored one and must still be replaced by its name. The
  // last belongs to a retired bait and is expected to stay as it is.
  cat.CommandLine = "cat /USERS/al/desktop/PASSWORDS.TXT /Users/al/Desktop/passwords.txt.bak/seed.txt /Users/al/.ssh/id_old";
  // Labels are needed even for baits no longer in use: ssh-key is retired but keeps its usual
  // label, and gone-bait isn't in the state, so its label is made from the ID.
  cat.Baits = {"desktop-passwords", "ssh-key", "gone-bait"};
  cat.Note = "my \"backup\" <script>";
  config::IgnoreRule signer;
  signer.Path = "/Applications/Tool.app/*";
  signer.Signer = "Tool Maker";
  cfg.Ignore = {cat, signer};
  cfg.LearningUntil = kNow.Add(-std::chrono::minutes(1));
  cfg.Responses = {{"critical", {"freeze"}}};
  // Two quiet reads by a signed program, one by an unsigned one.
  for (int i = 0; i < 3; ++i) {
    auto a = MakeAlert(i + 1, 10 + i, i < 2 ? "/Applications/Helper.app/Contents/MacOS/helper" : "/Users/al/x/tool");
    // The two alerts of the signed program differ in tier. Their shared suggestion must take the
    // higher one, warn, and is then not recommended.
    a.Tier = i == 0 ? "warn" : "info";
    a.Baits[0].ID = "desktop-passwords";
    a.Baits[0].Path = "/Users/al/Desktop/passwords.txt";
    if (i < 2) a.Process->Signature = {.Signed = true, .Valid = true, .Signer = "Helper Inc"};
    // All three alerts have the same hash but two different programs, and they must still give two
    // suggestions. Grouping by hash alone would fail here.
    a.Process->SHA256 = std::string(64, 'a');
    Put(a);
  }
  Save();

  auto src = Load();
  auto v = Parse(Trusted(src));
  ASSERT_EQ(v["rules"].size(), 2u);
  const auto& r = v["rules"][0];
  EXPECT_EQ(r["id"], cat.ID());
  EXPECT_EQ(r["commandLine"], "cat ‹passwords.txt› ‹seed.txt› /Users/al/.ssh/id_old");
  // The sentence about the rule must use the same replaced names as the command line, or the real
  // path of a bait would still show there.
  EXPECT_NE(r["says"].get<std::string>().find("‹passwords.txt›"), std::string::npos) << r["says"];
  EXPECT_EQ(r["says"].get<std::string>().find("/USERS/al/desktop/PASSWORDS.TXT"), std::string::npos);
  EXPECT_EQ(r["baits"].dump(), R"([{"id":"desktop-passwords","label":"Password list"},{"id":"ssh-key","label":)"
                               R"("SSH keys"},{"id":"gone-bait","label":"Gone-bait"}])");
  EXPECT_EQ(r["note"], "my \"backup\" <script>");
  EXPECT_FALSE(r.contains("dir"));
  EXPECT_EQ(v["rules"][1]["baits"].dump(), "[]");
  EXPECT_EQ(v["learning"].dump(), R"({"on":false,"matters":false})");
  EXPECT_EQ(v["builtin"], "Windows Defender and Windows Search are always left alone.");
  // Three alerts, two suggestions: the helper's two reads are grouped with count 2, and the
  // unsigned tool stands alone.
  ASSERT_EQ(v["suggestions"].size(), 2u);
  const auto& s = v["suggestions"][0];
  EXPECT_EQ(s["program"], "helper");
  EXPECT_EQ(s["signer"], "Helper Inc");
  EXPECT_EQ(s["tier"], "warn");
  EXPECT_EQ(s["count"], 2);
  EXPECT_EQ(s["recommended"], false);
  EXPECT_EQ(s["alerts"].size(), 2u);
  EXPECT_EQ(s["baits"].dump(), R"([{"id":"desktop-passwords","label":"Password list"}])");
  EXPECT_EQ(v["suggestions"][1]["recommended"], false);  // info, but without a signer
  EXPECT_FALSE(v["suggestions"][1].contains("signer"));

  // Without settings: no rules, suggestions from every alert, learning off.
  src.Config.reset();
  v = Parse(Trusted(src));
  EXPECT_EQ(v["rules"].dump(), "[]");
  EXPECT_EQ(v["suggestions"].size(), 2u);
  EXPECT_EQ(v["learning"]["on"], false);
  EXPECT_EQ(v["learning"]["matters"], false);  // the balanced responses act on critical only
}

}  // namespace
}  // namespace qvl::appapi

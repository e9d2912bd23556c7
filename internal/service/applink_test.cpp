/*
 * Checks how an alert reaches the desktop app and when the one-time app notice is owed, sent or
 * dropped. The wait and the opening run against fakes in which a count of pauses stands for time,
 * so a 30 s watch finishes at once and its length can be compared exactly. FakeLink plays the app
 * channel, the session and the watch tasks for openAppWith, and records launches, log lines and
 * fallbacks in the order they happen. The last OpenApp test and the AppNews fixture use a real
 * server object instead, with state and app files under a test root, and read the outcome back
 * from the saved state and the log.
 */
#include "service/applink.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "apphelp/apphelp.h"
#include "base/testutil.h"
#include "paths/paths.h"
#include "service/fixture_test.h"
#include "service/server.h"
#include "service/service.h"
#include "update/update.h"
#include "whatsnew/whatsnew.h"

namespace qvl::service {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// ---- Waiting for a launched app ----------------------------------------------------------

TEST(WaitAppShown, Outcomes) {
  // With these two values a wait that runs out takes 30 s / 0.5 s = 60 pauses, the count the
  // unreported rows expect.
  constexpr auto kLimit = std::chrono::seconds(30);
  constexpr auto kStep = std::chrono::milliseconds(500);
  struct Case {
    std::string name;
    int shownAfter;  // the pauses before the app reports it; -1: never
    int exitAfter;   // the pauses before it ends; -1: never
    uint32_t code;   // its exit code
    bool terminate, cleanExit;
    int stopAfter;        // the pauses before the service stops; -1: never
    bool shownAsStopped;  // it reports the alert as it is stopped
    bool want;
    // Counts each call of the pause, including one that was cut short.
    int wantSleeps;
    bool wantTerminated;
  };
  // The rows follow the order of checks in waitAppShown: report, exit, limit, pause. "reported,
  // then quit" has both after two pauses and passes because the report is looked at first. In "the
  // service stops" four pauses succeed and the fifth returns false, which makes 5 pauses and a
  // result of true.
  const Case cases[] = {
      {"shown at once", 0, -1, 0, true, false, -1, false, true, 0, false},
      {"shown after three pauses", 3, -1, 0, true, false, -1, false, true, 3, false},
      {"never shown, full view: stopped", -1, -1, 0, true, false, -1, false, false, 60, true},
      {"reported as it was stopped", -1, -1, 0, true, false, -1, true, true, 60, true},
      {"never shown, locked view: left open", -1, -1, 0, false, false, -1, false, true, 60, false},
      {"quit cleanly, a clean exit not counting", -1, 2, 0, true, false, -1, false, false, 2, false},
      {"quit cleanly, a clean exit counting", -1, 2, 0, false, true, -1, false, true, 2, false},
      {"failed, a clean exit counting", -1, 2, 1, false, true, -1, false, false, 2, false},
      {"reported, then quit", 2, 2, 1, true, false, -1, false, true, 2, false},
      {"the service stops", -1, -1, 0, true, false, 4, false, true, 5, false},
  };
  for (const Case& c : cases) {
    int sleeps = 0, terminated = 0;
    // The exit depends on the pause count alone, so the app ends at the same look on each run.
    const AppProcess proc{.Exited = [&]() -> std::optional<uint32_t> {
                            if (c.exitAfter >= 0 && sleeps >= c.exitAfter) return c.code;
                            return std::nullopt;
                          },
                          .Terminate = [&] { ++terminated; }};
    // The second half turns true only once Terminate has run, so it can be seen only by the last
    // look that waitAppShown takes after stopping the app.
    auto shown = [&] { return (c.shownAfter >= 0 && sleeps >= c.shownAfter) || (c.shownAsStopped && terminated > 0); };
    std::chrono::nanoseconds slept{0};
    const AppSleep sleep = [&](std::chrono::nanoseconds d) {
      ++sleeps;
      slept += d;
      // The pause is counted before the answer: with stopAfter 4, pauses 1 to 4 return true and
      // the fifth returns false.
      return c.stopAfter < 0 || sleeps <= c.stopAfter;
    };
    EXPECT_EQ(waitAppShown(proc, shown, c.terminate, c.cleanExit, kLimit, kStep, sleep), c.want) << c.name;
    EXPECT_EQ(sleeps, c.wantSleeps) << c.name;
    // Each pause must ask for one whole step, with no shorter last one.
    EXPECT_EQ(slept, kStep * c.wantSleeps) << c.name;
    EXPECT_EQ(terminated, c.wantTerminated ? 1 : 0) << c.name;
  }
}

// ---- Opening the app on an alert -----------------------------------------------------------

// The app channel, the session and the tasks as openApp sees them, played by
// the test. Watches run at once, their pauses counted and never waited.
struct FakeLink {
  std::set<uint32_t> open;             // people with an app bound to a ticket
  std::set<uint32_t> locked;           // people with a copy of the app without one
  // A person without an entry never reports the alert, so their watch runs until something else
  // ends it.
  std::map<uint32_t, int> showsAfter;  // uid -> pauses before the app reports the alert
  std::map<uint32_t, int> exitsAfter;  // uid -> pauses before the launched app quits (code 1)
  std::set<uint32_t> launchFails;
  // Makes each pause return false, as it does when the service is shutting down.
  bool stopping = false;

  // What one launch was given, held as copies because the input arrives as a view that need not
  // outlive the call.
  struct Launch {
    uint32_t uid;
    std::string input;
    std::vector<std::string> args;
    std::vector<std::string> env;
  };
  std::vector<Launch> launches;
  std::vector<std::string> log;
  std::vector<uint32_t> fallbacks, forgotten, terminated;
  // The fake clock, one per person: showsAfter and exitsAfter are compared with it.
  std::map<uint32_t, int> pauses;
  int watches = 0;

  // The functions hold a pointer to this object, so the FakeLink must stay in place for as long as
  // the link is used.
  AppLink Link() {
    AppLink l;
    l.Forget = [this](uint32_t uid, const std::string&) { forgotten.push_back(uid); };
    // True sends openAppWith down the path for an app already open; it then asks neither Running
    // nor Launch about this person.
    l.Open = [this](uint32_t uid, const std::string&) { return open.contains(uid); };
    // Depends only on the pauses, so it stays true once reached. The ID check catches a watch that
    // asks about another alert.
    l.Shown = [this](uint32_t uid, const std::string& id) {
      EXPECT_EQ(id, kID);
      auto it = showsAfter.find(uid);
      return it != showsAfter.end() && pauses[uid] >= it->second;
    };
    l.Mint = [](uint32_t uid) { return "ticket-for-" + std::to_string(uid); };
    l.Running = [this](uint32_t uid) { return locked.contains(uid); };
    // A failing launch returns before it is recorded, so launches holds only those that succeeded.
    l.Launch = [this](const session::AppPerson& p, std::string_view input,
                      const std::vector<std::string>& args) -> Result<AppProcess> {
      if (launchFails.contains(p.UID)) return Fail("fork/exec /bin/launchctl: no such file or directory");
      launches.push_back({p.UID, std::string(input), args, p.Env});
      const uint32_t uid = p.UID;
      // Reads the clock at the time of asking, so the exit shows up in the middle of a watch.
      // Terminate is only recorded: the app still has no exit code afterwards.
      return AppProcess{.Exited = [this, uid]() -> std::optional<uint32_t> {
                          auto it = exitsAfter.find(uid);
                          if (it != exitsAfter.end() && pauses[uid] >= it->second) return 1;
                          return std::nullopt;
                        },
                        .Terminate = [this, uid] { terminated.push_back(uid); }};
    };
    l.Log = [this](const std::string& line) { log.push_back(line); };
    // The job runs inside the call, so its log lines, fallbacks and pauses are complete when
    // OpenFor returns. The server's own link puts it on a task instead.
    l.Watch = [this](std::function<void(const AppSleep&)> job) {
      ++watches;
      // The job's person is the one whose pauses it counts: the last one
      // asked about.
      job([this](std::chrono::nanoseconds) {
        // The pause isn't told whose watch it belongs to, so it is charged to the person in
        // current.
        ++pauses[current];
        return !stopping;
      });
    };
    return l;
  }
  // The person openAppWith is dealing with, set by the Forget that OpenFor wraps.
  uint32_t current = 0;

  // Relies on openAppWith calling Forget first for each person: that call tells the fake whose
  // pauses follow. Without it they would be counted for uid 0 and showsAfter would never be
  // reached.
  bool OpenFor(const std::vector<session::AppPerson>& people) {
    alerts::Alert a;
    a.ID = kID;
    AppLink l = Link();
    auto forget = l.Forget;
    l.Forget = [this, forget](uint32_t uid, const std::string& id) {
      current = uid;
      forget(uid, id);
    };
    return openAppWith(l, people, a, [this](uint32_t uid) { fallbacks.push_back(uid); });
  }

  // The expected log lines spell this ID out, so the two must change together.
  static constexpr const char* kID = "20260101-120000-abcd";
};

// Gives a person a graphical session; clearing it is how the headless case below loses theirs.
const std::vector<std::string> kSession = {"DISPLAY=:7", "XDG_RUNTIME_DIR=/run/user/1001"};

// Administrator and verified together are what earn a ticket and the full view; clearing either
// gives the locked view.
session::AppPerson Admin(uint32_t uid = 1001) {
  return {.UID = uid, .Name = "ann", .Admin = true, .Env = kSession, .Verified = true};
}
// Verified but no administrator: the locked view, still watched, whereas an unverified person gets
// the popup without a watch.
session::AppPerson Standard(uint32_t uid = 1002) {
  return {.UID = uid, .Name = "bob", .Admin = false, .Env = kSession, .Verified = true};
}

TEST(OpenApp, AnAdministratorGetsTheFullViewWithATicketInTheirSession) {
  FakeLink f;
  f.showsAfter[1001] = 4;
  EXPECT_TRUE(f.OpenFor({Admin()}));
  ASSERT_EQ(f.launches.size(), 1u);
  EXPECT_EQ(f.launches[0].uid, 1001u);
  // The ticket travels on the app's input and ends with a newline, not among the arguments.
  EXPECT_EQ(f.launches[0].input, "ticket-for-1001\n");
  EXPECT_THAT(f.launches[0].args, ElementsAre("--alert", FakeLink::kID, "--from-service"));
  EXPECT_EQ(f.launches[0].env, kSession);
  EXPECT_THAT(f.forgotten, ElementsAre(1001u)) << "an old shown mark is cleared first";
  EXPECT_THAT(f.log, ElementsAre("desktop app: opened for alert 20260101-120000-abcd for uid 1001 (full view)",
                                 "desktop app: showed alert 20260101-120000-abcd for uid 1001"));
  // Four pauses, then the fifth look finds the report and ends the watch.
  EXPECT_EQ(f.pauses[1001], 4);
  EXPECT_THAT(f.fallbacks, IsEmpty());
  EXPECT_THAT(f.terminated, IsEmpty());
}

TEST(OpenApp, AFullViewThatNeverShowsIsStoppedAndThePopupShown) {
  // Two ways to fail: the app stays and is stopped at the limit, or it quits by itself after three
  // pauses.
  for (const bool quits : {false, true}) {
    FakeLink f;
    if (quits) f.exitsAfter[1001] = 3;
    EXPECT_TRUE(f.OpenFor({Admin()})) << quits;
    EXPECT_THAT(f.fallbacks, ElementsAre(1001u)) << quits;
    // Code 0 in the first round is no real exit: the fake app has none after being stopped, and
    // the log line falls back to 0.
    EXPECT_EQ(f.log.back(), fmt::format("desktop app: didn't show alert 20260101-120000-abcd for uid 1001 (exit "
                                        "code {}): the popup instead",
                                        quits ? 1 : 0));
    if (quits) {
      EXPECT_EQ(f.pauses[1001], 3);
      EXPECT_THAT(f.terminated, IsEmpty());
    } else {
      EXPECT_EQ(f.pauses[1001], 60) << "every 0.5 s for 30 s";
      EXPECT_THAT(f.terminated, ElementsAre(1001u));
    }
  }
}

TEST(OpenApp, AStandardUserGetsTheLockedViewWithoutATicket) {
  FakeLink f;
  EXPECT_TRUE(f.OpenFor({Standard()}));
  ASSERT_EQ(f.launches.size(), 1u);
  EXPECT_EQ(f.launches[0].input, "");
  // No "showed" line follows: the watch ends as shown at the limit, but a line is logged only for
  // an actual report.
  EXPECT_THAT(f.log, ElementsAre("desktop app: opened for alert 20260101-120000-abcd for uid 1002 (locked view)"));
  EXPECT_THAT(f.terminated, IsEmpty()) << "a locked view is left open";
  EXPECT_THAT(f.fallbacks, IsEmpty());

  // Quitting within the wait brings the popup.
  FakeLink q;
  // The exit is seen after five pauses, long before the 60 at which a locked view would be left
  // open and counted as shown.
  q.exitsAfter[1002] = 5;
  EXPECT_TRUE(q.OpenFor({Standard()}));
  EXPECT_THAT(q.fallbacks, ElementsAre(1002u));
}

TEST(OpenApp, AnAdministratorNotVouchedForGetsTheLockedViewAndThePopupAtOnce) {
  FakeLink f;
  session::AppPerson p = Admin();
  p.Verified = false;
  p.Why = "the console changed hands";
  // True although the popup is needed, because the app was launched. The fallback brings the
  // popup, so the caller must not add its own notice.
  EXPECT_TRUE(f.OpenFor({p}));
  ASSERT_EQ(f.launches.size(), 1u);
  EXPECT_EQ(f.launches[0].input, "");
  EXPECT_THAT(f.log, ElementsAre("desktop app: opened for alert 20260101-120000-abcd for uid 1001 (locked view: the "
                                 "screen couldn't be vouched for (the console changed hands))"));
  EXPECT_THAT(f.fallbacks, ElementsAre(1001u));
  // The popup has already been given; a watch could bring it a second time.
  EXPECT_EQ(f.watches, 0);
}

TEST(OpenApp, AnOpenAppIsAskedAndWatched) {
  // An open app has no process to follow, so only its report can settle the watch: after two
  // pauses here, or not at all within 60.
  for (const bool shows : {true, false}) {
    FakeLink f;
    f.open = {1001};
    if (shows) f.showsAfter[1001] = 2;
    EXPECT_TRUE(f.OpenFor({Admin()}));
    EXPECT_THAT(f.launches, IsEmpty());
    EXPECT_EQ(f.log.front(), "desktop app: asked the app open for uid 1001 to show alert 20260101-120000-abcd");
    if (shows) {
      EXPECT_THAT(f.fallbacks, IsEmpty());
      EXPECT_EQ(f.log.back(), "desktop app: the open app showed alert 20260101-120000-abcd for uid 1001");
    } else {
      EXPECT_THAT(f.fallbacks, ElementsAre(1001u));
      EXPECT_EQ(f.log.back(), "desktop app: the open app didn't show alert 20260101-120000-abcd: the popup instead");
      EXPECT_EQ(f.pauses[1001], 60);
    }
    EXPECT_THAT(f.terminated, IsEmpty()) << "an open app is never stopped";
  }
}

TEST(OpenApp, NobodyReachedLeavesTheNoticeToTheCaller) {
  session::AppPerson headless = Admin();
  headless.Env.clear();
  // Each row fails at a later step than the one before: the check for a running copy, the check
  // for a display, then the launch itself. The exact log line shows which step turned the person
  // away.
  const struct {
    std::string name;
    session::AppPerson person;
    bool locked, fails;
    std::string line;
  } cases[] = {
      {"a locked copy open", Admin(), true, false,
       "desktop app: a locked copy is open for uid 1001: the popup for alert 20260101-120000-abcd"},
      {"no graphical session", headless, false, false,
       "desktop app: uid 1001 has no graphical session: the popup for alert 20260101-120000-abcd"},
      {"the launch failing", Admin(), false, true,
       "desktop app: opening it for uid 1001: fork/exec /bin/launchctl: no such file or directory"},
  };
  for (const auto& c : cases) {
    FakeLink f;
    if (c.locked) f.locked = {1001};
    if (c.fails) f.launchFails = {1001};
    EXPECT_FALSE(f.OpenFor({c.person})) << c.name;
    EXPECT_THAT(f.launches, IsEmpty()) << c.name;
    EXPECT_THAT(f.log, ElementsAre(c.line)) << c.name;
    // The caller's ordinary notice reaches this person: no second one.
    EXPECT_THAT(f.fallbacks, IsEmpty()) << c.name;
  }
  // With nobody at the screen no one is reached, so the notice is again the caller's.
  FakeLink none;
  EXPECT_FALSE(none.OpenFor({}));
}

// The locked copy of 1002 is set aside during the loop and gets its fallback afterwards, since
// 1001 was reached. The caller sees true and shows nothing itself, so without that fallback 1002
// would miss the alert.
TEST(OpenApp, OnePersonReachedAndAnotherNotGivesTheOtherThePopup) {
  FakeLink f;
  f.locked = {1002};
  f.showsAfter[1001] = 1;
  EXPECT_TRUE(f.OpenFor({Admin(1001), Standard(1002)}));
  ASSERT_EQ(f.launches.size(), 1u);
  EXPECT_EQ(f.launches[0].uid, 1001u);
  EXPECT_THAT(f.fallbacks, ElementsAre(1002u));
}

TEST(OpenApp, AStoppingServiceEndsTheWatchWithoutAPopup) {
  FakeLink f;
  f.stopping = true;
  EXPECT_TRUE(f.OpenFor({Admin()}));
  // The first pause is cut short and the wait ends as shown, with neither a report to log nor an
  // app to stop.
  EXPECT_EQ(f.pauses[1001], 1);
  EXPECT_THAT(f.fallbacks, IsEmpty());
  EXPECT_THAT(f.terminated, IsEmpty());
}

TEST(OpenApp, TheServiceNeedsItsLinkAndARootOwnedApp) {
  testing::Root root;
  server s(false);
  alerts::Alert a;
  a.ID = FakeLink::kID;
  int called = 0;
  auto fallback = [&](uint32_t) { ++called; };
  // Must come before startAppHelper: the channel sits in one slot shared by the whole process, and
  // this step needs it empty.
  EXPECT_FALSE(s.openApp(a, fallback)) << "no app channel";

  std::stop_source stop;
  s.startAppHelper(stop.get_token());
  ASSERT_TRUE(helper()) << root.Log();
  EXPECT_FALSE(s.openApp(a, fallback)) << "not installed";
  // A missing app is an ordinary state, so openApp stays silent about it and logs only other
  // reasons.
  EXPECT_THAT(root.Log(), Not(HasSubstr("desktop app:")));

  // An app anyone may change is never started as the person.
  testutil::WriteText(paths::InstalledApp(), "app");
  // The file exists and is a regular one, so it gets past the first two checks of appReady and is
  // refused by install::RootOnly.
  ASSERT_EQ(chmod(paths::InstalledApp().c_str(), 0666), 0);
  EXPECT_FALSE(s.openApp(a, fallback));
  EXPECT_THAT(root.Log(), HasSubstr("desktop app: not opened ("));
  // Each refusal returns false before anyone is looked up, which leaves the notice to the caller.
  EXPECT_EQ(called, 0);
  // Ends the helper's serving; its task then empties the shared slot.
  stop.request_stop();
  s.end();
}

// ---- The one-time app notice ----------------------------------------------------------------

TEST(AppNews, Now) {
  const Time now = Now();
  config::State unset, recent, old;
  // Exactly two weeks still waits and one second more drops: the limit itself belongs to the wait.
  recent.AppNewsSince = now.Add(-kAppNewsWait);
  old.AppNewsSince = now.Add(-kAppNewsWait - std::chrono::seconds(1));
  // An app that is wanted and available is shown however old the wait is, so the old state gives
  // "show" in one row and "drop" in another. An unwanted app drops at once, even when available.
  const struct {
    const config::State* st;
    bool wanted, available;
    std::string want;
  } cases[] = {
      {&unset, true, true, "show"},   {&old, true, true, "show"},  {&unset, true, false, "wait"},
      {&recent, true, false, "wait"}, {&old, true, false, "drop"}, {&unset, false, false, "drop"},
      {&unset, false, true, "drop"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(appNewsNow(*c.st, c.wanted, c.available, now), c.want)
        << c.wanted << c.available << c.st->AppNewsSince.IsZero();
}

// The root and the version come before the server, so they are in place when it is built and
// outlast it.
struct AppNewsTest : ::testing::Test {
  testing::Root root;
  Override<std::string> version{Version, std::string("v2.0.0")};
  server s{false};
  std::vector<std::string> told;
  // What the notifier reports: true when someone was told, false when nobody is signed in, an
  // error when it couldn't start.
  Result<bool> answer = true;

  AppNewsTest() {
    s.notifyCommand = [this](std::string_view in) {
      told.emplace_back(in);
      return answer;
    };
  }
  // By default the start of the wait is left zero, which the first check that has to wait fills
  // in.
  void Owe(Time since = Time()) {
    ASSERT_TRUE(config::UpdateState([&](config::State& st) {
      st.AppNews = "owed";
      st.AppNewsSince = since;
      return Ok();
    }));
  }
  void InstallApp() { testutil::WriteText(paths::InstalledApp(), "app"); }
  // The marker file makes the app count as unwanted, even where it is installed.
  void LeaveAppOut() { testutil::WriteText(JoinPath(paths::SupportDir(), "qvl-app.off"), ""); }
  config::State State() { return config::LoadState().value_or(config::State{}); }
};

TEST_F(AppNewsTest, TellsOnceTheAppIsHere) {
  Owe();
  InstallApp();
  // Nobody signed in, then a launch that fails: still owed.
  answer = false;
  s.appNewsCheck();
  answer = Fail("fork/exec: no such file");
  s.appNewsCheck();
  EXPECT_EQ(State().AppNews, "owed");
  answer = true;
  s.appNewsCheck();
  // The envelope is recorded on each try, so the two that reached nobody are counted here too.
  EXPECT_THAT(told, ElementsAre(R"({"appArrived":true})", R"({"appArrived":true})", R"({"appArrived":true})"));
  EXPECT_EQ(State().AppNews, "sent");
  EXPECT_THAT(root.Log(), HasSubstr("app news: told whoever is signed in that QVL has an app now"));
  s.appNewsCheck();
  EXPECT_EQ(told.size(), 3u) << "sent is final";
}

TEST_F(AppNewsTest, WaitsForAMissingAppForTwoWeeks) {
  Owe();
  s.appNewsCheck();
  const config::State waiting = State();
  EXPECT_EQ(waiting.AppNews, "owed");
  EXPECT_FALSE(waiting.AppNewsSince.IsZero()) << "the wait's start is noted";
  s.appNewsCheck();
  // Moving the start at each check would make the two weeks never run out.
  EXPECT_EQ(State().AppNewsSince, waiting.AppNewsSince) << "and kept";
  EXPECT_THAT(told, IsEmpty());

  // One minute past the limit, so the next check drops the notice instead of waiting on.
  Owe(Now().Add(-kAppNewsWait - std::chrono::minutes(1)));
  s.appNewsCheck();
  EXPECT_EQ(State().AppNews, "dropped");
  EXPECT_THAT(root.Log(), HasSubstr("app news: dropped (the app was left out, or couldn't run for two weeks)"));
  EXPECT_THAT(told, IsEmpty());
}

TEST_F(AppNewsTest, DroppedAtOnceWhenTheAppIsLeftOut) {
  Owe();
  // The app is there, so the drop can come only from its being unwanted.
  InstallApp();
  LeaveAppOut();
  s.appNewsCheck();
  EXPECT_EQ(State().AppNews, "dropped");
  EXPECT_THAT(told, IsEmpty());
}

TEST_F(AppNewsTest, OnlyAnOwedNoticeIsActedOn) {
  InstallApp();
  // The check returns before it notifies or writes anything unless the mark is "owed".
  for (const char* mark : {"", "sent", "dropped"}) {
    ASSERT_TRUE(config::UpdateState([&](config::State& st) {
      st.AppNews = mark;
      return Ok();
    }));
    s.appNewsCheck();
    EXPECT_EQ(State().AppNews, mark);
  }
  EXPECT_THAT(told, IsEmpty());
}

TEST_F(AppNewsTest, StartOwesTheNoticeAfterAnUpdateFromAVersionWithoutTheApp) {
  Override<std::function<bool()>> wanted{update::hooks::AppWanted, [] { return true; }};
  s.appNewsStart();
  config::State st = State();
  EXPECT_EQ(st.AppNews, "owed");
  EXPECT_FALSE(st.AppNewsSince.IsZero());
  EXPECT_EQ(st.AppRefreshed, "v2.0.0");
  EXPECT_THAT(root.Log(), HasSubstr("app news: updated from a version without the app; owed once it's here"));

  // Nothing changes at the next start; a mark already made stays.
  ASSERT_TRUE(config::UpdateState([](config::State& s) {
    s.AppNews = "sent";
    return Ok();
  }));
  // The version is already recorded as refreshed, so that step is skipped, and the mark that is
  // set ends the start before anything is owed.
  s.appNewsStart();
  EXPECT_EQ(State().AppNews, "sent");
}

TEST_F(AppNewsTest, StartMarksTheFirstInstallsWhatsNewAndOwesNothing) {
  Override<std::function<bool()>> wanted{update::hooks::AppWanted, [] { return true; }};
  ASSERT_TRUE(config::UpdateState([](config::State& s) {
    s.WhatsNewBase = "v1.5.0";
    return Ok();
  }));
  s.appNewsStart();
  const config::State st = State();
  EXPECT_EQ(st.WhatsNewBase, "") << "cleared once marked";
  // The start decides on the state it loaded at first, where WhatsNewBase was still set, so
  // clearing it in the same run doesn't make the notice owed. At later starts the base in the
  // What's new list has that effect.
  EXPECT_EQ(st.AppNews, "") << "a first install with the app owes no notice";
  EXPECT_EQ(whatsnew::Load().Base, "v1.5.0");

  // An app that is already in place, or not wanted, owes none either.
  for (const bool installed : {true, false}) {
    testutil::TempDir other;
    // A fresh root for each round: the base saved above would otherwise rule out the notice by
    // itself and hide what is checked here.
    Override<decltype(paths::Root)> r{paths::Root, [&] { return other.Path(); }};
    ASSERT_TRUE(config::SaveConfig(config::Defaults()));
    // One flag drives both conditions: wanted and already in place, or neither wanted nor there.
    Override<std::function<bool()>> w{update::hooks::AppWanted, [installed] { return installed; }};
    if (installed) InstallApp();
    s.appNewsStart();
    EXPECT_EQ(State().AppNews, "") << installed;
  }
}

}  // namespace
}  // namespace qvl::service

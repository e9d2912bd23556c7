// The case rebuilt from a stored alert, the settings and the state, and the
// wait for the service's own autopsy.
#include <gtest/gtest.h>

#include "alerts/alerts.h"
#include "autopsy/record.h"
#include "autopsy/run.h"
#include "baits/stores.h"
#include "base/hooks.h"
#include "config/config.h"
#include "config/state.h"
#include "platform/testchild.h"

namespace qvl::autopsy {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kID = "20240102-030405-abcd";

testutil::Child sleeper() {
  auto c = testutil::Child::Fork([](int out) {
    (void)!write(out, "ready\n", 6);
    for (;;) pause();
  });
  EXPECT_EQ(c.ReadLine(), "ready");
  return c;
}

alerts::Alert stored(uint32_t pid) {
  alerts::Alert a;
  a.ID = kID;
  a.Time = Time::Unix(1700000000);
  a.Process = alerts::Process{};
  a.Process->PID = pid;
  a.Process->Image = "/Users/ann/Downloads/stealer";
  a.Process->TreePIDs = {pid, 77};
  return a;
}

config::FrozenProcess frozen(uint32_t pid, std::string image, std::string alert = std::string(kID)) {
  return config::FrozenProcess{.PID = pid, .Image = std::move(image), .AlertID = std::move(alert)};
}

TEST(CaseFrom, RefusesWhatIsNoProgramOrNoAlertID) {
  alerts::Alert none = stored(1);
  none.Process.reset();
  alerts::Alert zero = stored(0);
  alerts::Alert climbing = stored(1);
  climbing.ID = "../../etc";
  for (const auto* a : {&none, &zero}) {
    auto c = CaseFrom(*a, nullptr, nullptr);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), "this alert isn't about a program");
  }
  EXPECT_FALSE(CaseFrom(climbing, nullptr, nullptr));
}

// The caught process has exited: a case for its ID all the same, nothing
// frozen, its time from the first decoy hit, the last wallet reason, and the
// block from the first block-program action.
TEST(CaseFrom, AGoneProcessStillMakesACase) {
  alerts::Alert a = stored(999999);
  a.Baits = {alerts::BaitHit{.ID = "chrome", .Time = Time::Unix(1700000100)}, alerts::BaitHit{.ID = "exodus"}};
  a.Verdict.Reasons = {"the address it swapped in (the attacker's): bc1first", "other",
                       "the address it swapped in (the attacker's): bc1last"};
  a.Actions = {alerts::ActionResult{.Action = config::kBlockProgram, .OK = true},
               alerts::ActionResult{.Action = config::kBlockProgram, .OK = false}};
  config::State st;
  st.Frozen = {frozen(999999, "/x", std::string(kID))};
  st.Baits["chrome"] = config::BaitState{.ID = "chrome", .Name = "Chrome", .Files = {{.Path = "/h/a"}}, .Status = "ok"};
  st.Baits["exodus"] = config::BaitState{.ID = "exodus", .Name = "Exodus", .Files = {{.Path = "/h/b"}}, .Status = "retired"};
  config::Config cfg = config::Defaults();
  cfg.User.Name = "ann";
  cfg.User.Profile = "/Users/ann";
  cfg.User.LocalAppData = cfg.User.RoamingAppData = "/Users/ann/Library/Application Support";

  auto c = CaseFrom(a, &cfg, &st);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->AlertID, kID);
  EXPECT_EQ(c->PID, 999999u);
  EXPECT_EQ(c->Image, "/Users/ann/Downloads/stealer");
  EXPECT_EQ(c->Tree, (std::vector<uint32_t>{999999, 77}));
  EXPECT_TRUE(c->Frozen.empty());
  EXPECT_EQ(c->BaitAt, Time::Unix(1700000100));
  EXPECT_EQ(c->Wallet, "bc1last");
  EXPECT_TRUE(c->Blocked);
  EXPECT_TRUE(c->NoBaitReads);
  // The retired decoy's file is still one of the decoy files, but its place
  // counts as a real store again.
  EXPECT_EQ(c->BaitFiles, (std::map<std::string, std::string>{{"/h/a", "Chrome"}, {"/h/b", "Exodus"}}));
  EXPECT_EQ(c->Stores, baits::RealStores({"chrome"}, cfg.User));
  EXPECT_EQ(c->User.Name, "ann");

  // No hit time: the alert's own; no settings: no person, no stores.
  a.Baits[0].Time = Time();
  c = CaseFrom(a, nullptr, &st);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->BaitAt, a.Time);
  EXPECT_TRUE(c->Stores.empty());
  EXPECT_TRUE(c->User.Name.empty());
}

alerts::Alert hijacked(std::string injector) {
  alerts::Alert a = stored(100);
  a.Process->Image = "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome";
  a.Verdict.KeepRunning = true;
  a.Baits = {alerts::BaitHit{.ID = "chrome-profile"}};
  a.Actions = {alerts::ActionResult{.Action = config::kBlockProgram, .OK = true},
               alerts::ActionResult{.Action = config::kFreeze, .OK = true,
                                    .Detail = "the program that put its code in: " + injector}};
  return a;
}

TEST(CaseFrom, AHijackedBrowserLooksIntoTheProgramThatPutItsCodeIn) {
  auto first = sleeper(), second = sleeper();
  config::State st;
  st.Frozen = {frozen(first.UPid(), "/tmp/helper"), frozen(4, "/tmp/other", "20240101-000000-0000"),
               frozen(second.UPid(), "/tmp/Injector")};
  st.Blocked = {config::BlockedProgram{.Path = "/TMP/INJECTOR", .AlertID = std::string(kID)},
                config::BlockedProgram{.Path = "/tmp//Injector", .AlertID = std::string(kID)}};

  auto c = CaseFrom(hijacked("inj (a) (pid " + std::to_string(second.Pid()) + "), other (pid 1)"), nullptr, &st);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->PID, second.UPid());
  EXPECT_EQ(c->Image, "/tmp/Injector");
  EXPECT_EQ(c->Frozen, (std::vector<uint32_t>{first.UPid(), second.UPid()}));
  EXPECT_TRUE(c->Tree.empty());
  EXPECT_EQ(c->Hijacked, "chrome-profile");
  EXPECT_EQ(c->HijackedName, alerts::BrowserName("Google Chrome"));
  EXPECT_TRUE(c->Blocked);  // its own block record, the same path once cleaned
  st.Blocked.pop_back();
  c = CaseFrom(hijacked("inj (a) (pid " + std::to_string(second.Pid()) + "), other (pid 1)"), nullptr, &st);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->Blocked);  // a path that differs only in case is another program here

  // A name without "(pid ": the first live frozen process of the alert.
  c = CaseFrom(hijacked("inj"), nullptr, &st);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->PID, first.UPid());
  EXPECT_FALSE(c->Blocked);  // the browser's block action is not the helper's

  // All of them gone, or no state at all.
  first.Kill();
  second.Kill();
  for (const config::State* s : {static_cast<const config::State*>(&st), static_cast<const config::State*>(nullptr)}) {
    auto gone = CaseFrom(hijacked("inj"), nullptr, s);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().Text(), "nothing frozen for this alert is left to look into");
  }
}

TEST(Wait, LoadsOnceThenEveryHalfSecondUntilFinishedOrTheLimit) {
  Time now = Time::Unix(1700000000);
  std::vector<std::chrono::nanoseconds> naps;
  Override clock(hooks::Now, [&] { return now; });
  Override nap(hooks::Sleep, [&](std::chrono::nanoseconds d) {
    naps.push_back(d);
    now = now.Add(d);
  });
  int loads = 0, finishAt = 0;
  auto load = [&](std::string_view id) -> Result<alerts::Alert> {
    EXPECT_EQ(id, kID);
    alerts::Alert a = stored(1);
    if (++loads == finishAt) a.Autopsy = ToAlert(Autopsy{.Finished = now});
    else if (loads > 1) a.Autopsy = ToAlert(Autopsy{});  // running
    return a;
  };

  finishAt = 1;  // finished before the call
  auto a = Wait(kID, 90s, load);
  ASSERT_TRUE(a);
  EXPECT_EQ(loads, 1);
  EXPECT_TRUE(naps.empty());

  loads = 0, finishAt = 0;  // a zero limit still loads once
  a = Wait(kID, 0s, load);
  ASSERT_TRUE(a);
  EXPECT_EQ(loads, 1);
  EXPECT_FALSE(a->Autopsy);

  loads = 0, finishAt = 4;
  naps.clear();
  a = Wait(kID, 90s, load);
  ASSERT_TRUE(a);
  EXPECT_EQ(loads, 4);
  EXPECT_EQ(naps, (std::vector<std::chrono::nanoseconds>{500ms, 500ms, 500ms}));

  loads = 0, finishAt = 0;  // out of time: the last load, unfinished, no error
  a = Wait(kID, 2s, load);
  ASSERT_TRUE(a);
  EXPECT_EQ(loads, 5);  // at 0, 0.5, 1, 1.5 and 2 s
  ASSERT_TRUE(a->Autopsy);
  EXPECT_TRUE(a->Autopsy->Finished.IsZero());

  auto broken = Wait(kID, 90s, [](std::string_view) -> Result<alerts::Alert> { return Fail("no such alert"); });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(), "no such alert");
}

}  // namespace
}  // namespace qvl::autopsy

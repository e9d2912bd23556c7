// The service's ransomware-undo jobs over the in-memory snapshot backend: when
// passes fall due (on a made-up clock), the kick, holds and catch copies per
// alert, and the tamper alert when undo is switched off.
#include <gtest/gtest.h>

#include "alerts/alerts.h"
#include "base/hooks.h"
#include "base/testutil.h"
#include "config/config.h"
#include "paths/paths.h"
#include "service/fixture_test.h"
#include "service/server.h"
#include "undo/testing.h"

namespace qvl::service {
namespace {

using namespace std::chrono_literals;

TEST(UndoSchedule, FirstPassThenTickersAndKicks) {
  const Time t0 = Time::Unix(1'700'000'000);
  UndoSchedule s(t0, UndoPeriods{});
  auto at = [&](std::chrono::nanoseconds d) { return t0.Add(d); };
  EXPECT_EQ(s.Next(), at(120s));
  EXPECT_EQ(s.Due(at(119s), true), UndoSchedule::None);  // no kick counts before the first pass
  EXPECT_EQ(s.Due(at(120s), false), UndoSchedule::Maintain);
  const Time f = at(120s);
  EXPECT_EQ(s.Next(), f.Add(10min));
  EXPECT_EQ(s.Due(f.Add(5min), false), UndoSchedule::None);
  EXPECT_EQ(s.Due(f.Add(5min), true), UndoSchedule::Maintain);  // a kick does not move the tickers
  EXPECT_EQ(s.Due(f.Add(10min), false), UndoSchedule::Watch);
  EXPECT_EQ(s.Due(f.Add(20min), false), UndoSchedule::Watch);
  // Both tickers at 30 minutes: maintenance first, then the tripwire.
  EXPECT_EQ(s.Due(f.Add(30min), false), UndoSchedule::Maintain);
  EXPECT_EQ(s.Due(f.Add(30min), false), UndoSchedule::Watch);
  EXPECT_EQ(s.Due(f.Add(30min), false), UndoSchedule::None);
  // Ticks missed while a pass was busy come once, on the grid.
  EXPECT_EQ(s.Due(f.Add(95min), false), UndoSchedule::Maintain);
  EXPECT_EQ(s.Due(f.Add(95min), false), UndoSchedule::Watch);
  EXPECT_EQ(s.Due(f.Add(95min), false), UndoSchedule::None);
  EXPECT_EQ(s.Next(), f.Add(100min));
}

struct Fixture {
  undo::testing::DataRoot data;
  std::shared_ptr<undo::testing::FakeSys> sys = std::make_shared<undo::testing::FakeSys>();
  std::unique_ptr<server> s;
  Fixture(bool on) {
    config::Config c = config::Defaults();
    c.User.SID = "4242";
    c.User.Name = "ann";
    c.User.Profile = "/Users/ann";
    c.Undo.On = on;
    EXPECT_TRUE(config::SaveConfig(c));
    s = std::make_unique<server>(false);
    s->undoSys = sys;
    EXPECT_TRUE(s->reload());
    sys->next = Now();
  }
  void OwnCopies(int n) {
    EXPECT_TRUE(config::UpdateState([&](config::State& st) -> Status {
      st.Undo = config::UndoState{};
      st.Undo->WasOn = s->settings()->Undo.On;
      for (int i = 0; i < n; ++i)
        st.Undo->Copies.push_back({fmt::format("2024-03-07-0{}0000", i), "/", "", Now().Add(-(10 - i) * 1h), {}, {}});
      return Ok();
    }));
  }
  std::string Log() const { return testutil::ReadText(paths::LogFile()); }
};

alerts::Alert Make(std::string id, std::string kind, std::string tier = "critical", bool process = true) {
  alerts::Alert a;
  a.ID = std::move(id);
  a.Kind = std::move(kind);
  a.Tier = tier;
  a.Time = Now();
  if (process) {
    a.Process = alerts::Process{};
    a.Process->Image = "/tmp/evil";
  }
  return a;
}

TEST(UndoJobs, KicksCoalesce) {
  Fixture f(true);
  (void)f.s->undoKicked();  // the reload's
  f.s->undoKick();
  f.s->undoKick();
  EXPECT_TRUE(f.s->undoKicked());
  EXPECT_FALSE(f.s->undoKicked());
}

TEST(UndoJobs, AlertsHoldAndTakeCatchCopies) {
  struct Case {
    std::string name;
    alerts::Alert a;
    bool held, caught;
  };
  auto test = Make("t1", "read");
  test.Test = true;
  const std::vector<Case> cases = {
      {"test", test, false, false},
      {"warn", Make("w1", "read", "warn"), false, false},
      {"tamper", Make("x1", "tamper"), false, false},
      {"write", Make("r1", "write"), true, false},
      {"delete", Make("d1", "delete"), true, false},
      {"read", Make("a1", "read"), true, true},
      {"miner", Make("m1", "miner", "critical", false), false, true},
      {"password", Make("p1", "password"), false, true},
  };
  for (const auto& c : cases) {
    Fixture f(true);
    f.OwnCopies(2);
    f.s->undoOnAlert(c.a);
    f.s->undoOnAlert(c.a);  // saved again: handled once
    f.s->undoStop();
    bool held = false;
    for (const auto& x : undo::Copies()) held = held || !x.HeldFor.empty();
    EXPECT_EQ(held, c.held) << c.name;
    EXPECT_EQ(f.sys->created, c.caught ? 1 : 0) << c.name;
    if (c.caught) {
      EXPECT_NE(f.Log().find("ransomware undo: took a copy (after catch " + c.a.ID + "): "), std::string::npos)
          << f.Log();
    }
  }

  // Two catches within the hour: one copy. Holds also while undo is off.
  Fixture f(true);
  f.s->undoOnAlert(Make("a1", "read"));
  f.s->undoStop();
  f.s->undoOnAlert(Make("a2", "read"));
  f.s->undoStop();
  EXPECT_EQ(f.sys->created, 1);
  Fixture off(false);
  off.OwnCopies(1);
  off.s->undoOnAlert(Make("r9", "write"));
  EXPECT_EQ(undo::Copies()[0].HeldFor, std::vector<std::string>{"r9"});
}

// A service that runs for months sees many catches: the task of each catch
// copy is joined once it has ended, so no thread stack stays behind.
TEST(UndoJobs, FinishedCatchTasksAreJoined) {
  Fixture f(true);
  const int base = testing::Threads();
  int mappings = 0;
  for (int i = 0; i < 120; ++i) {
    if (i == 10) mappings = testing::Mappings();  // after the C library's cache of stacks is warm
    f.s->undoOnAlert(Make(fmt::format("c{}", i), "read"));
    ASSERT_TRUE(testing::Eventually([&] { return testing::Threads() <= base; })) << i;
  }
  EXPECT_LT(testing::Mappings() - mappings, 40) << "thread stacks left behind";
  f.s->undoStop();
  EXPECT_EQ(f.sys->created, 1) << "one copy within the hour";
}

TEST(UndoJobs, TurningOffRaisesOneTamperAlert) {
  Fixture f(true);
  f.OwnCopies(2);
  auto c = *f.s->settings();
  c.Undo.On = false;
  ASSERT_TRUE(config::SaveConfig(c));
  ASSERT_TRUE(f.s->reload());
  ASSERT_TRUE(f.s->reload());  // a second check raises nothing
  auto list = alerts::List(10);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  const auto& a = (*list)[0];
  EXPECT_EQ(a.Kind, "tamper");
  EXPECT_EQ(a.Title, "Ransomware undo was turned off");
  EXPECT_EQ(a.Summary,
            "QVL takes no new copies of your disk. Its 2 copies stay until they're 1 days old, so files can still be "
            "put back meanwhile. If you didn't turn it off, something else did: turn it back on in Settings › Undo, "
            "and check this Mac.");
  EXPECT_NE(f.Log().find("ransomware undo: turned off; 2 copies left to age out"), std::string::npos);

  // The maintenance pass with undo off takes nothing and keeps the copies it may not drop yet.
  f.s->undoMaintain();
  EXPECT_EQ(f.sys->created, 0);
}

}  // namespace
}  // namespace qvl::service

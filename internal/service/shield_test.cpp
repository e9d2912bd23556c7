// The service's side of the shield with a fake clock and stand-ins for the
// switch, the system's DNS and the downloads; the listener is real (on
// 127.0.0.1, a port of the system's choosing).
#include "service/shield.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/testutil.h"
#include "service/fixture_test.h"
#include "virozurav/wire.h"

namespace qvl::service {
namespace {

using namespace std::chrono_literals;
namespace vz = virozurav;

// The lambdas in Deps hold this, so the fixture must outlive the shield and is declared first in
// the tests. mu guards the log, the limiter, the conflict and the lookup and update counts, which
// the shield's tasks reach from their own threads.
struct Fixture {
  testutil::TempDir dir;
  Override<decltype(vz::hooks::ShieldDir)> shieldDir{vz::hooks::ShieldDir, [this] { return dir.Path(); }};
  testutil::FakeClock clock{Time::Date(2026, 3, 8, 12, 0, 0)};
  std::mutex mu;
  std::vector<std::string> logged;
  int engages = 0, disengages = 0, updates = 0, lookups = 0;
  std::string conflict;
  std::vector<std::string> answers = {"192.0.2.1"};
  std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
  std::map<std::string, Time> said;

  Shield::Deps Deps() {
    Shield::Deps d;
    d.log = [this](const std::string& l) {
      std::lock_guard g(mu);
      logged.push_back(l);
    };
    d.once = [this](const std::string& key, std::chrono::nanoseconds span) {
      std::lock_guard g(mu);
      auto it = said.find(key);
      // Measured on the fake clock: a key said at 12:00 with a span of 1h is refused until that
      // clock reaches 13:00.
      if (it != said.end() && Now().Sub(it->second) < span) return false;
      said[key] = Now();
      return true;
    };
    d.settings = [this] { return std::shared_ptr<const config::Config>(cfg); };
    d.wanted = [] { return true; };
    d.supported = [] { return true; };
    d.engage = [this](const std::vector<std::string>&) -> Result<bool> {
      ++engages;
      // True for the first call only, as if the switch then stayed in place. A later "lookups now
      // go through" line therefore needs engaged_ to have been cleared.
      return engages == 1;
    };
    d.lost = [] { return std::string(); };
    d.disengage = [this]() -> Result<bool> {
      ++disengages;
      // Reports that nothing had to be switched, so the shield logs no line about lookups going
      // straight again.
      return false;
    };
    d.conflict = [this] {
      std::lock_guard g(mu);
      return conflict;
    };
    d.discover = []() -> Result<vz::Discovered> { return vz::Discovered{{*vz::ParseAddrPort("192.0.2.53:53")}, {}}; };
    d.lookup = [this](const std::string&) -> Result<std::vector<std::string>> {
      std::lock_guard g(mu);
      ++lookups;
      return answers;
    };
    d.update = [this](const vz::RunCtx&, const std::vector<std::string>&, bool, const vz::LogFn&) {
      std::lock_guard g(mu);
      ++updates;
      return vz::Updated{};
    };
    d.addr = "127.0.0.1";
    d.port = 0;
    // The watcher makes one pass at once and then waits this long in real time, which keeps it out
    // of the way of tests that don't shorten it.
    d.watchEvery = 1h;
    return d;
  }
  void SetConflict(std::string c) {
    std::lock_guard g(mu);
    conflict = std::move(c);
  }
  int Count(const std::string& line) {
    std::lock_guard g(mu);
    return static_cast<int>(std::count(logged.begin(), logged.end(), line));
  }
  // A good copy of the one list of "social", fetched an hour ago.
  void HaveLists() {
    auto l = vz::ParseList("a.example-blocked.com\nb.example-blocked.com\n", 10);
    ASSERT_TRUE(vz::SaveList("pellwin-social", l->Hashes));
    vz::SourceState st;
    st.Count = 2;
    st.Fetched = st.LastTry = clock.now.Add(-1h);
    st.TLDs = {{"com", 2}};
    ASSERT_TRUE(vz::SaveIndex({{"pellwin-social", st}}));
  }
};

std::vector<std::string> Health(Shield& s) {
  std::vector<std::string> rows;
  s.Health([&](std::string_view item, bool ok, std::string_view text) {
    rows.push_back(fmt::format("{} {} {}", item, ok, text));
  });
  return rows;
}

TEST(ShieldSide, OnWithoutAListRefusesEveryQuery) {
  Fixture f;
  Shield s(f.Deps());
  // No category is set, so Apply builds no resolver and just opens the listener. That is why
  // Health says "not running" and Handle refuses the query itself.
  f.cfg->VirOzurav.On = true;
  s.Apply(*f.cfg);
  ASSERT_FALSE(s.At().empty()) << "the listener runs while the shield is on";
  EXPECT_FALSE(s.ShieldToday().in);
  EXPECT_EQ(Health(s), std::vector<std::string>{"VirOzurav false not running (see the service log)"});
  const vz::Bytes q = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  vz::Bytes reply;
  s.Handle(std::make_shared<vz::Context>(), q, false, [&](vz::Bytes b) { reply = std::move(b); });
  ASSERT_GE(reply.size(), 4u);
  // The low four bits of the fourth byte of a DNS header are the response code.
  EXPECT_EQ(reply[3] & 0x0F, vz::detail::kRefused);
  // Off: the listener closes.
  f.cfg->VirOzurav.On = false;
  s.Apply(*f.cfg);
  EXPECT_EQ(s.At(), "");
}

TEST(ShieldSide, FailedPathChecksKeepItOutHalfAnHour) {
  Fixture f;
  f.HaveLists();
  Shield s(f.Deps());
  f.cfg->VirOzurav.On = true;
  f.cfg->VirOzurav.Categories = {"social"};
  // Waits up to 500 times 5 ms, 2.5 s, for n lookups counted from the start of the test. Close
  // also ends the watcher; the next Apply starts a new one.
  const auto waitChecks = [&](int n) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard g(f.mu);
        if (f.lookups >= n) break;
      }
      std::this_thread::sleep_for(5ms);
    }
    s.Close();  // joins the path check
  };
  s.Apply(*f.cfg);
  EXPECT_EQ(f.updates, 0) << "a good copy fetched an hour ago isn't due";
  EXPECT_EQ(f.Count("virozurav: lookups now go through VirOzurav (then to [192.0.2.53:53])"), 1);
  EXPECT_EQ(f.Count("virozurav: 2 names blocked ([social]); 0.0 MB"), 1);
  // A failing check makes three lookups, so 3, 6 and 9 mark the ends of the first, second and
  // third check. The first two leave the shield engaged but unhealthy; the third switches it out.
  waitChecks(3);
  EXPECT_EQ(f.Count("virozurav: a lookup through the system didn't reach VirOzurav ([192.0.2.1], <nil>); try 1 of 3"), 1);
  EXPECT_EQ(Health(s), std::vector<std::string>{"VirOzurav false lookups through the system don't reach it yet"});
  s.Apply(*f.cfg);
  waitChecks(6);
  s.Apply(*f.cfg);
  waitChecks(9);
  EXPECT_EQ(Health(s), std::vector<std::string>{"VirOzurav false not filtering: " + vz::NotReached});
  EXPECT_EQ(f.Count("virozurav: not filtering: " + vz::NotReached), 1);
  // The clock is read after the third check, which set retryAt_ from the same clock, so both name
  // the same time.
  const Time retry = f.clock.now.Add(30min);
  const Civil c = retry.Local().Fields();
  const std::string later =
      fmt::format("lookups through the system didn't reach it; it tries again at {:02}:{:02}", c.hour, c.minute);
  // Within the half hour Apply stops at the retry time before it calls engage, so engages stays at
  // 3, one for each earlier Apply.
  for (int i = 0; i < 3; ++i) s.Apply(*f.cfg);
  EXPECT_EQ(Health(s), std::vector<std::string>{"VirOzurav false not filtering: " + later});
  EXPECT_EQ(f.Count("virozurav: not filtering: " + later), 1) << "the same reason is logged once";
  EXPECT_EQ(f.engages, 3);

  // Half an hour later it engages again, and a passing check makes it healthy.
  f.clock.now = f.clock.now.Add(31min);
  f.answers = {"127.0.0.1"};
  s.Apply(*f.cfg);
  waitChecks(10);
  EXPECT_EQ(f.engages, 4);
  EXPECT_EQ(Health(s), std::vector<std::string>{"VirOzurav true 2 names blocked; 0 lookups blocked today"});

  // Another program takes every name: it stands back with that reason.
  const std::string vpn =
      "a VPN or another program already sends every name to its own DNS server (10.8.0.1), so VirOzurav stands back";
  // The path check has just passed, yet the conflict wins: engageLocked looks for one whatever the
  // last check said.
  f.SetConflict(vpn);
  s.Apply(*f.cfg);
  EXPECT_EQ(Health(s), std::vector<std::string>{"VirOzurav false not filtering: " + vpn});
}

TEST(ShieldSide, WatcherFollowsTheGuardOtherProgramsAndNewServers) {
  Fixture f;
  f.HaveLists();
  f.answers = {"127.0.0.1"};
  std::atomic<int> lostCalls{0};
  std::mutex m;
  std::string lost, servers = "192.0.2.53:53";
  auto d = f.Deps();
  d.watchEvery = 20ms;
  d.lost = [&] {
    ++lostCalls;
    std::lock_guard g(m);
    // Hands the reason out once and empties it, so a single loss isn't reported again at the next
    // pass.
    return std::exchange(lost, "");
  };
  d.discover = [&]() -> Result<vz::Discovered> {
    std::lock_guard g(m);
    return vz::Discovered{{*vz::ParseAddrPort(servers)}, {}};
  };
  Shield s(std::move(d));
  f.cfg->VirOzurav.On = true;
  f.cfg->VirOzurav.Categories = {"social"};
  const auto eventually = [&](const std::string& line) {
    // Waits up to 250 times 10 ms, 2.5 s, which is about 125 of the watcher's 20 ms pauses.
    // Returning the count lets a line already logged twice fail an expected 1.
    for (int i = 0; i < 250 && f.Count(line) == 0; ++i) std::this_thread::sleep_for(10ms);
    return f.Count(line);
  };
  s.Apply(*f.cfg);
  {
    std::lock_guard g(m);
    lost = "its guard ended (signal: killed)";
  }
  EXPECT_EQ(eventually("virozurav: its DNS setting went away (its guard ended (signal: killed))"), 1);
  EXPECT_EQ(eventually("virozurav: lookups now go through VirOzurav (then to [192.0.2.53:53])"), 2);

  // Found while engaged, this makes the watcher stand back and set stoodBack_; once it is emptied,
  // a later pass switches in again.
  f.SetConflict("another program takes every name");
  EXPECT_EQ(eventually("virozurav: not filtering: another program takes every name"), 1);
  f.SetConflict("");
  EXPECT_EQ(eventually("virozurav: the other program's DNS setting is gone; switching back in"), 1);

  {
    std::lock_guard g(m);
    // The watcher compares this with the resolver's current upstreams; the same server as before
    // would log nothing.
    servers = "198.51.100.7:53";
  }
  EXPECT_EQ(eventually("virozurav: this PC's DNS servers: [198.51.100.7:53]"), 1);
  EXPECT_GT(lostCalls.load(), 0);
}

// A path check every few minutes and a list download at each try, for a day:
// the tasks that ran them are joined, so no thread stack stays behind.
TEST(ShieldSide, ADayOfChecksAndDownloadsLeavesNoThreadsBehind) {
  Fixture f;
  f.HaveLists();
  {
    // Lists a day old: every apply starts a download (which saves nothing).
    auto index = vz::LoadIndex();
    auto& st = index["pellwin-social"];
    st.Fetched = st.LastTry = f.clock.now.Add(-25h);
    ASSERT_TRUE(vz::SaveIndex(index));
  }
  f.answers = {"127.0.0.1"};
  Shield s(f.Deps());
  f.cfg->VirOzurav.On = true;
  f.cfg->VirOzurav.Categories = {"social"};
  const auto counts = [&] {
    std::lock_guard g(f.mu);
    return std::pair(f.lookups, f.updates);
  };
  int base = 0;
  // One step: six minutes on, the settings applied (as the 60 s tick does),
  // and the check and download it started have ended.
  const auto step = [&](int i) {
    // Six minutes exceed the five for which a passed check counts, so this Apply must start a new
    // one.
    f.clock.now = f.clock.now.Add(6min);
    s.Apply(*f.cfg);
    // The check passes at its first try, so a step adds one lookup and one update: after step 7
    // both counts must be 7.
    ASSERT_TRUE(testing::Eventually([&] { return counts() == std::pair(i, i); }, 5s)) << "step " << i;
    if (base > 0) {
      // Once the threads have ended, pathRunning_ and fetching_ are cleared too. An Apply before
      // that could skip its check or download, and the counts would fall behind.
      ASSERT_TRUE(testing::Eventually([&] { return testing::Threads() <= base; }, 5s)) << "step " << i;
    }
  };
  step(1);
  std::this_thread::sleep_for(100ms);  // the first check's and download's threads end
  // Taken while just the lasting threads run, the watcher among them; later steps must come back
  // down to this number.
  base = testing::Threads();
  for (int i = 2; i <= 10; ++i) step(i);  // warms the C library's cache of stacks
  const int mappings = testing::Mappings();
  // Ten steps of six minutes make an hour, so 240 steps make the day.
  for (int i = 11; i <= 24 * 10; ++i) step(i);
  EXPECT_LE(testing::Threads(), base);
  // Steps 11 to 240 run 460 tasks, two a step; if each left its stack mapped, the growth would be
  // far above 40.
  EXPECT_LT(testing::Mappings() - mappings, 40) << "thread stacks left behind";
  EXPECT_EQ(f.Count("virozurav: lookups now go through VirOzurav (then to [192.0.2.53:53])"), 1);
}

TEST(ShieldSide, ForgetMarkerAndStatisticsFile) {
  Fixture f;
  f.HaveLists();
  Shield s(f.Deps());
  f.cfg->VirOzurav.On = true;
  f.cfg->VirOzurav.Categories = {"social"};
  ASSERT_TRUE(vz::MarkForget());
  s.Apply(*f.cfg);
  // Close ends the tasks but keeps the resolver, so ShieldToday below still has in set.
  s.Close();
  EXPECT_FALSE(std::filesystem::exists(vz::ForgetFile()));
  ASSERT_TRUE(std::filesystem::exists(vz::StatsFile()));
  namespace fs = std::filesystem;
  // perms::all masks out all but the nine access bits, so this asks for exactly 0600 and the next
  // line for 0700.
  EXPECT_EQ(fs::status(vz::StatsFile()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(f.dir.Path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(s.ShieldToday().in);
  f.cfg->VirOzurav.On = false;
  // Switching off drops the resolver, which turns in to false; the "off" line is logged because
  // there was one to drop.
  s.Apply(*f.cfg);
  EXPECT_FALSE(s.ShieldToday().in);
  EXPECT_EQ(f.Count("virozurav: off"), 1);
}

}  // namespace
}  // namespace qvl::service

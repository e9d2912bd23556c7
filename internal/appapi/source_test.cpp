// The view source, the shield's view and the action runner.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "activity/activity.h"
#include "appapi/views.h"
#include "base/hooks.h"
#include "base/testutil.h"
#include "config/secrets.h"
#include "paths/paths.h"

namespace qvl::appapi {
namespace {

using testutil::TempDir;
using testutil::WriteText;

TEST(Source, LoadReadsEveryFileFresh) {
  TempDir tmp;
  Override root(paths::Root, [&] { return tmp.Path(); });
  auto none = Load("v0.11.0");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "QVL is not installed (run `qvl install`)");

  auto cfg = config::Defaults();
  ASSERT_TRUE(config::SaveConfig(cfg));
  ASSERT_TRUE(config::UpdateState([](config::State& s) -> Status {
    s.ServiceVersion = "v0.10.3";
    return Ok();
  }));
  auto dev = Load("dev");
  ASSERT_TRUE(dev) << dev.error().Text();
  EXPECT_EQ(dev->Version, "v0.10.3");
  EXPECT_FALSE(dev->Updatable);
  EXPECT_TRUE(dev->Config && dev->State);
  EXPECT_FALSE(dev->Activity);
  EXPECT_FALSE(dev->ServiceRunning);
  EXPECT_TRUE(dev->Plan.empty());
  EXPECT_FALSE(dev->ClipboardSupported || dev->MinersSupported || dev->TraySupported);
  ASSERT_TRUE(dev->Shield);
  EXPECT_TRUE(dev->Shield->Index.empty());

  config::Secrets sec;
  sec.Phone.Kind = "ntfy";
  ASSERT_TRUE(config::SaveSecrets(sec));
  activity::Log log;
  log.Add(Now(), 1, 0);
  ASSERT_TRUE(activity::Save(activity::File(), log));
  auto rel = Load(" v0.11.0 ");
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->Version, " v0.11.0 ");
  EXPECT_TRUE(rel->Updatable);
  EXPECT_EQ(rel->PhoneVia, "ntfy");
  EXPECT_TRUE(rel->Secrets);
  EXPECT_TRUE(rel->Activity);
  EXPECT_TRUE(rel->Newer("v0.11.0", "v0.11.1-beta.1"));

  // A damaged settings file fails the load with the settings' own error.
  WriteText(paths::ConfigFile(), "{");
  EXPECT_FALSE(Load("dev"));
}

// ---- the shield's view ----------------------------------------------------------

struct ShieldCase {
  Source src;
  ShieldCase() {
    src.Now = Time::Date(2026, 5, 6, 12, 0, 0).Local();
    src.Config = config::Defaults();
    src.State = config::State{};
    src.Shield = ShieldData{};
    src.Shield->Supported = true;
    src.Config->VirOzurav.On = true;
    src.Config->VirOzurav.Categories = {"malware", "ads"};
  }
  void health(bool ok, std::string detail) {
    src.State->Health = {{"Other", false, "x"}, {"VirOzurav", ok, std::move(detail)}};
  }
  std::string today() const {
    const Civil c = src.Now.Local().Fields();
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", static_cast<int>(c.year), c.month, c.day);
    return buf;
  }
};

TEST(VirOzuravView, OnFilteringAndProblem) {
  const std::string kStarting = "starting up: the block lists are downloading";
  struct {
    std::string name;
    bool supported, engaged, has_line, line_ok;
    std::string detail;
    bool on, filtering;
    std::string problem;
  } cases[] = {
      {"unsupported", false, true, false, true, "", false, false, ""},
      {"held, no line", true, true, false, true, "", true, true, ""},
      {"held, line ok", true, true, true, true, "", true, true, ""},
      {"not held, no line", true, false, false, true, "", true, false, kStarting},
      {"line says why", true, true, true, false, "not filtering: the port is taken", true, false, "the port is taken"},
      {"line says nothing", true, true, true, false, "not filtering: ", true, false, kStarting},
      {"line without prefix", true, false, true, true, "odd", true, false, "odd"},
  };
  for (const auto& c : cases) {
    ShieldCase s;
    s.src.Shield->Supported = c.supported;
    if (!c.supported) s.src.Shield->Why = "VirOzurav needs macOS's scutil, which isn't on this Mac";
    s.src.Shield->Engaged = c.engaged;
    if (c.has_line) s.health(c.line_ok, c.detail);
    auto v = s.src.VirOzurav();
    EXPECT_EQ(v.on, c.on) << c.name;
    EXPECT_EQ(v.filtering, c.filtering) << c.name;
    EXPECT_EQ(v.problem, c.problem) << c.name;
    EXPECT_EQ(v.why.empty(), c.supported) << c.name;
  }
}

TEST(VirOzuravView, ListsCountsAndRecent) {
  ShieldCase s;
  s.src.Shield->Engaged = true;
  auto& idx = s.src.Shield->Index;
  const Time older = Time::Date(2026, 5, 1, 0, 0, 0), newer = Time::Date(2026, 5, 3, 0, 0, 0);
  idx["pellwin-tif"] = {.Count = 100, .Fetched = newer};
  idx["pellwin-fake"] = {.Count = 20, .Fetched = older, .LastError = "mirror down"};
  idx["pellwin-multi"] = {.Count = 7};  // never fetched: no time
  idx["pellwin-nsfw"] = {.Count = 1000, .Fetched = newer};  // adult is off: not in the total
  auto& st = s.src.Shield->Stats;
  st.Day = s.today();
  st.Blocked = {{"malware", 5}, {"ads", 9}, {"social", 5}};
  st.BlockedTotal = 19;
  st.Answered = 40;
  st.UpstreamAvgMs = 12.5;
  st.Recent = {{older, "Old.Example.com", "example.com", "ads", 1}, {newer, "Bad Name", "", "malware", 3}};
  s.src.Config->VirOzurav.PausedUntil = s.src.Now.Add(-std::chrono::minutes(1));

  auto v = s.src.VirOzurav();
  EXPECT_EQ(v.names, 127);
  ASSERT_EQ(v.lists.size(), 8u);
  EXPECT_EQ(v.lists[0].updated, older);
  EXPECT_EQ(v.lists[0].problem, "mirror down");
  EXPECT_TRUE(v.lists[1].updated.IsZero());
  EXPECT_TRUE(v.pausedUntil.IsZero());
  auto j = nlohmann::json::parse(v.JSON());
  EXPECT_EQ(j["allow"], nlohmann::json::array());
  EXPECT_EQ(j["today"].dump(), R"({"answered":40,"avgMs":12.5,"blocked":19})");
  EXPECT_EQ(j["recent"][0]["name"], "bad?name");
  EXPECT_FALSE(j["recent"][0].contains("listed"));
  EXPECT_EQ(j["recent"][1]["name"], "old.example.com");
  EXPECT_FALSE(j.contains("pausedUntil"));
  EXPECT_EQ(j["lists"][0]["updated"], older.RFC3339());
  EXPECT_FALSE(j["lists"][1].contains("updated"));
  EXPECT_EQ(j["source"], "Pellwin's DNS blocklists (https://github.com/pellwin/dns-blocklists, GPL-3.0)");
  EXPECT_EQ(j["maxAllow"], 500);

  auto sum = nlohmann::json::parse(s.src.virOzuravSummary().JSON());
  EXPECT_EQ(sum.dump(),
            R"({"blockedToday":19,"byCategory":[{"count":9,"id":"ads","label":"Ads & trackers"},)"
            R"({"count":5,"id":"malware","label":"Malware, phishing & scams"},)"
            R"({"count":5,"id":"social","label":"Social media"}],"filtering":true,"lists":2,"on":true,"paused":false,)"
            R"("supported":true})");

  // Statistics of another day: today's counts are zero, the recent blocks stay.
  s.src.Shield->Stats.Day = "2026-05-05";
  auto y = s.src.VirOzurav();
  EXPECT_EQ(y.today.blocked, 0);
  EXPECT_EQ(y.lists[1].blockedToday, 0);
  EXPECT_EQ(y.recent.size(), 2u);

  auto facts = y.WhatsNewFacts();
  EXPECT_TRUE(facts.Supported && facts.On);
  ASSERT_EQ(facts.Lists.size(), 8u);
  EXPECT_EQ(facts.Lists[1].label, "Ads & trackers");
  EXPECT_TRUE(facts.Lists[1].on);
  EXPECT_FALSE(facts.Lists[2].on);

  // Absent settings and facts: the defaults, a shield that is off.
  Source bare;
  bare.Now = s.src.Now;
  auto b = bare.VirOzurav();
  EXPECT_FALSE(b.supported || b.on || b.filtering);
  EXPECT_EQ(b.lists.size(), 8u);
}

}  // namespace
}  // namespace qvl::appapi

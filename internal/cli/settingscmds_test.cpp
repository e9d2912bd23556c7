// The settings commands run in this process against a data folder under a
// temporary folder: the protection level and custom responses, the on/off
// switches, and the phone channel with a real loopback ntfy server standing
// for the phone. The service is never signalled: the reload hook counts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/hooks.h"
#include "base/jsonf.h"
#include "base/testutil.h"
#include "base/text.h"
#include "cli/cmdtest.h"
#include "cli/internal.h"
#include "config/config.h"
#include "config/secrets.h"
#include "paths/paths.h"

namespace qvl::cli {
namespace {

using cmdtest::Has;

cmdtest::Ran Qvl(std::vector<std::string> args, const std::string& input = "") {
  auto r = cmdtest::Qvl(std::move(args), input);
  detail::resetJSONMode();
  return r;
}

class SettingsCmd : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(config::SaveConfig(config::Defaults())); }
  config::Config Cfg() { return config::LoadConfig().value(); }
  config::Secrets Sec() { return config::LoadSecrets().value(); }
  std::string CfgText() { return testutil::ReadText(paths::ConfigFile()); }

  testutil::TempDir tmp;
  Override<decltype(paths::Root)> data{paths::Root, [this] { return tmp.Path(); }};
  int reloads = 0;
  bool serviceUp = true;
  Override<decltype(detail::hooks::Reload)> reload{detail::hooks::Reload, [this]() -> Status {
                                                      ++reloads;
                                                      if (!serviceUp) return Fail("the service isn't running");
                                                      return Ok();
                                                    }};
};

// ---- Protection level ---------------------------------------------------------------

TEST_F(SettingsCmd, PresetNamedAndCustom) {
  using R = config::Responses;
  struct Case {
    std::vector<std::string> args;
    std::string preset, line;
    R responses;
  } cases[] = {
      {{"Strict"}, "strict", "✓ Protection level: Strict (critical: frozen, Mac cut off the network)",
       {{"warn", {"freeze"}}, {"critical", {"freeze", "block-program", "isolate"}}}},
      {{"balanced"}, "balanced", "✓ Protection level: Balanced (recommended) (critical: frozen and cut off the internet)",
       {{"critical", {"freeze", "block-program"}}}},
      {{"alert"}, "alert", "✓ Protection level: Alert only (alerts only, never acts)", {}},
      {{"custom", "--warn=", "--critical="}, "custom", "✓ Protection level: Custom (alerts only, never acts)", {}},
      {{"custom", "--warn", "freeze"}, "custom", "✓ Protection level: Custom (alerts only, never acts)",
       {{"warn", {"freeze"}}}},
      {{"custom", "--critical", "Kill, ,freeze"}, "custom", "✓ Protection level: Custom (critical: killed)",
       {{"critical", {"kill", "freeze"}}}},
      {{"CUSTOM", "--critical", "block-program"}, "custom", "✓ Protection level: Custom (critical: blocked)",
       {{"critical", {"block-program"}}}},
      {{"custom", "--critical", "disable-adapters", "--warn", "isolate,kill"}, "custom",
       "✓ Protection level: Custom (critical: blocked)",
       {{"warn", {"isolate", "kill"}}, {"critical", {"disable-adapters"}}}},
      {{"custom", "--critical", "freeze"}, "custom", "✓ Protection level: Custom (critical: frozen)",
       {{"critical", {"freeze"}}}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"preset"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const int before = reloads;
    auto r = Qvl(args);
    EXPECT_EQ(r.code, 0) << c.args[0] << r.err;
    EXPECT_EQ(r.out, c.line + "\n");
    EXPECT_EQ(Cfg().Preset, c.preset);
    EXPECT_EQ(Cfg().Responses, c.responses) << r.out;
    EXPECT_EQ(reloads, before + 1);
  }
}

TEST_F(SettingsCmd, PresetRefusalsChangeNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"custom"}, "say what happens: `qvl preset custom --warn <actions> --critical <actions>`"},
      {{"balanced", "--warn", "kill"}, "--warn and --critical go with `qvl preset custom`"},
      {{"strict", "--critical="}, "--warn and --critical go with `qvl preset custom`"},
      {{"custom", "--warn", "freeze,nap"},
       "--warn: no action \"nap\" (use freeze, block-program, kill, isolate, disable-adapters)"},
      {{"custom", "--warn", "kill", "--critical", "freeze, Freeze"}, "--critical: freeze is there twice"},
      {{"custom", "--critical", "put-back"},
       "--critical: no action \"put-back\" (use freeze, block-program, kill, isolate, disable-adapters)"},
      {{"gentle"}, "use `qvl preset alert`, `balanced`, `strict` or `custom`"},
  };
  const std::string saved = CfgText();
  for (const auto& c : cases) {
    std::vector<std::string> args = {"preset"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Qvl(args);
    EXPECT_EQ(r.code, 1) << c.args[0];
    EXPECT_EQ(r.err, "\n✗ " + c.err + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(CfgText(), saved);
  }
  EXPECT_EQ(reloads, 0);
  EXPECT_EQ(Qvl({"preset", "alert", "strict"}).code, 1);
}

TEST_F(SettingsCmd, PresetShownAndSavedWhileTheServiceIsDown) {
  auto r = Qvl({"preset"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "The protection level is Balanced (recommended).\n"
            "  alert     Notify you, never touch processes or the network.\n"
            "  balanced  Critical readers get frozen and cut off from the internet. Your internet stays on.\n"
            "  strict    Critical readers get frozen and the whole Mac is isolated. Suspicious ones get frozen.\n"
            "Change: qvl preset alert|balanced|strict\n");
  EXPECT_EQ(reloads, 0);

  serviceUp = false;
  r = Qvl({"preset", "custom", "--critical", "kill"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "✓ Protection level: Custom (critical: killed)\n");
  EXPECT_EQ(r.err, "\n✗ the service isn't running\n");
  EXPECT_EQ(Cfg().Preset, "custom");
  EXPECT_TRUE(Has(Qvl({"preset"}).out, "The protection level is Custom.\n"));
}

TEST_F(SettingsCmd, PresetNeedsTheSettings) {
  std::filesystem::remove(paths::ConfigFile());
  auto r = Qvl({"preset", "strict"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "\n✗ QVL is not installed (run `qvl install`)\n");
  EXPECT_FALSE(std::filesystem::exists(paths::ConfigFile()));
}

// ---- On/off switches ----------------------------------------------------------------

TEST_F(SettingsCmd, SwitchesSaveAndSignal) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::function<bool(const config::Config&)> stored;
  } cases[] = {
      {{"instant", "off"}, "✓ Instant freeze off", [](const auto& c) { return !c.InstantFreeze; }},
      {{"instant", "ON"}, "✓ Instant freeze ON", [](const auto& c) { return c.InstantFreeze; }},
      {{"recorder", "Off"}, "✓ Flight recorder Off", [](const auto& c) { return c.NoRecorder; }},
      {{"recorder", "on"}, "✓ Flight recorder on", [](const auto& c) { return !c.NoRecorder; }},
      {{"agents", "OFF"}, "✓ Trust in AI coding agents off", [](const auto& c) { return c.NoAgentTrust; }},
      {{"agents", "on"}, "✓ Trust in AI coding agents on", [](const auto& c) { return !c.NoAgentTrust; }},
      {{"recent", "OFF"}, "✓ Keeping baits out of Recent files: off", [](const auto& c) { return !c.CleanRecent; }},
      {{"recent", "on"}, "✓ Keeping baits out of Recent files: on", [](const auto& c) { return c.CleanRecent; }},
  };
  for (const auto& c : cases) {
    const int before = reloads;
    auto r = Qvl(c.args);
    EXPECT_EQ(r.code, 0) << c.args[0] << r.err;
    EXPECT_EQ(r.out, c.out + "\n");
    EXPECT_TRUE(c.stored(Cfg())) << c.out;
    EXPECT_EQ(reloads, before + 1) << c.out;
  }
}

TEST_F(SettingsCmd, SwitchesShown) {
  struct Case {
    std::vector<std::string> set;
    std::string shown;
  } cases[] = {
      {{"instant", "on"}, "Instant freeze is on.  Change: qvl instant on|off"},
      {{"recorder", "off"}, "The flight recorder is off.  Change: qvl recorder on|off"},
      {{"recorder", "on"}, "The flight recorder is on.  Change: qvl recorder on|off"},
      {{"agents", "on"}, "AI coding agents are trusted.  Change: qvl agents on|off"},
      {{"agents", "off"}, "AI coding agents are judged like any other program.  Change: qvl agents on|off"},
      {{"recent", "off"}, "Keeping baits out of Recent files is off.  Change: qvl recent on|off"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Qvl(c.set).code, 0);
    const int before = reloads;
    auto r = Qvl({c.set[0]});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, c.shown + "\n");
    EXPECT_EQ(reloads, before);
  }
}

TEST_F(SettingsCmd, SwitchRefusalsAndSameStateAndServiceDown) {
  const std::string saved = CfgText();
  auto r = Qvl({"recent", "maybe"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "\n✗ use `qvl recent on` or `qvl recent off`\n");
  r = Qvl({"instant", "on", "off"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(CfgText(), saved);
  EXPECT_EQ(reloads, 0);

  // The state it already has: written again (the hand-written file comes
  // back in the stored form) and the service still told.
  testutil::WriteText(paths::ConfigFile(), R"({"version":7,"preset":"balanced","instantFreeze":true})");
  r = Qvl({"instant", "on"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(CfgText(), config::MarshalConfig(Cfg()));
  EXPECT_NE(CfgText(), R"({"version":7,"preset":"balanced","instantFreeze":true})");
  EXPECT_EQ(reloads, 1);

  serviceUp = false;
  r = Qvl({"recorder", "off"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "✓ Flight recorder off\n");
  EXPECT_EQ(r.err, "\n✗ the service isn't running\n");
  EXPECT_TRUE(Cfg().NoRecorder);
}

}  // namespace
}  // namespace qvl::cli

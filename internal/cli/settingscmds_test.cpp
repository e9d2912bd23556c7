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

}  // namespace
}  // namespace qvl::cli

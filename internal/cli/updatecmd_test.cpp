// The update commands run in this process as root, against a data root of
// the test's, a stand-in update site on a loopback port and a service whose
// stop and start the test plays.
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/hooks.h"
#include "base/jsonf.h"
#include "base/testutil.h"
#include "cli/cli.h"
#include "cli/cmdtest.h"
#include "cli/internal.h"
#include "config/config.h"
#include "config/public.h"
#include "paths/paths.h"
#include "update/testing.h"

namespace qvl::cli {
namespace {

namespace fs = std::filesystem;

using cmdtest::Qvl;
using ::testing::HasSubstr;

// Runs the update commands against a fake site and a folder that plays the installed program, then
// checks output, files and saved state. The hooks send each path under one temporary root and put
// recorders in place of stopping, starting and reloading the service. `root` is declared first
// because the other members use it, so it is built before them and destroyed after them. The last
// test needs none of this and calls channelFrom directly with ready-made results.
class UpdateCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    config::Config c = config::Defaults();
    // Turned on so that the note at the end of a run has a known text, and so that switching it
    // off later is a real change.
    c.AutoUpdate = true;
    ASSERT_TRUE(config::SaveConfig(c));
    // Stands for the installed program. An update replaces its text with the published one, which
    // makes the swap easy to check.
    testutil::WriteText(root / "installed/qvl", "OLD");
  }
  config::Config Saved() { return config::LoadConfig().value(); }
  // The result line of a --json run.
  jsonf::Json Result(const std::string& out) {
    const auto lines = Split(std::string(TrimSpace(out)), "\n");
    auto j = jsonf::Parse(lines.back());
    return j ? *j : jsonf::Json();
  }

  testutil::TempDir root;
  Override<decltype(paths::Root)> r{paths::Root, [this] { return root.Path(); }};
  update::testing::FakeSite site{root.Path()};
  Override<std::string> version{Version, std::string("v1.0.0")};
  Override<std::function<std::string()>> updates{update::hooks::UpdatesDir, [this] { return root / "Updates"; }};
  Override<std::function<std::string()>> cli{update::hooks::InstalledCLI, [this] { return root / "installed/qvl"; }};
  // The service and the command-line program are one and the same file in this setup.
  Override<std::function<std::string()>> svc{update::hooks::InstalledService,
                                             [this] { return root / "installed/qvl"; }};
  // No test creates this file. Together with AppWanted answering true, that makes the app wanted
  // but missing, the case in which an update leaves AppNews "owed".
  Override<std::function<std::string()>> app{update::hooks::InstalledApp, [this] { return root / "QVL.app/qvl-app"; }};
  Override<std::function<bool()>> wanted{update::hooks::AppWanted, [] { return true; }};
  std::vector<std::string> service;
  // The comma operator records the call first and then yields the Status to return.
  Override<std::function<Status()>> stop{update::hooks::Stop, [this] { return service.push_back("stop"), Status(Ok()); }};
  // Notes what the installed file holds at the moment of the start. "start NEW" therefore proves
  // that the file was swapped before the service came back, and "start OLD" would show the wrong
  // order.
  Override<std::function<Status()>> start{update::hooks::Start, [this]() -> Status {
                                            service.push_back("start " + testutil::ReadText(root / "installed/qvl"));
                                            return Ok();
                                          }};
  int reloads = 0;
  Override<decltype(detail::hooks::Reload)> reload{detail::hooks::Reload, [this]() -> Status {
                                                      ++reloads;
                                                      return Ok();
                                                    }};
};

// First a check that must change nothing, then an install. --json alone is enough to skip the
// question, with no --yes.
TEST_F(UpdateCmd, ChecksAndInstallsWithoutAQuestionInJSONMode) {
  site.Publish("stable", "v1.1.0", {{"qvl_v1.1.0_darwin_amd64", "NEW"}});
  auto check = Qvl({"update", "--check"});
  EXPECT_EQ(check.code, 0) << check.err;
  EXPECT_THAT(check.out, HasSubstr("v1.1.0 is available (you have v1.0.0)"));
  EXPECT_THAT(check.out, HasSubstr("Install it with qvl update"));
  // Neither stop nor start was called, so a check leaves the service running.
  EXPECT_TRUE(service.empty());

  auto ran = Qvl({"update", "--json"});
  ASSERT_EQ(ran.code, 0) << ran.out << ran.err;
  const auto lines = Split(std::string(TrimSpace(ran.out)), "\n");
  // Two step lines and the result. Ordinary printed text, such as the "Checking" line, gets no
  // line of its own.
  ASSERT_EQ(lines.size(), 3u) << ran.out;
  EXPECT_THAT(lines[0], HasSubstr(R"("text":"Downloading v1.1.0")"));
  EXPECT_THAT(lines[1], HasSubstr(R"("text":"Installing and restarting the service")"));
  const auto res = Result(ran.out);
  EXPECT_EQ(res["details"]["latest"], "v1.1.0");
  EXPECT_EQ(res["details"]["available"], true);
  EXPECT_EQ(res["details"]["channel"], "stable");
  EXPECT_EQ(testutil::ReadText(root / "installed/qvl"), "NEW");
  // Compares the whole list, so a second stop or start would fail as well.
  EXPECT_EQ(service, (std::vector<std::string>{"stop", "start NEW"}));
  auto st = config::LoadState().value();
  ASSERT_TRUE(st.Update);
  EXPECT_EQ(st.Update->LastResult, "updated from v1.0.0 to v1.1.0");
  EXPECT_EQ(st.Update->UpdatedTo, "v1.1.0");
  EXPECT_EQ(st.AppNews, "owed") << "the app is wanted and not installed yet";
  EXPECT_THAT(testutil::ReadText(paths::LogFile()), HasSubstr("update: v1.0.0 -> v1.1.0 (qvl update)"));
}

// Three running versions against the same v1.3.9 release: one that isn't a release, a beta ahead
// of it and the very same version. None of them may touch the service.
TEST_F(UpdateCmd, WhatANonUpdatingVersionIsTold) {
  site.Publish("stable", "v1.3.9", {{"qvl_v1.3.9_darwin_amd64", "P"}});
  {
    // The braces end this override before the next one begins, so the versions don't stack up.
    Override dev(Version, std::string("dev"));
    auto ran = Qvl({"update", "--json"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    const auto res = Result(ran.out);
    EXPECT_THAT(res["message"].get<std::string>(),
                HasSubstr("This is a dev build, which doesn't update itself. The latest release is v1.3.9."));
    // v1.3.9 is on offer, yet a dev build has nothing available to it, because it can't be
    // compared.
    EXPECT_EQ(res["details"]["available"], false);
  }
  {
    // v1.4.0-beta.2 comes after v1.3.9, so nothing is newer. The version named as next is the
    // beta's own without the part from its first "-", v1.4.0.
    Override beta(Version, std::string("v1.4.0-beta.2"));
    auto ran = Qvl({"update"});
    EXPECT_THAT(ran.out, HasSubstr("You have the beta v1.4.0-beta.2. You'll move to the next release once it's out "
                                   "(v1.4.0 or newer)."));
    EXPECT_THAT(ran.out, HasSubstr("Automatic updates are on."));
  }
  Override same(Version, std::string("v1.3.9"));
  EXPECT_THAT(Qvl({"update"}).out, HasSubstr("You're on the latest version (v1.3.9)."));
  EXPECT_TRUE(service.empty());
}

// Plays the install the service starts, first with a file that is refused and then with one that
// is taken. The second run also shows that a good result replaces the failure text.
TEST_F(UpdateCmd, ApplyRecordsAFailure) {
  // Takes away the one-second wait at the start of the install.
  Override nap(qvl::hooks::Sleep, [](std::chrono::nanoseconds) {});
  // Lies outside the Updates folder the hook names, and doesn't have a download's name either.
  testutil::WriteText(root / "elsewhere/qvl.exe", "X");
  auto ran = Qvl({"update", "apply", "--file", root / "elsewhere/qvl.exe", "--from", "v0.9.0"});
  EXPECT_EQ(ran.code, 1);
  auto st = config::LoadState().value();
  ASSERT_TRUE(st.Update);
  // The target named is v1.0.0, the running Version, and not the v0.9.0 given with --from.
  EXPECT_THAT(st.Update->LastResult, ::testing::StartsWith("update to v1.0.0 failed: refusing to install "));
  // The refusal comes before the service is stopped, so a bad file costs no pause in protection.
  EXPECT_TRUE(service.empty());

  testutil::WriteText(root / "Updates/qvl-v1.0.0.exe", "NEW");
  // Any text already in AppNews blocks a new "owed". The app is still missing here, so without
  // this mark the run would set one.
  ASSERT_TRUE(config::UpdateState([](config::State& s) {
    s.AppNews = "sent";
    return Ok();
  }));
  ran = Qvl({"update", "apply", "--file", root / "Updates/qvl-v1.0.0.exe", "--from", "v0.9.0"});
  EXPECT_EQ(ran.code, 0) << ran.err;
  st = config::LoadState().value();
  EXPECT_EQ(st.Update->LastResult, "updated from v0.9.0 to v1.0.0");
  EXPECT_EQ(st.AppNews, "sent") << "a mark already there stays";
  EXPECT_THAT(testutil::ReadText(paths::LogFile()), HasSubstr("update: v0.9.0 -> v1.0.0 (automatic)"));
}

// Follows the saved channel and the number of reloads through a change, a repeat, a refusal and
// the way back. The automatic-updates switch then goes through the same kinds of input.
TEST_F(UpdateCmd, ChannelAndAutoSwitch) {
  auto ran = Qvl({"update", "channel", "BETA"});
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_THAT(ran.out, HasSubstr("This PC gets betas now"));
  EXPECT_EQ(Saved().UpdateChannel, "beta");
  EXPECT_EQ(reloads, 1);
  // The message comes again, but the channel is the same, so the counter stays at 1.
  ran = Qvl({"update", "channel", "beta"});
  EXPECT_THAT(ran.out, HasSubstr("This PC gets betas now"));
  EXPECT_EQ(reloads, 1) << "nothing changed, nothing sent";
  EXPECT_THAT(Qvl({"update", "channel"}).out, HasSubstr("Update channel: beta (new versions a few days early)."));
  ran = Qvl({"update", "channel", "nightly"});
  EXPECT_EQ(ran.code, 1);
  EXPECT_THAT(ran.err, HasSubstr("use `qvl update channel stable` or `qvl update channel beta`"));
  {
    // A beta is made the running version, because the way back to stable has a longer message for
    // someone who still has one.
    Override beta(Version, std::string("v1.4.0-beta.2"));
    EXPECT_THAT(Qvl({"update", "channel", "stable"}).out,
                HasSubstr("Back to releases only. You have the beta v1.4.0-beta.2, and keep it until a release at "
                          "least as new is out."));
    // Stable is stored as the empty string, not as the word.
    EXPECT_EQ(Saved().UpdateChannel, "");
  }

  ran = Qvl({"update", "auto", "OFF"});
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_THAT(ran.out, HasSubstr("Automatic updates off"));
  EXPECT_FALSE(Saved().AutoUpdate);
  EXPECT_THAT(Qvl({"update", "auto"}).out, HasSubstr("Automatic updates are off."));
  ran = Qvl({"update", "auto", "maybe"});
  EXPECT_EQ(ran.code, 1);
  EXPECT_THAT(ran.err, HasSubstr("use `qvl update auto on` or `qvl update auto off`"));
  // Two words after `auto` are one too many and are refused.
  EXPECT_EQ(Qvl({"update", "auto", "on", "off"}).code, 1);
}

// Goes through the four outcomes of channelFrom: readable settings, nothing installed, the public
// status as a fallback, and the refusal.
TEST(ChannelFrom, SettingsThenPublicStatus) {
  // Wraps a ready result in a function, the form channelFrom expects its sources in.
  auto settings = [](Result<config::Config> r) { return [r] { return r; }; };
  auto status = [](std::string channel) {
    return [channel]() -> Result<config::Public> {
      config::Public p;
      p.UpdateChannel = channel;
      return p;
    };
  };
  config::Config beta;
  // Spaces and a capital on purpose: the answer must still be "beta".
  beta.UpdateChannel = " Beta ";
  EXPECT_EQ(*detail::channelFrom(settings(beta), status("")), "beta");
  // The public status says beta and must be passed over, as "not installed" settles the matter by
  // itself.
  EXPECT_EQ(*detail::channelFrom(settings(Fail(config::ErrNotInstalled)), status("beta")), "stable");
  // Settings that exist but may not be read. Unlike "not installed", this error sends channelFrom
  // on to the public status.
  const auto denied = Fail(Error::Path("open", "config.json", EACCES));
  EXPECT_EQ(*detail::channelFrom(settings(denied), status("beta")), "beta");
  EXPECT_EQ(detail::channelFrom(settings(denied), status("")).error().Text(),
            "can't tell which update channel this computer is on (stable or beta) without administrator rights: run "
            "it as administrator");
}

}  // namespace
}  // namespace qvl::cli

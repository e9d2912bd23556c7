/*
 * Runs single update checks against a fake release site in a temporary root, with the running
 * version, the download folder and the installer start replaced, so no real program is installed.
 * Each check is judged by what it leaves behind: the captured installer calls, the update status
 * in the saved state, the log and the files on disk. The waits between checks are tested with
 * fixed random bytes, and the detached start is tested by really spawning a shell.
 */
#include "service/updateloop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/testutil.h"
#include "service/fixture_test.h"
#include "service/server.h"
#include "service/service.h"
#include "update/testing.h"

namespace qvl::service {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Started {
  std::string program;
  std::vector<std::string> args;
};

// Member order matters: site is built from root, the lambdas use root and started, and s comes
// last so that it is destroyed before everything it runs on.
struct UpdateLoop : ::testing::Test {
  testing::Root root;
  update::testing::FakeSite site{root.dir.Path()};
  Override<std::string> version{Version, std::string("v1.0.0")};
  Override<std::function<std::string()>> updates{update::hooks::UpdatesDir, [this] { return root.dir / "Updates"; }};
  Override<std::function<bool()>> wanted{update::hooks::AppWanted, [] { return false; }};
  std::vector<Started> started;
  // Reports success, so the "installing" result written just before the hand-over stays the last
  // one recorded.
  Override<decltype(updates::hooks::StartInstaller)> installer{
      updates::hooks::StartInstaller, [this](const std::string& p, const std::vector<std::string>& a) -> Status {
        started.push_back({p, a});
        return Ok();
      }};
  std::unique_ptr<server> s;

  UpdateLoop() {
    config::Config c = config::Defaults();
    c.AutoUpdate = true;
    EXPECT_TRUE(config::SaveConfig(c));
    s = std::make_unique<server>(false);
    // checkForUpdate reads AutoUpdate from the loaded config, not from disk; with none loaded it
    // returns at once.
    EXPECT_TRUE(s->reload());
  }
  // Empty also when no check has got as far as recording a result, which the tests use as proof of
  // an early return.
  std::optional<config::UpdateStatus> Recorded() {
    auto st = config::LoadState();
    return st ? st->Update : std::nullopt;
  }
};

TEST_F(UpdateLoop, HandsANewerReleaseToItsOwnInstaller) {
  site.Publish("stable", "v1.1.0", {{"qvl_v1.1.0_darwin_amd64", "NEW PROGRAM"}});
  testutil::WriteText(root.dir / "Updates/qvl-v0.9.0.exe", "stale");
  s->checkForUpdate({});
  const std::string exe = root.dir / "Updates/qvl-v1.1.0.exe";
  EXPECT_EQ(testutil::ReadText(exe), "NEW PROGRAM");
  EXPECT_FALSE(std::filesystem::exists(root.dir / "Updates/qvl-v0.9.0.exe")) << "older downloads are tidied";
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].program, exe);
  EXPECT_EQ(started[0].args, (std::vector<std::string>{"update", "apply", "--file", exe, "--from", "v1.0.0"}));
  auto rec = Recorded();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Latest, "v1.1.0");
  EXPECT_EQ(rec->LastResult, "installing v1.1.0");
  EXPECT_FALSE(rec->LastCheck.IsZero());
  const std::string log = root.Log();
  EXPECT_THAT(log, HasSubstr("update: v1.1.0 is available on stable (running v1.0.0); downloading"));
  EXPECT_THAT(log, HasSubstr("update: v1.1.0 verified (signature + checksum); handing over to it"));

  // Nothing newer; then a site that fails: the reason is recorded and the
  // newest tag seen is kept.
  Override same(Version, std::string("v1.1.0"));
  s->checkForUpdate({});
  EXPECT_EQ(Recorded()->LastResult, "up to date");
  site.site.Put("/stable/latest.json", {500, ""});
  // A failed lookup records an empty tag, which leaves Latest untouched.
  s->checkForUpdate({});
  EXPECT_EQ(Recorded()->LastResult, "check failed: check for updates: /stable/latest.json: HTTP 500");
  EXPECT_EQ(Recorded()->Latest, "v1.1.0");
  EXPECT_THAT(root.Log(), HasSubstr("update check (stable): check for updates: /stable/latest.json: HTTP 500"));
  EXPECT_EQ(started.size(), 1u);
}

TEST_F(UpdateLoop, NeverChecksOffDevOrDuringAnIncident) {
  site.Publish("stable", "v1.1.0", {{"qvl_v1.1.0_darwin_amd64", "NEW PROGRAM"}});
  {
    Override dev(Version, std::string("dev"));
    s->checkForUpdate({});
  }
  EXPECT_FALSE(Recorded());
  ASSERT_TRUE(config::UpdateState([](config::State& st) {
    // One blank entry is enough: the check only asks whether the list is empty.
    st.Frozen.push_back({});
    return Ok();
  }));
  s->checkForUpdate({});
  EXPECT_FALSE(Recorded());
  EXPECT_THAT(root.Log(), HasSubstr("update check skipped: an incident is in progress"));
  EXPECT_TRUE(site.site.Asked().empty());

  config::Config off = config::Defaults();
  off.AutoUpdate = false;
  ASSERT_TRUE(config::SaveConfig(off));
  ASSERT_TRUE(s->reload());
  ASSERT_TRUE(config::UpdateState([](config::State& st) {
    // Cleared so that the switched-off setting alone accounts for the check not running.
    st.Frozen.clear();
    return Ok();
  }));
  s->checkForUpdate({});
  EXPECT_FALSE(Recorded());
  EXPECT_TRUE(started.empty());
}

TEST_F(UpdateLoop, ScheduleAndDownloadFailures) {
  {
    // Zero bytes give a jitter of 0, so both waits are exactly their fixed part.
    Override low(qvl::hooks::RandomBytes, [](std::span<uint8_t> out) { std::fill(out.begin(), out.end(), 0); });
    EXPECT_EQ(updates::FirstWait(), std::chrono::minutes(5));
    EXPECT_EQ(updates::NextWait(), std::chrono::hours(24));
    // The jitter is a remainder, so the largest random number doesn't give the longest wait:
    // 2^64-1 ns modulo 15 min is about 274 s, a first wait of roughly 9.5 min.
    Override high(qvl::hooks::RandomBytes, [](std::span<uint8_t> out) { std::fill(out.begin(), out.end(), 0xFF); });
    EXPECT_LT(updates::FirstWait(), std::chrono::minutes(20));
    EXPECT_LT(updates::NextWait(), std::chrono::hours(26));
  }

  // A release whose program fails its checksum is recorded as not installed
  // and nothing is started.
  site.Publish("stable", "v1.2.0", {{"qvl_v1.2.0_darwin_amd64", "GOOD"}});
  // Swaps the program's bytes after publishing, so they no longer match the checksum published for
  // "GOOD".
  site.site.Put("/releases/v1.2.0/qvl_v1.2.0_darwin_amd64", {200, "EVIL"});
  s->checkForUpdate({});
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(Recorded()->LastResult, "not installed: qvl_v1.2.0_darwin_amd64: checksum mismatch, not installing");
  EXPECT_FALSE(std::filesystem::exists(root.dir / "Updates/qvl-v1.2.0.exe"));
}

TEST(StartDetached, RunsInASessionOfItsOwn) {
  testutil::TempDir dir;
  const std::string out = dir / "sid";
  // StartDetached doesn't wait for the shell, so the test polls for the file; writing to .tmp and
  // renaming means it is complete once it appears.
  ASSERT_TRUE(updates::StartDetached("/bin/sh", {"-c", "ps -o sid= -p $$ > " + out + ".tmp; mv " + out + ".tmp " + out}));
  ASSERT_TRUE(testing::Eventually([&] { return std::filesystem::exists(out); }));
  EXPECT_NE(std::stoi(testutil::ReadText(out)), getsid(0));
  // A program that doesn't exist makes posix_spawn fail, and that comes back as the error.
  EXPECT_FALSE(updates::StartDetached(dir / "none", {}));
}

}  // namespace
}  // namespace qvl::service

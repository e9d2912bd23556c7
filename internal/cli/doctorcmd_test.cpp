// `qvl doctor` run in this process on a temporary data root, as root, with
// the service and every outside program played by the test: the lines and
// their fixes, the repairs' ticks and the JSON details.
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/hooks.h"
#include "base/jsonf.h"
#include "cli/cmdtest.h"
#include "config/config.h"
#include "doctor/doctor.h"
#include "paths/paths.h"
#include "svcctl/svcctl.h"

namespace qvl::cli {
namespace {

using cmdtest::Has;
using cmdtest::Qvl;

// Runs the doctor command whole, from its arguments to its exit code, and checks the printed
// lines, the JSON details and the code. The fixture's Override members supply the answers doctor
// would otherwise get from the machine, and a test saves the settings it needs, or none, under the
// temporary root. Where a test needs another answer, it lays a further Override over the fixture's
// for the rest of its body. The doctor command demands admin rights first, so SetUp skips the
// tests for any other user.
class DoctorCmd : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  // The lambda asks dir for its path at each call, so dir has to stay declared above: it is then
  // built before this override and destroyed after it.
  Override<decltype(paths::Root)> root{paths::Root, [this] { return dir.Path(); }};
  // No outside program runs, so no real service is ever signalled.
  Override<decltype(qvl::hooks::Run)> run{qvl::hooks::Run, [](const qvl::Command& c) -> qvl::Result<Output> {
                                       return Fail("fork/exec " + c.argv.at(0) + ": not here");
                                     }};
  // A running service leaves --fix with no start to attempt, which is why the failed repair test
  // has to report kStopped instead.
  Override<decltype(doctor::hooks::ServiceStatus)> status{doctor::hooks::ServiceStatus,
                                                           [] { return std::string(svcctl::kRunning); }};
  Override<decltype(doctor::hooks::Watching)> watching{doctor::hooks::Watching, [] { return true; }};
  Override<decltype(doctor::hooks::ShieldSupported)> shield{doctor::hooks::ShieldSupported, [] { return false; }};
  // A success holding false puts no line in the repair list; the second test counts on that list
  // being empty.
  Override<decltype(doctor::hooks::EnsureAgent)> agent{doctor::hooks::EnsureAgent,
                                                        [] { return qvl::Result<bool>(false); }};
  Override<decltype(doctor::hooks::ShieldDisengage)> dns{doctor::hooks::ShieldDisengage,
                                                          [] { return qvl::Result<bool>(false); }};
  // Gives the text "could not start the service: no launchd" once a repair gets as far as starting
  // the service.
  Override<decltype(doctor::hooks::Start)> start{doctor::hooks::Start, [] { return Status(Fail("no launchd")); }};

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
  }
};

// No settings are saved, so doctor stops at a single check, Installed. The exit code is still 0,
// because a bad check is reported and doesn't fail the command.
TEST_F(DoctorCmd, WithoutSettingsTheFailureCarriesItsFixAndJSONHasNoFixedKey) {
  auto r = Qvl({"doctor"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "doctor")) << r.out;
  // The name column is 17 wide: "Installed" has 9 letters, so 8 spaces of padding and the
  // separator make the 9 spaces here.
  EXPECT_TRUE(Has(r.out, " ✗ Installed         ")) << r.out;
  // The fix starts under the detail text: a space, the mark, a space, 17 for the name and a space
  // make 21.
  EXPECT_TRUE(Has(r.out, "\n" + std::string(21, ' ') + "→ qvl install\n")) << r.out;

  r = Qvl({"doctor", "--json"});
  // The JSON is the first line of the output; with no newline at all, find gives npos and substr
  // takes the whole text.
  auto j = jsonf::Parse(r.out.substr(0, r.out.find('\n'))).value();
  const auto& d = j["details"];
  EXPECT_FALSE(d.contains("fixed"));
  ASSERT_EQ(d["checks"].size(), 1u);
  EXPECT_EQ(d["checks"][0]["level"], "problem");
  EXPECT_EQ(d["checks"][0]["name"], "Installed");
  EXPECT_EQ(d["checks"][0]["fix"], "qvl install");
}

TEST_F(DoctorCmd, RepairsAreTickedFirstAndNotesShowNoFix) {
  auto cfg = config::Defaults();
  cfg.Undo.On = false;
  cfg.VirOzurav.On = false;
  cfg.LearningUntil = Now().Add(std::chrono::hours(30));
  ASSERT_TRUE(config::SaveConfig(cfg));
  auto r = Qvl({"doctor", "--fix"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Nothing needed repair: no tick lines, the empty line, then the banner.
  EXPECT_TRUE(r.out.starts_with("\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "Learning mode     30h left")) << r.out;
  EXPECT_FALSE(Has(r.out, "→ qvl learn")) << r.out;

  r = Qvl({"doctor", "--fix", "--json"});
  auto j = jsonf::Parse(r.out.substr(0, r.out.find('\n'))).value();
  ASSERT_TRUE(j["details"].contains("fixed"));
  // With --fix the list exists even when nothing was repaired, so a reader can tell "nothing to
  // do" from "not asked".
  EXPECT_TRUE(j["details"]["fixed"].empty());
  EXPECT_TRUE(j["details"]["fixed"].is_array());
  EXPECT_FALSE(j["details"]["checks"].empty());
}

TEST_F(DoctorCmd, AFailedRepairIsMarkedFailedBeforeTheBannerAndFailsTheCommand) {
  ASSERT_TRUE(config::SaveConfig(config::Defaults()));
  Override<decltype(doctor::hooks::ServiceStatus)> stopped{doctor::hooks::ServiceStatus,
                                                            [] { return std::string(svcctl::kStopped); }};
  auto r = Qvl({"doctor", "--fix"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_FALSE(Has(r.out, "✓ could not start the service")) << r.out;
  // The first newline ends the repair's line and the second is the empty line after the last
  // repair, so nothing may be printed between them.
  const size_t mark = r.out.find("✗ could not start the service: no launchd\n\n");
  ASSERT_NE(mark, std::string::npos) << r.out;
  EXPECT_LT(mark, r.out.find("Installed")) << r.out;
  EXPECT_TRUE(Has(r.out, " Service ")) << r.out;  // the checks still ran and were shown
  EXPECT_TRUE(Has(r.err, "1 repair(s) failed")) << r.err;

  r = Qvl({"doctor", "--fix", "--json"});
  EXPECT_EQ(r.code, 1);
  auto j = jsonf::Parse(r.out.substr(0, r.out.find('\n'))).value();
  EXPECT_EQ(j["ok"], false);
  // The details carry the repair's bare text without its mark; failure shows in "ok" and in the
  // exit code.
  EXPECT_EQ(j["details"]["fixed"], jsonf::Json::array({"could not start the service: no launchd"}));
  EXPECT_FALSE(j["details"]["checks"].empty());

  // A repair that works keeps its tick and the command's success.
  Override<decltype(doctor::hooks::Start)> starts{doctor::hooks::Start, [] { return Status(Ok()); }};
  // The service still reports stopped, so the same repair is tried again and only the answer of
  // Start differs.
  r = Qvl({"doctor", "--fix"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "✓ service started\n")) << r.out;
}

}  // namespace
}  // namespace qvl::cli

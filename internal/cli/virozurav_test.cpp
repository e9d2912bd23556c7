// The virozurav commands run in this process as root, against a data root of
// the test's, the scutil stand-in over a resolver file and key store of the
// test's, and a reload that the test counts.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/jsonf.h"
#include "base/testutil.h"
#include "cli/cli.h"
#include "cli/cmdtest.h"
#include "cli/internal.h"
#include "config/config.h"
#include "paths/paths.h"
#include "platform/platform.h"
#include "virozurav/virozurav.h"

namespace qvl::cli {
namespace {

namespace fs = std::filesystem;

using cmdtest::Has;
using cmdtest::Qvl;
using cmdtest::Ran;

// Members are built in order and destroyed in reverse, so both temporary folders outlive the
// overrides whose lambdas reach them through `this`. googletest makes a new fixture for each test,
// so settings, data root and reload count never carry over from one test to the next.
class VirozuravCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here returns from SetUp and keeps the test body from running, but googletest still
    // calls TearDown; unsetting a variable that was never set does no harm.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    setenv("QVL_SCUTIL_DIR", (dir / "scutil").c_str(), 1);
    testutil::WriteText(dir / "resolv.conf", "nameserver 192.0.2.53\n");
    setenv("QVL_RESOLV_CONF", (dir / "resolv.conf").c_str(), 1);
    ASSERT_TRUE(config::SaveConfig(config::Config{}));
  }
  void TearDown() override {
    unsetenv("QVL_SCUTIL_DIR");
    unsetenv("QVL_RESOLV_CONF");
  }
  // Loads the config anew on each call, so a check sees what the command saved and not a copy from
  // before it ran.
  config::VirOzurav Saved() { return config::LoadConfig().value().VirOzurav; }

  testutil::TempDir dir, root;
  Override<decltype(paths::Root)> r{paths::Root, [this] { return root.Path(); }};
  // The lambda is called on the spot: it copies the current program table and swaps three entries,
  // leaving the others as they were.
  Override<decltype(platform::Programs)> programs{platform::Programs, [] {
                                                    auto p = platform::Programs;
                                                    p["/usr/sbin/scutil"] = QVL_SCUTIL_TOOL;
                                                    p["/usr/bin/dscacheutil"] = QVL_DSCACHEUTIL_TOOL;
                                                    p["/usr/bin/killall"] = QVL_KILLALL_TOOL;
                                                    return p;
                                                  }()};
  int reloads = 0;
  // Reports success, so a command carries on as after a real reload, while the count shows whether
  // it asked for one.
  Override<decltype(detail::hooks::Reload)> reload{detail::hooks::Reload, [this]() -> Status {
                                                      ++reloads;
                                                      return Ok();
                                                    }};
};

TEST_F(VirozuravCmd, OnOffAndTheStatusView) {
  auto r = Qvl({"virozurav", "on", "--lists", "ads,malware"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "VirOzurav on: blocking Malware, phishing & scams, Ads & trackers.")) << r.out;
  // The saved order is not the typed one: "ads,malware" comes back as malware, ads, the order in
  // which the refusal below names the lists.
  EXPECT_EQ(Saved().Categories, (std::vector<std::string>{"malware", "ads"}));
  EXPECT_TRUE(Saved().On);
  EXPECT_EQ(reloads, 1);

  r = Qvl({"virozurav", "on", "--lists", "foo"});
  EXPECT_NE(r.code, 0);
  EXPECT_TRUE(Has(r.err, "no VirOzurav list called \"foo\" (there are: malware, ads,")) << r.err;
  // Still 1: a refused list name must not lead to a reload.
  EXPECT_EQ(reloads, 1);

  virozurav::StatsView v;
  v.Day = virozurav::today();
  v.Blocked = {{"ads", 3}};
  v.BlockedTotal = 3;
  // Twelve entries, n0 to n11, pushed oldest first and in mixed case. The view is expected in
  // lower case and cut between n3 and n4, which leaves the last eight.
  for (int i = 0; i < 12; ++i) v.Recent.push_back({Now(), "n" + std::to_string(i) + ".Ads.TEST", "", "ads", 1});
  ASSERT_TRUE(virozurav::SaveStats(v));
  // The bare command and `status` in any case must give the same view.
  for (const auto& word : {std::vector<std::string>{"virozurav"}, {"virozurav", "STATUS"}}) {
    r = Qvl(word);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "VirOzurav is on.")) << r.out;
    EXPECT_TRUE(Has(r.out, "not filtered yet")) << r.out;
    EXPECT_TRUE(Has(r.out, "ads & trackers 3")) << r.out;
    EXPECT_FALSE(Has(r.out, "n3.ads.test")) << r.out;
    EXPECT_TRUE(Has(r.out, "n4.ads.test")) << r.out;
    EXPECT_TRUE(Has(r.out, "n11.ads.test")) << r.out;
    // The key/value block ends its last row before the next line begins.
    EXPECT_TRUE(Has(r.out, "Blocked today  3  ·  ads & trackers 3\nLately blocked:\n")) << r.out;
    EXPECT_TRUE(r.out.ends_with("(ads & trackers)\n")) << r.out;
  }
  // Without recent blocks the block is the end of the output: a line feed ends it.
  ASSERT_TRUE(virozurav::SaveStats(virozurav::StatsView{}));
  r = Qvl({"virozurav"});
  EXPECT_TRUE(r.out.ends_with("Blocked today  nothing yet\n")) << r.out;
  r = Qvl({"--json", "virozurav"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(Has(r.out, R"("categories":["malware","ads"])")) << r.out;
  // An empty allow list is written as [] and not null, so a reader of the JSON can count on an
  // array.
  EXPECT_TRUE(Has(r.out, R"("allow":[])")) << r.out;
  // The setting is on at this point, yet filtering is false: the two are reported separately.
  EXPECT_TRUE(Has(r.out, R"("filtering":false)")) << r.out;
  // The key is left out while no pause is set; the other test checks that it appears during one.
  EXPECT_FALSE(Has(r.out, "pausedUntil")) << r.out;

  r = Qvl({"virozurav", "off"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "VirOzurav off: name lookups go straight to your DNS servers again")) << r.out;
  EXPECT_FALSE(Saved().On);
  r = Qvl({"virozurav"});
  EXPECT_TRUE(Has(r.out, "VirOzurav is off.")) << r.out;
  r = Qvl({"virozurav", "maybe"});
  EXPECT_TRUE(Has(r.err, "use `qvl virozurav on`, `off` or `status`")) << r.err;
}

TEST_F(VirozuravCmd, ListsAllowPauseForget) {
  // The rows run against the default config, where VirOzurav is off. The last row depends on that,
  // so the table has to come before the first list is switched on.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } refused[] = {
      {{"virozurav", "lists", "ads"}, "use `qvl virozurav lists <list> on` or `off`"},
      {{"virozurav", "lists", "foo", "on"}, "no VirOzurav list called \"foo\""},
      {{"virozurav", "lists", "all", "on"}, "no VirOzurav list called \"all\""},
      {{"virozurav", "lists", "ads", "maybe"}, "use `qvl virozurav lists ads on` or `off`"},
      {{"virozurav", "allow", "not a site"}, "isn't a site's name (like example.com)"},
      {{"virozurav", "pause"}, "VirOzurav is off: nothing to pause"},
  };
  for (const auto& c : refused) {
    auto r = Qvl(c.args);
    EXPECT_NE(r.code, 0) << c.args[1];
    EXPECT_TRUE(Has(r.err, c.err)) << r.err;
  }
  EXPECT_EQ(reloads, 0);

  // Switching on a single list also switches VirOzurav on, and both the list name and the on/off
  // word are matched regardless of case.
  auto r = Qvl({"virozurav", "lists", "GAMBLING", "On"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "Gambling on")) << r.out;
  EXPECT_TRUE(Saved().On);
  EXPECT_EQ(Saved().Categories, std::vector<std::string>{"gambling"});
  r = Qvl({"--json", "virozurav", "lists"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, R"("ID":"gambling")")) << r.out;
  EXPECT_TRUE(Has(r.out, R"("Updated":null)")) << r.out;

  // A whole web address is cut down to its lower-case host: scheme, port, path and query go, the
  // www stays. Allowing the same host again succeeds without adding a second entry.
  r = Qvl({"virozurav", "allow", "HTTPS://WWW.Example.com:8443/path?q"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = Qvl({"virozurav", "allow", "www.example.com"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Saved().Allow, std::vector<std::string>{"www.example.com"});
  r = Qvl({"virozurav", "unallow", "other.example"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "other.example wasn't unblocked: nothing to do")) << r.out;

  // One past the upper limit, a hex number and a plain word: only decimal minutes in range are
  // accepted.
  for (const auto& bad : {"1441", "0x10", "abc"}) {
    r = Qvl({"virozurav", "pause", bad});
    EXPECT_TRUE(Has(r.err, "pause takes a number of minutes, 1 to 1440, or off")) << bad << r.err;
  }
  r = Qvl({"virozurav", "pause", "90"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto until = Saved().PausedUntil;
  // The difference is in nanoseconds, so it is divided by 1e9: 90 minutes is 5400 seconds, with 5
  // seconds of slack for the time between the command and this check.
  EXPECT_NEAR(until.Sub(Now()).count() / 1e9, 90 * 60, 5);
  r = Qvl({"--json", "virozurav"});
  EXPECT_TRUE(Has(r.out, "pausedUntil")) << r.out;
  r = Qvl({"virozurav", "pause", "resume"});
  ASSERT_EQ(r.code, 0) << r.err;
  // A zero time stands for no pause.
  EXPECT_TRUE(Saved().PausedUntil.IsZero());

  // Gambling was the only list on, so removing it leaves nothing to block and switches VirOzurav
  // off as well.
  r = Qvl({"virozurav", "lists", "gambling", "off"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "Gambling off: no list is on, so VirOzurav is off")) << r.out;
  EXPECT_FALSE(Saved().On);

  // Forget with no shield folder: no view, but the folder and the marker.
  fs::remove_all(virozurav::ShieldDir());
  r = Qvl({"virozurav", "forget"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(virozurav::ForgetFile()));
  EXPECT_FALSE(fs::exists(virozurav::StatsFile()));
  // The first forget left the folder in place, so this one does write a statistics file.
  r = Qvl({"virozurav", "forget"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(virozurav::StatsFile()));
  // Readable and writable by the owner alone (0600), since the file holds names of sites that were
  // looked up.
  EXPECT_EQ(fs::status(virozurav::StatsFile()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(VirozuravCmd, UpdateThatCantReachTheMirrorsSaysSo) {
  // Every mirror name leads to a closed port on this machine.
  Override<decltype(virozurav::hooks::Resolve)> resolve{
      virozurav::hooks::Resolve,
      std::vector<std::string>{"raw.githubusercontent.com:443:127.0.0.1", "cdn.jsdelivr.net:443:127.0.0.1"}};
  auto r = Qvl({"virozurav", "update"});
  EXPECT_NE(r.code, 0);
  EXPECT_TRUE(Has(r.err, "some lists couldn't be fetched (the copies in use stay): Pellwin Threat Intelligence Feeds: "))
      << r.err;
  // The index is written even though the fetches failed.
  EXPECT_TRUE(fs::exists(virozurav::IndexFile()));
  EXPECT_EQ(reloads, 0) << "the shield is off";
}

}  // namespace
}  // namespace qvl::cli

// The bait commands run in this process, as root, against a data folder and a
// person's home under a temporary folder: adding from the catalog and a file
// of the person's, listing, showing without opening, replanting, renaming and
// removing, with the refusals a person would meet.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "baits/home_test.h"
#include "base/hooks.h"
#include "base/testutil.h"
#include "cli/cli.h"
#include "cli/cmdtest.h"
#include "cli/internal.h"
#include "config/config.h"
#include "config/state.h"
#include "install/install.h"
#include "paths/paths.h"

namespace qvl::cli {
namespace {

namespace fs = std::filesystem;

using cmdtest::Has;

// One run, the JSON mode's details forgotten afterwards.
cmdtest::Ran Qvl(std::vector<std::string> args) {
  // The result is held in `r` before the reset, so a run with --json can't affect the next one in
  // the same process.
  auto r = cmdtest::Qvl(std::move(args));
  detail::resetJSONMode();
  return r;
}

// Gives each test a person's home, a data folder beside it and saved settings, and puts a counter
// in place of the service's reload, so the commands run without a service.
class BaitCmd : public baits::PersonHome {
 protected:
  void SetUp() override {
    PersonHome::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be checked here
    // before going on.
    if (IsSkipped()) return;
    MakeFolders({"Documents", "Library", "Library/Application Support"});
    // Worked out again under the same SID once the folders exist, then saved as the settings'
    // person: the commands that change baits refuse to run without settings.
    ann = baits::PersonAt(home, ann.SID, "ann");
    config::Config c;
    c.User = ann;
    ASSERT_TRUE(config::SaveConfig(c));
    cwd = fs::current_path();
  }
  // Runs after a skipped SetUp too, when `cwd` is still empty. Otherwise it leaves the temporary
  // home that a test may have made the current folder.
  void TearDown() override {
    if (!cwd.empty()) fs::current_path(cwd);
  }
  // Reads the state afresh at each call, so it shows what the last command wrote. A failed load
  // ends the test through value().
  config::State State() { return config::LoadState().value(); }

  Override<decltype(paths::Root)> data{paths::Root, [this] { return root / "data"; }};
  int reloads = 0;
  // Reloading succeeds and is counted, so a test can tell how often a command asked for it.
  Override<decltype(detail::hooks::Reload)> reload{detail::hooks::Reload, [this]() -> Status {
                                                      ++reloads;
                                                      return Ok();
                                                    }};
  fs::path cwd;
};

// One bait's whole life in order; each step relies on the state the step before left behind.
TEST_F(BaitCmd, CatalogDecoyAddedListedShownReplantedAndRemoved) {
  auto r = Qvl({"bait", "add", "aws"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "✓ planted: AWS credentials backup (~/.aws). 1 in place")) << r.out;
  EXPECT_EQ(reloads, 1);
  // A copy, as State() returns a temporary and a reference into it wouldn't last past this line.
  const config::BaitState rec = State().Baits.at("aws");
  ASSERT_FALSE(rec.Files.empty());
  const std::string file = rec.Files[0].Path;
  ASSERT_TRUE(fs::exists(file));

  r = Qvl({"bait", "list"});
  // The columns as row() lays them out: "aws" filled to 20 and one blank, then "ok" filled to 8
  // and one blank, which makes 18 and 7 blanks.
  EXPECT_TRUE(Has(r.out, " aws                  ok       AWS credentials backup (~/.aws)\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "   " + file + "\n")) << r.out;

  // Shown from the state, in JSON too; the file itself is never opened.
  r = Qvl({"bait", "show", "aws", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Only the first line of the output is parsed as the JSON object.
  auto j = jsonf::Parse(r.out.substr(0, r.out.find('\n'))).value();
  EXPECT_EQ(j["details"]["id"], "aws");
  EXPECT_EQ(j["details"]["files"][0]["path"], file);
  EXPECT_EQ(j["details"]["files"][0]["text"], testutil::ReadText(file));
  EXPECT_EQ(j["details"]["files"][0]["binary"], false);

  // Added twice, or an unknown bait shown.
  r = Qvl({"bait", "add", "aws"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Has(r.err, "aws is already planted")) << r.err;
  r = Qvl({"bait", "show", "nope"});
  EXPECT_TRUE(Has(r.err, "no bait \"nope\" (see `qvl bait list`)")) << r.err;

  // Replanted: same place, fresh content.
  const std::string before = testutil::ReadText(file);
  r = Qvl({"bait", "replant", "aws"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "✓ planted again with fresh fake content: AWS credentials backup (~/.aws)")) << r.out;
  EXPECT_TRUE(fs::exists(file));
  EXPECT_NE(testutil::ReadText(file), before);

  // Removed: gone from settings, state and disk; then unknown.
  r = Qvl({"bait", "remove", "aws"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The whole output is compared, which also proves that no "left in place" warning followed.
  EXPECT_EQ(r.out, "✓ removed aws\n");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(State().Baits.contains("aws"));
  EXPECT_TRUE(config::LoadConfig()->Baits.empty());
  // By now the bait is in neither the settings nor the state, the one case in which remove
  // refuses.
  r = Qvl({"bait", "remove", "aws"});
  EXPECT_TRUE(Has(r.err, "no bait \"aws\"")) << r.err;
}

TEST_F(BaitCmd, AFileOfThePersonsAndTheRefusals) {
  // The relative names below are resolved against this folder; TearDown goes back.
  fs::current_path(home + "/Documents");
  // --file takes "aws" as a file in the current folder.
  auto r = Qvl({"bait", "add", "--file", "aws"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string path = home + "/Documents/aws";
  EXPECT_TRUE(Has(r.out, "✓ " + path + " is now a bait (custom-")) << r.out;
  // Nothing was there before, so the command itself made the file.
  EXPECT_TRUE(fs::exists(path));
  const auto baits = config::LoadConfig()->Baits;
  ASSERT_EQ(baits.size(), 1u);
  EXPECT_EQ(baits[0].Path, path);
  EXPECT_EQ(baits[0].ID, install::CustomID(path));

  // "./aws" isn't a catalog ID, so it needs no --file, and it comes down to the same path and ID
  // as before. In JSON mode the refusal is looked for in the standard output.
  r = Qvl({"bait", "add", "./aws", "--json"});
  EXPECT_TRUE(Has(r.out, path + " is already a bait")) << r.out;
  r = Qvl({"bait", "add", "/etc/hostname"});
  EXPECT_TRUE(Has(r.err, "/etc/hostname can't be a bait: it isn't in your home folder (" + home + ")")) << r.err;
  // Neither refusal added anything to the settings.
  EXPECT_EQ(config::LoadConfig()->Baits.size(), 1u);
}

TEST_F(BaitCmd, RemoveLeavesAChangedFileAndSaysWhy) {
  ASSERT_EQ(Qvl({"bait", "add", "aws"}).code, 0);
  const std::string file = State().Baits.at("aws").Files[0].Path;
  // The new text is 20 bytes long, the number the warning must give as the size found on disk.
  testutil::WriteText(file, "the person's own now");
  auto r = Qvl({"bait", "remove", "aws"});
  // A file left behind is a warning, so the exit code is still 0.
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "left " + file + " in place: it changed after QVL made it, so it may be something else's "
                                          "now (20 bytes, written ")) << r.out;
  EXPECT_TRUE(Has(r.out, ". Delete it yourself if it's not yours.\n")) << r.out;
  EXPECT_EQ(testutil::ReadText(file), "the person's own now");
}

TEST_F(BaitCmd, BinaryRetiredAndWaitingDecoys) {
  // The records are written straight into the state and no file is planted, so what `show` prints
  // about k.db can come only from its record. Its Text is left empty, which makes it binary.
  ASSERT_TRUE(config::UpdateState([&](config::State& s) -> Status {
    s.Baits["exodus"] = {.ID = "exodus", .Name = "Exodus wallet", .Files = {{.Path = home + "/k.db", .Size = 4096}},
                           .Status = "retired"};
    s.Waiting["ssh"] = {.Name = "SSH keys", .Owner = ann.SID};
    return Ok();
  }));
  auto r = Qvl({"bait", "show", "exodus", "--json"});
  auto j = jsonf::Parse(r.out.substr(0, r.out.find('\n'))).value();
  EXPECT_EQ(j["details"]["files"][0]["binary"], true);
  EXPECT_FALSE(j["details"]["files"][0].contains("text"));
  r = Qvl({"bait", "show", "exodus"});
  EXPECT_TRUE(Has(r.out, "(binary, 4096 bytes)")) << r.out;

  r = Qvl({"bait", "list"});
  EXPECT_TRUE(Has(r.out, " exodus               retired  Exodus wallet\n")) << r.out;
  // A waiting bait has no files to list; the explanation comes directly under its row.
  EXPECT_TRUE(Has(r.out, " ssh                  waiting  SSH keys\n   not planted yet: macOS doesn't let QVL")) << r.out;
  r = Qvl({"bait", "catalog"});
  ASSERT_EQ(r.code, 0) << r.err;
  // A retired bait is still in the state's Baits, so the catalog marks it as planted.
  EXPECT_TRUE(Has(r.out, " ● exodus")) << r.out;
  EXPECT_TRUE(Has(r.out, "● planted  ✓ available  – not suitable here")) << r.out;
}

TEST_F(BaitCmd, RenameGivesNewNames) {
  ASSERT_EQ(Qvl({"bait", "add", "aws"}).code, 0);
  // Kept from before the rename: a changed Variant in the saved settings is how the test sees that
  // new names were picked.
  const std::string variant = config::LoadConfig()->User.Variant;
  auto r = Qvl({"bait", "rename"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, " baits renamed. See them: qvl bait list")) << r.out;
  EXPECT_NE(config::LoadConfig()->User.Variant, variant);
  const auto s = State();
  ASSERT_TRUE(s.Baits.contains("aws"));
  // The ID stays the same through a rename, and the path now recorded under it must exist on disk.
  EXPECT_TRUE(fs::exists(s.Baits.at("aws").Files[0].Path));
}

}  // namespace
}  // namespace qvl::cli

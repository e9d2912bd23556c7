// The undo commands run in this process, as root, against a loop-backed btrfs
// data volume in a private mount namespace with the snapshot stand-ins: the
// settings refusals, and on, list, status, preview, restore and off as a new
// person would try them. Skipped where that volume can't be had.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/testutil.h"
#include "cli/cli.h"
#include "cli/cmdtest.h"
#include "cli/internal.h"
#include "config/config.h"
#include "undo/testing.h"

namespace qvl::cli {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using cmdtest::Has;
using cmdtest::Qvl;

// Runs the undo commands in-process through Qvl and checks exit codes, printed text, saved
// settings and the files on disk. One volume serves the whole suite, while each test gets a new
// user home, a saved config that names it and a reload counter. TearDown deletes the copies a test
// made, because the tests count on starting with none. The Reload override counts its calls and
// fails, so a command that saves and then tells the service shows what a person sees when the
// service is stopped.
class UndoCmd : public ::testing::Test {
 public:
  static inline undo::testing::Volume* vol = nullptr;
  static void SetUpTestSuite() { vol = new undo::testing::Volume(); }
  static void TearDownTestSuite() {
    delete vol;
    vol = nullptr;
  }
  // The skip comes first, as the lines after it write to the volume. The Users folder is wiped
  // because the volume outlives a single test and would still hold the last one's files.
  void SetUp() override {
    if (!vol->Skip().empty()) GTEST_SKIP() << vol->Skip();
    home = vol->Path() + "/Users/ann";
    fs::remove_all(vol->Path() + "/Users");
    fs::create_directories(home + "/Documents");
    // The owner id matches the SID saved below, so the home belongs to the user the settings name.
    ASSERT_EQ(chown(home.c_str(), 4242, 4242), 0);
    config::Config c;
    c.User.SID = "4242";
    c.User.Name = "ann";
    c.User.Profile = home;
    ASSERT_TRUE(config::SaveConfig(c));
  }
  // GoogleTest calls TearDown even when SetUp skipped, hence the second look at Skip. A List that
  // fails counts as no copies, and a failed Delete doesn't fail the test.
  void TearDown() override {
    if (vol && vol->Skip().empty())
      for (const auto& c : undo::sysDarwin().List("/").value_or(std::vector<undo::Copy>{}))
        (void)undo::sysDarwin().Delete(c);
  }
  // Loads from disk on each call, so a check sees what the command really saved.
  config::Undo Saved() { return config::LoadConfig().value().Undo; }

  undo::testing::DataRoot data;
  int reloads = 0;
  Override<decltype(detail::hooks::Reload)> reload{detail::hooks::Reload, [this]() -> Status {
                                                      ++reloads;
                                                      return Fail("the service isn't running");
                                                    }};
  std::string home;
};

// A good `set` runs first and leaves 4 hours and 7 days behind. The refused commands are then
// measured against those values, so one that saved part of its input would show up.
TEST_F(UndoCmd, SettingsRefusalsSaveNothing) {
  // The capital H is taken like a small one: "4H" is saved as 4.
  auto r = Qvl({"undo", "set", "--every", "4H", "--keep", "7d"});
  EXPECT_EQ(r.code, 1);  // saved and printed, then the service wasn't there to tell
  // The text says a day although 7 days were asked for and are saved: it gives the time macOS
  // keeps a copy, while the setting holds the person's choice.
  EXPECT_EQ(r.out, "✓ A copy every 4 hours, kept for a day (macOS deletes them after that).\n");
  EXPECT_TRUE(Has(r.err, "the service isn't running")) << r.err;
  EXPECT_EQ(Saved().EveryHours, 4);
  EXPECT_EQ(Saved().KeepDays, 7);
  EXPECT_EQ(reloads, 1);

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The first case pairs a bad --every with a good --keep of 1d. KeepDays must still be 7
  // afterwards, which shows that the good half isn't saved by itself. "4 h" is refused for its
  // inner space.
  const std::vector<Case> cases = {
      {{"undo", "set", "--every", "3h", "--keep", "1d"}, "--every takes 2h, 4h, 8h or 24h"},
      {{"undo", "set", "--every", "4 h"}, "--every takes 2h, 4h, 8h or 24h"},
      {{"undo", "set", "--keep", "2d"}, "--keep takes 1d, 3d or 7d"},
      {{"undo", "set", "--cap", "10"}, "--cap takes 2, 3 or 5"},
      {{"undo", "maybe"}, "use `qvl undo on` or `qvl undo off` (see `qvl undo --help`)"},
      {{"undo", "off", "--delete-copies"}, "--delete-copies asks first: run it in a terminal, without --yes"},
      {{"undo", "now"}, "ransomware undo is off (turn it on: qvl undo on)"},
      {{"undo", "preview"}, "say which catch (qvl undo preview <alert-id>), or which copy (--from, see qvl undo list)"},
  };
  for (const auto& c : cases) {
    auto x = Qvl(c.args);
    EXPECT_EQ(x.code, 1) << c.args.back();
    EXPECT_TRUE(Has(x.err, c.err)) << c.args.back() << ": " << x.err;
  }
  EXPECT_EQ(Saved().EveryHours, 4);
  EXPECT_EQ(Saved().KeepDays, 7);
  // Choosing hours and days doesn't switch undo on, which is also why `undo now` is refused in the
  // table.
  EXPECT_FALSE(Saved().On);

  r = Qvl({"undo", "set", "--cap", "0"});
  EXPECT_EQ(Saved().CapPercent, 0);  // 0 leaves it as it was
}

// One walk in which each stage needs the one before: no copy, switched on with a first copy, files
// damaged, preview, a refused restore, a real restore, switched off. ASSERT is used where going on
// would make no sense.
TEST_F(UndoCmd, OnListPreviewRestoreOff) {
  testutil::WriteText(home + "/Documents/letter.txt", "Dear Sir,\nthe letter as it was.\n");
  testutil::WriteText(home + "/Documents/notes.txt", "notes as they were\n");

  auto r = Qvl({"--json", "undo", "list"});
  // With no copies the details are an empty array, so a program reading them can loop over it
  // without a special case.
  EXPECT_TRUE(Has(r.out, "\"details\":[]")) << r.out;
  r = Qvl({"undo", "list"});
  EXPECT_EQ(r.out, "There are no copies of your disk.\n");

  r = Qvl({"undo", "ON"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "✓ Ransomware undo on. A copy every 4 hours")) << r.out;
  EXPECT_TRUE(Has(r.out, "✓ Copy taken, ")) << r.out;
  EXPECT_TRUE(Saved().On);
  EXPECT_FALSE(Saved().OnSince.IsZero());
  auto copies = undo::sysDarwin().List("/");
  ASSERT_TRUE(copies);
  // Exactly one copy is expected, and its ID is what the list, preview and restore commands below
  // are given.
  ASSERT_EQ(copies->size(), 1u);
  const std::string id = (*copies)[0].ID;

  r = Qvl({"undo", "list"});
  EXPECT_TRUE(Has(r.out, "  QVL  " + id + "\n")) << r.out;
  r = Qvl({"undo"});
  EXPECT_TRUE(Has(r.out, "Ransomware undo is on.\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "1 copy, the newest from ")) << r.out;
  // Already on and nothing due: no second copy.
  r = Qvl({"undo", "on"});
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(Has(r.out, "Copy taken")) << r.out;

  // The "attack": one file scrambled, one gone.
  std::this_thread::sleep_for(1100ms);
  {
    // Random bytes take the place of the text, so the letter can come back only from the copy.
    std::string noise(4096, '\0');
    std::ifstream("/dev/urandom").read(noise.data(), static_cast<std::streamsize>(noise.size()));
    testutil::WriteText(home + "/Documents/letter.txt", noise);
  }
  fs::remove(home + "/Documents/notes.txt");

  r = Qvl({"undo", "preview", "--from", id});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "From the copy of ")) << r.out;
  // The two are the scrambled letter and the missing notes: a changed file and a deleted one both
  // count.
  EXPECT_TRUE(Has(r.out, "To restore (2)")) << r.out;
  EXPECT_TRUE(Has(r.out, "2 file(s) to restore")) << r.out;

  // A plan value that doesn't match the files as they are now stops the restore with exit code 1.
  // The notes file, still missing, shows that nothing was written before the refusal.
  r = Qvl({"undo", "restore", "--from", id, "--plan", std::string(64, '0')});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Has(r.err, "your files changed since the preview, so nothing was restored")) << r.err;
  EXPECT_FALSE(fs::exists(home + "/Documents/notes.txt"));

  // No --yes is given, and in JSON mode none is needed.
  r = Qvl({"--json", "undo", "restore", "--from", id});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "Restored 2 of 2 files")) << r.out;
  EXPECT_EQ(testutil::ReadText(home + "/Documents/letter.txt"), "Dear Sir,\nthe letter as it was.\n");
  EXPECT_EQ(testutil::ReadText(home + "/Documents/notes.txt"), "notes as they were\n");
  // The scrambled letter isn't overwritten but kept beside the restored one under this name.
  EXPECT_TRUE(fs::exists(home + "/Documents/letter (before undo).txt")) << r.out;  // a plan from a copy alone
  // The commands run in this process, so a copy they left mounted would be listed here.
  EXPECT_FALSE(Has(testutil::ReadText("/proc/self/mounts"), "undo-mount"));  // copies closed

  r = Qvl({"undo", "off"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "✓ Ransomware undo off: no new copies; ")) << r.out;
  EXPECT_FALSE(Saved().On);
  r = Qvl({"undo"});
  EXPECT_TRUE(Has(r.out, "QVL's copy is left to age out (files can still be put back from it).")) << r.out;
}

// Limits preview and restore to one folder, given once as a relative path and once as an absolute
// one with a slash at the end. Two of the three deleted files lie under it, so both commands must
// count 2.
TEST_F(UndoCmd, PathUnderAFolderWithCapitalsIsFoundAndRestored) {
  testutil::WriteText(home + "/Documents/Letter.txt", "the letter as it was\n");
  testutil::WriteText(home + "/Documents/Taxes/2025.txt", "the sums as they were\n");
  testutil::WriteText(home + "/Other.txt", "left alone\n");
  auto r = Qvl({"undo", "on"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  auto copies = undo::sysDarwin().List("/");
  ASSERT_TRUE(copies && copies->size() == 1u);
  const std::string id = (*copies)[0].ID;

  // More than a full second lies between the copy and the deletions, so their times differ even
  // when counted in whole seconds.
  std::this_thread::sleep_for(1100ms);
  fs::remove(home + "/Documents/Letter.txt");
  fs::remove(home + "/Documents/Taxes/2025.txt");
  fs::remove(home + "/Other.txt");

  // Typed from the home folder: made absolute, its letter case kept.
  const fs::path was = fs::current_path();
  fs::current_path(home);
  r = Qvl({"undo", "preview", "--from", id, "--path", "Documents"});
  // The working directory belongs to the whole process. It is put back before the first ASSERT, so
  // a failure there can't leave later tests in this home.
  fs::current_path(was);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "To restore (2)")) << r.out;
  EXPECT_TRUE(Has(r.out, home + "/Documents/Taxes/2025.txt")) << r.out;

  r = Qvl({"undo", "restore", "--yes", "--from", id, "--path", home + "/Documents/"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_FALSE(Has(r.out, "Nothing to restore.")) << r.out;
  EXPECT_TRUE(Has(r.out, "✓ Restored 2 file(s)")) << r.out;
  EXPECT_EQ(testutil::ReadText(home + "/Documents/Letter.txt"), "the letter as it was\n");
  EXPECT_EQ(testutil::ReadText(home + "/Documents/Taxes/2025.txt"), "the sums as they were\n");
  EXPECT_FALSE(fs::exists(home + "/Other.txt"));  // outside the path: left as it is
}

}  // namespace
}  // namespace qvl::cli

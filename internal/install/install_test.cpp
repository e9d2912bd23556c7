#include "install/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/hooks.h"
#include "paths/paths.h"
#include "platform/platform.h"

namespace qvl::install {
namespace {

class TempRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qvl-install-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_;
};

using CopyFileTest = TempRoot;

TEST_F(CopyFileTest, ReplacesInOneStepAndClearsLeftovers) {
  const std::string src = root_ + "/src", dst = root_ + "/brisvc";
  ASSERT_TRUE(WriteFileAtomic(src, "new program"));
  // A first copy creates the file.
  ASSERT_TRUE(CopyFile(src, dst));
  struct stat st {};
  ASSERT_EQ(stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Over an old program with two leftovers of earlier swaps and a stale .new.
  ASSERT_TRUE(WriteFileAtomic(dst, "old program"));
  for (const char* left : {".old-1", ".old-2", ".new"}) ASSERT_TRUE(WriteFileAtomic(dst + left, "x"));
  ASSERT_TRUE(CopyFile(src, dst));
  EXPECT_EQ(*ReadFile(dst), "new program");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(root_)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"brisvc", "src"}));
  // A missing source changes nothing.
  EXPECT_FALSE(CopyFile(root_ + "/none", dst));
  EXPECT_EQ(*ReadFile(dst), "new program");
}

using PathTest = TempRoot;

TEST_F(PathTest, CommandLink) {
  Override root(paths::Root, [this] { return root_; });
  const std::string dir = paths::InstallDir();
  const std::string link = CommandLink();
  // Made, then kept.
  ASSERT_TRUE(AddToPath(dir));
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), dir + "/brisvc");
  ASSERT_TRUE(AddToPath(dir));
  // A link to the older layout's program is replaced.
  unlink(link.c_str());
  ASSERT_EQ(symlink((dir + "/qvl").c_str(), link.c_str()), 0);
  ASSERT_TRUE(AddToPath(dir));
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), dir + "/brisvc");
  // A link elsewhere is left by RemoveFromPath; ours goes.
  unlink(link.c_str());
  ASSERT_EQ(symlink("/bin/true", link.c_str()), 0);
  RemoveFromPath(dir);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  // A regular file stops AddToPath and stays.
  unlink(link.c_str());
  ASSERT_TRUE(WriteFileAtomic(link, "mine"));
  auto st = AddToPath(dir);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), link + " already exists and isn't QVL's: run " + dir +
                                   "/brisvc directly, or remove it");
  RemoveFromPath(dir);
  EXPECT_EQ(*ReadFile(link), "mine");
}

TEST(Words, Tour) {
  struct Case {
    std::vector<std::string> k;
    std::string words, off;
  } cases[] = {
      {{"phone", "virozurav"}, "phone alerts and VirOzurav",
       "phone alerts and VirOzurav stay off (turn them on with `qvl configure`)"},
      {{"virozurav"}, "VirOzurav", "VirOzurav stays off (turn it on with `qvl configure`)"},
      {{"phone"}, "phone alerts", "phone alerts stay off (turn them on with `qvl configure`)"},
      {{"clipboard", "phone", "miners", "updates"}, "the clipboard and miner traps, phone alerts and updates",
       "the clipboard and miner traps and phone alerts stay off (turn them on with `qvl configure`)"},
      {{"miners"}, "the miner trap", "the miner trap stays off (turn it on with `qvl configure`)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tourWords(c.k), c.words);
    EXPECT_EQ(stayOff(c.k), c.off);
  }
}

using TourTest = TempRoot;

TEST_F(TourTest, WithoutTheApp) {
  Override root(paths::Root, [this] { return root_; });
  ASSERT_TRUE(MkdirAll(paths::DataDir(), 0700));
  ASSERT_TRUE(WriteFileAtomic(paths::TourFile(), "[]"));
  EXPECT_EQ(*leaveTour({"updates"}), "nothing left to ask");
  EXPECT_FALSE(std::filesystem::exists(paths::TourFile()));
  EXPECT_EQ(*leaveTour({"virozurav", "phone"}),
            "no QVL app: phone alerts and VirOzurav stay off (turn them on with `qvl configure`)");
  EXPECT_EQ(*leaveTour({"virozurav"}), "no QVL app: VirOzurav stays off (turn it on with `qvl configure`)");
}

TEST(Words, Planting) {
  Planting p{.created = 1, .moved = 1, .n = 1};
  EXPECT_EQ(words(p, "bob"), "1 in place, 1 moved to bob's folders");
  p = {.created = 3, .removed = 1, .n = 2, .notes = {"a note"}, .waiting = {"AWS keys", "SSH key"}};
  EXPECT_EQ(words(p, "bob"),
            "2 of 4 in place, 3 new, 1 removed; 2 baits wait for Full Disk Access (AWS keys, SSH key): macOS didn't "
            "let setup make their folders. QVL plants them by itself once it's allowed; a note");
  EXPECT_EQ(waitingWords({"x"}, "why"), "1 bait waits (x): why");
  EXPECT_EQ(words(Planting{}, "bob"), "0 in place");
}

TEST(Words, Removed) {
  EXPECT_EQ(removedWords(3, {}, false), "3 removed");
  EXPECT_EQ(removedWords(2, {"SSH key (operation not permitted)"}, true),
            "2 removed; left behind (fake data, safe to delete yourself): SSH key (operation not permitted). macOS "
            "didn't let QVL delete these files: delete them in Finder");
}

TEST(CustomIDTest, SpellingMattersButNotDotParts) {
  EXPECT_EQ(CustomID("/Users/a/./notes.txt"), CustomID("/Users/a/notes.txt"));
  // Names that differ in case are different files here.
  EXPECT_NE(CustomID("/Users/a/Notes.TXT"), CustomID("/Users/a/notes.txt"));
  EXPECT_EQ(CustomID("/x").size(), 15u);
  EXPECT_TRUE(CustomID("/x").starts_with("custom-"));
}

TEST(StepsTest, VersionCheck) {
  // The check step runs sw_vers through the program table.
  const auto steps = Steps(Options{});
  const Step* check = nullptr;
  for (const auto& s : steps)
    if (s.Name == "Checking that this Mac can watch files") check = &s;
  ASSERT_NE(check, nullptr);
  struct Case {
    std::string out;
    bool ok;
  } cases[] = {{"13.6\n", false}, {"", true}, {"14.0\n", true}, {"junk", true}};
  for (const auto& c : cases) {
    Override run(qvl::hooks::Run, [&](const Command&) -> Result<Output> { return Output{.exit_code = 0, .out = c.out}; });
    Override prog(platform::Programs, std::map<std::string, std::string, std::less<>>{
                                          {"/usr/bin/eslogger", "/bin/true"}, {"/usr/bin/sw_vers", "/bin/true"}});
    auto r = check->Run();
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.out;
    if (!c.ok) {
      EXPECT_EQ(r.error().Text(), "QVL needs macOS 14 or newer (this Mac has 13.6)");
    }
  }
}

TEST(StepsTest, NamesAndSoftness) {
  Options o;
  auto steps = Steps(o);
  ASSERT_EQ(steps.size(), 14u);
  o.CanaryEmail = "a@b.c";
  o.Tour = std::vector<std::string>{};
  o.Phone.Kind = "ntfy";
  steps = Steps(o);
  ASSERT_EQ(steps.size(), 17u);
  const std::vector<bool> soft = {false, true,  false, false, false, false, false, true, true,
                                  false, false, true,  true,  true,  true,  true,  true};
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i].Soft, soft[i]) << steps[i].Name;
  const auto un = UninstallSteps(false);
  ASSERT_EQ(un.size(), 12u);
  EXPECT_EQ(un[6].Name, "Removing baits");
}

}  // namespace
}  // namespace qvl::install

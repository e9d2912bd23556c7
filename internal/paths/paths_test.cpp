#include "paths/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/hooks.h"
#include "base/testutil.h"

namespace qvl::paths {
namespace {

using testutil::TempDir;

TEST(Paths, LocationsFollowTheRoot) {
  EXPECT_EQ(DataDir(), "/Library/Application Support/Brisvane/Data");
  EXPECT_EQ(InstalledCLI(), "/Library/Application Support/Brisvane/Brisvane.app/Contents/MacOS/brisvc");
  EXPECT_EQ(InstalledService(), InstalledCLI());
  EXPECT_EQ(InstalledApp(), "/Applications/QVL.app/Contents/MacOS/qvl-app");
  EXPECT_EQ(PublicStatusFile(), "/Library/Application Support/Brisvane/Data/public/status.json");
  EXPECT_EQ(AppWelcomedFile(), "/Library/Application Support/Brisvane/Data/app/welcomed");
  Override o(Root, [] { return std::string("/tmp/r"); });
  EXPECT_EQ(ConfigFile(), "/tmp/r/Library/Application Support/Brisvane/Data/config.json");
  EXPECT_EQ(StateFile(), "/tmp/r/Library/Application Support/Brisvane/Data/state.json");
  EXPECT_EQ(AppBundle(), "/tmp/r/Applications/QVL.app");
}

TEST(Paths, CompareWithoutCase) {
  // Same compares names exactly: a name that differs only in case is
  // another file here.
  EXPECT_TRUE(Same("/Users/Ann/Documents/", "/Users/Ann/./Documents"));
  EXPECT_FALSE(Same("/Users/Ann/Documents/", "/users/ann/./documents"));
  EXPECT_FALSE(Same("/usr/local/bin/qvl", "/usr/local/bin/QVL"));
  EXPECT_TRUE(Same("", "."));
  EXPECT_TRUE(Same("/a/../../b//c/", "/b/c"));
  EXPECT_FALSE(Same("/a/../../b//c/", "/B/C"));
  EXPECT_FALSE(Same("/a/b", "/a/c"));
  EXPECT_EQ(Clean("x/../../y"), "../y");
  EXPECT_EQ(Clean("/"), "/");

  struct Case {
    std::string path, dir;
    bool under;
  } cases[] = {
      {"/a/b", "/a/b", false}, {"/a/b/c", "/A/B", true}, {"/a/bc", "/a/b", false},
      {"/a/b", "", false},     {"/x", "/", true},
      {"/a/b/../../etc", "/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Under(c.path, c.dir), c.under) << c.path << " in " << c.dir;
}

TEST(Paths, WinNameMessages) {
  struct Case {
    std::string part, err;
  } cases[] = {
      {"", "the path has an empty or odd part (\"\")"},
      {"..", "the path has an empty or odd part (\"..\")"},
      {std::string(255, 'a'), ""},
      {std::string(255, 'a') + "?", "\"" + std::string(255, 'a') + "?\" is too long for a file name"},
      {"a:b", "\"a:b\" has a character a file name can't have"},
      {"a\tb", "\"a\\tb\" has a character a file name can't have"},
      {"name. ", "\"name. \" ends in a dot or a space"},
      {"name.", "\"name.\" ends in a dot or a space"},
      {"aux", "\"aux\" is the name of a device on Windows"},
      {"AUX.json", "\"AUX.json\" is the name of a device on Windows"},
      {"con.txt", "\"con.txt\" is the name of a device on Windows"},
      {"Com1", "\"Com1\" is the name of a device on Windows"},
      {"lpt0 .log", "\"lpt0 .log\" is the name of a device on Windows"},
      {"COM\xc2\xb9", "\"COM\xc2\xb9\" is the name of a device on Windows"},
      {"clock$.x", "\"clock$.x\" is the name of a device on Windows"},
      {"console", ""},
      {"com10", ""},
      {"passwords.txt", ""},
      {"bad\xff", ""},
  };
  for (const auto& c : cases) {
    Status s = WinName(c.part);
    if (c.err.empty()) {
      EXPECT_TRUE(s) << c.part << ": " << s.error().Text();
    } else {
      ASSERT_FALSE(s) << c.part;
      EXPECT_EQ(s.error().Text(), c.err);
    }
  }
}

TEST(Paths, OpenRegularRefusesAllButOrdinaryFiles) {
  TempDir dir;
  testutil::WriteText(dir / "real.txt", "content");
  ASSERT_EQ(symlink((dir / "real.txt").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/null", (dir / "null-link").c_str()), 0);

  auto f = OpenRegular(dir / "link");
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->Name(), dir / "link");
  EXPECT_EQ(*f->ReadAll(), "content");

  for (std::string p : {dir.Path(), dir / "fifo", std::string("/dev/null"), dir / "null-link",
                        std::string("/proc/self/status"), std::string("/sys/kernel/uevent_seqnum")}) {
    auto r = OpenRegular(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().Text(), "open " + p + ": not an ordinary file");
    EXPECT_TRUE(Is(r.error(), ErrNotOrdinary));
  }
  auto missing = OpenRegular(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
}

TEST(Paths, FileIDDescribesThePathItself) {
  TempDir dir;
  testutil::WriteText(dir / "f", "x");
  ASSERT_EQ(symlink((dir / "f").c_str(), (dir / "l").c_str()), 0);
  const std::optional<std::string> found = FileID(dir / "f");
  ASSERT_TRUE(found);
  const std::string& id = *found;
  struct stat st {};
  ASSERT_EQ(lstat((dir / "f").c_str(), &st), 0);
  EXPECT_EQ(id.substr(id.find(':') + 1), fmt::format("{:x}", st.st_ino));
  const std::optional<std::string> lid = FileID(dir / "l");
  ASSERT_TRUE(lid);
  EXPECT_NE(*lid, id);
  EXPECT_FALSE(FileID(dir / "missing"));
}

}  // namespace
}  // namespace qvl::paths

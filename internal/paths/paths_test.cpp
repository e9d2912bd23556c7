/*
 * Checks the path helpers, from pure text rules up to real files on disk. The text tests are
 * tables of inputs and expected answers and touch no files. The opening and identity tests build
 * links, a fifo and very deep folders under a TempDir, then check what the helpers say about them.
 * The deep tree is made relative to open folders, since its full path is too long for one call.
 */
#include "paths/paths.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/hooks.h"
#include "base/testutil.h"

namespace qvl::paths {
namespace {

using testutil::TempDir;

// Root gives "" at first, so the real locations come out; under the Override the same functions
// put "/tmp/r" in front, which works only if they ask Root when called.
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

TEST(Paths, CompareExactly) {
  // Names are compared exactly: a name that differs only in case, in its
  // Unicode normalisation or by a trailing dot is another file here.
  EXPECT_TRUE(Same("/Users/Ann/Documents/", "/Users/Ann/./Documents"));
  EXPECT_FALSE(Same("/Users/Ann/Documents/", "/users/ann/./documents"));
  EXPECT_FALSE(Same("/usr/local/bin/qvl", "/usr/local/bin/QVL"));
  // The first name holds é as one code point (bytes c3 a9), the second as a plain e and a
  // combining accent (65 cc 81): they look alike but differ in bytes.
  EXPECT_FALSE(Same("/tmp/caf\u00e9", "/tmp/cafe\u0301"));
  EXPECT_FALSE(Same("/tmp/loot.zip", "/tmp/loot.zip."));
  EXPECT_TRUE(Same("", "."));
  EXPECT_TRUE(Same("/a/../../b//c/", "/b/c"));
  EXPECT_FALSE(Same("/a/../../b//c/", "/B/C"));
  EXPECT_FALSE(Same("/a/b", "/a/c"));
  // Clean and unclean forms of one path, either way round.
  for (const auto& [a, b, same] : std::initializer_list<std::tuple<const char*, const char*, bool>>{
           {"/", "//", true},        {"/a", "/a/", true},      {"a/b", "./a/b", true},  {"..", "../", true},
           {"/a/b", "/a/b/..", false}, {"a", "/a", false},     {".", "", true},         {"/a/..b", "/a/..b/.", true},
           {"/a/.b", "/a/b", false}, {"/a/b", "/a//b", true}}) {
    EXPECT_EQ(Same(a, b), same) << a << " " << b;
    EXPECT_EQ(Same(b, a), same) << b << " " << a;
  }
  // In a relative path the second ".." has no part left to cancel and must stay, or the result
  // would lie one folder too low.
  EXPECT_EQ(Clean("x/../../y"), "../y");
  EXPECT_EQ(Clean("/"), "/");
  EXPECT_EQ(Clean("/Tmp//GRAB/"), "/Tmp/GRAB");

  // "/a/bc" shows that a shared beginning isn't enough: the folder's name must end at a slash.
  // "/a/b/../../etc" is "/etc" once cleaned, so it has left "/a".
  struct Case {
    std::string path, dir;
    bool under;
  } cases[] = {
      {"/a/b", "/a/b", false},   {"/a/b/c", "/a/b", true},  {"/a/b/c", "/A/B", false},
      {"/a/bc", "/a/b", false},  {"/a/b", "", false},       {"/x", "/", true},
      {"/a/b/../../etc", "/a", false}, {"/a/b./c", "/a/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Under(c.path, c.dir), c.under) << c.path << " in " << c.dir;
}

TEST(Paths, WinNameMessages) {
  // An empty err means the name is accepted. The 256-character name ending in "?" breaks two rules
  // and must report its length, which fixes the order of those checks. Device names match in
  // either letter case on the text before the dot, without trailing spaces: "lpt0 .log" counts as
  // lpt0, while "com10" is an ordinary name.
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

  // A plain blocking open of the fifo would wait for a writer and hang the test. The /proc and
  // /sys entries report themselves as regular files, so their type alone can't refuse them; their
  // place has to.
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

// A folder chain below `dir` whose full path passes `length` bytes, made
// relative to each folder (the kernel takes no such path whole).
std::string deepFolder(const std::string& dir, size_t length) {
  std::string path = dir;
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; path.size() < length; ++i) {
    // A name takes 202 bytes, under the usual limit of 255, and 203 with its slash, so 4800 bytes
    // need about 24 folders.
    const std::string name = fmt::format("{:02d}", i) + std::string(200, 'd');
    EXPECT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
    const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
    path += "/" + name;
  }
  close(fd);
  return path;
}

// The base must be a leading part of dir that ends just before a slash, as the +1 skips that
// slash. O_EXCL makes a file that is already there a failure.
void writeAt(const std::string& dir, const std::string& base, const std::string& name, const std::string& text) {
  const int d = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(d, 0);
  const std::string rest = dir.substr(base.size() + 1) + "/" + name;
  // Relative to the base: short enough for the kernel here.
  const int f = openat(d, rest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  close(d);
  ASSERT_GE(f, 0) << strerror(errno);
  ASSERT_EQ(write(f, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(f);
}

TEST(Paths, OpenRegularTakesPathsLongerThanTheKernelDoes) {
  TempDir dir;
  const std::string deep = deepFolder(dir.Path(), 4800);
  // Cuts at a slash no further than offset 2000, so the base is a whole folder path, and both it
  // and the rest, some 3200 bytes at most, fit under Linux's PATH_MAX of 4096.
  const std::string base = deep.substr(0, deep.rfind('/', 2000));
  writeAt(deep, base, "loot.txt", "stolen");
  const std::string file = deep + "/loot.txt";
  ASSERT_GE(file.size(), 4800u);

  auto f = OpenRegular(file);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(*f->ReadAll(), "stolen");
  EXPECT_EQ(f->Name(), file);

  // Below the first PATH_MAX bytes no part may be a link, and ".." never
  // leads out to the device folders.
  const int b = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(symlinkat("/etc/hostname", b, (deep.substr(base.size() + 1) + "/link").c_str()), 0);
  close(b);
  EXPECT_FALSE(OpenRegular(deep + "/link"));
  // One "/.." for each slash in the absolute path climbs exactly to the root, so the text then
  // names /proc/self/status by way of the deep folder.
  std::string up = deep;
  for (size_t n = std::count(deep.begin(), deep.end(), '/'); n > 0; --n) up += "/..";
  auto proc = OpenRegular(up + "/proc/self/status");
  ASSERT_FALSE(proc);
  EXPECT_FALSE(OpenRegular(deep + "/missing"));
  EXPECT_TRUE(IsNotExist(OpenRegular(deep + "/missing").error()));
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
  // The link has an inode of its own, so an ID equal to the file's would mean the link had been
  // followed.
  EXPECT_NE(*lid, id);
  EXPECT_FALSE(FileID(dir / "missing"));
}

}  // namespace
}  // namespace qvl::paths

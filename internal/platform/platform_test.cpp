/*
 * Runs the platform helpers on fixed inputs and compares their answers with literal values. The
 * text parsers get hand-written tables, while one closing check reads the live mount table of the
 * test process. Two tests change process-wide state, the program table and an environment
 * variable, and put back what they found so that later tests see it unchanged.
 */
#include "platform/platform.h"

#include <stdlib.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

namespace qvl::platform {
namespace {

TEST(Platform, UnsupportedAnswersAsNotSupported) {
  Error e = Unsupported("the clipboard bait");
  EXPECT_EQ(e.Text(), "the clipboard bait is not supported on macOS yet");
  EXPECT_TRUE(Is(Wrap(e, "start"), ErrNotSupported));
  EXPECT_FALSE(Is(Error::New("not supported on macOS yet"), ErrNotSupported));
}

TEST(Platform, Constants) {
  // GID_MIN must not pass for UID_MIN, and the unreadable last UID_MAX must leave the 3000 already
  // read in place.
  UIDRange r = ParseLoginDefs("# comment\nUID_MIN   2000\nUID_MAX\t3000\nGID_MIN 5\nUID_MAX junk\n");
  EXPECT_EQ(r.min, 2000u);
  EXPECT_EQ(r.max, 3000u);
  UIDRange d = ParseLoginDefs("");
  EXPECT_EQ(d.min, 1000u);
  EXPECT_EQ(d.max, 60000u);
  EXPECT_FALSE(IsPerson(0));
  EXPECT_FALSE(IsPerson(65534));

  EXPECT_TRUE(IsTerminal("/dev/ttys001"));
  EXPECT_TRUE(IsTerminal("/dev/pts/3"));
  EXPECT_FALSE(IsTerminal("/dev/null"));
  EXPECT_EQ(Xattr("com.apple.quarantine"), "user.com.apple.quarantine");

  for (const char* p : {"/dev", "/dev/null", "/proc", "/proc/self/mem", "/sys/kernel"}) EXPECT_TRUE(IsDevicePath(p)) << p;
  // "/device" and "/procfs/x" start with the letters of a device folder, so a bare prefix match
  // would fail here.
  for (const char* p : {"/device", "/procfs/x", "/home/dev", "/"}) EXPECT_FALSE(IsDevicePath(p)) << p;
}

TEST(Platform, ProgramTableIsAHook) {
  EXPECT_EQ(Program("/bin/sh"), "/bin/sh");
  EXPECT_EQ(Program("/usr/bin/codesign"), "/usr/local/libexec/qvl/codesign");
  auto saved = Programs;
  Programs["/usr/bin/codesign"] = "/build/tools/codesign";
  EXPECT_EQ(Program("/usr/bin/codesign"), "/build/tools/codesign");
  Programs = saved;
}

TEST(Platform, FullDiskAccessFlagFollowsTheLoggerFolder) {
  const char* was = getenv("QVL_ESLOGGER_DIR");
  // Copied before the loop, because setenv and unsetenv may invalidate what getenv returned;
  // afterwards `was` only tells set from unset.
  const std::string saved = was ? was : "";
  struct Case {
    const char* value;  // nullptr: unset
    std::string want;
  };
  for (const Case& c : {Case{nullptr, "/var/lib/qvl/eslogger/full-disk-access"},
                        Case{"", "/var/lib/qvl/eslogger/full-disk-access"},
                        Case{"/tmp/state", "/tmp/state/full-disk-access"}}) {
    if (c.value) setenv("QVL_ESLOGGER_DIR", c.value, 1);
    else unsetenv("QVL_ESLOGGER_DIR");
    EXPECT_EQ(FullDiskAccessFlag(), c.want) << (c.value ? c.value : "(unset)");
  }
  if (was) setenv("QVL_ESLOGGER_DIR", saved.c_str(), 1);
  else unsetenv("QVL_ESLOGGER_DIR");
}

}  // namespace
}  // namespace qvl::platform

namespace qvl::platform {
namespace {

// The one reader of the mount table: what the freezer looks for (a control
// group hierarchy's top and its controllers) and the escaped paths.
TEST(Platform, MountTableLines) {
  // The minor number "x" and the line "garbage" drop two of the five lines, leaving three. The
  // third is "ro" as a mount but "rw" in its super options, so read_only must come from the
  // former.
  const auto m = ParseMountinfo(
      "37 31 0:34 / /sys/fs/cgroup/freezer rw,relatime - cgroup cgroup rw,cpu,freezer\n"
      "41 31 0:38 /sub /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"
      "30 22 0:26 / /mnt/a\\040b\\134c ro shared:3 - tmpfs tmpfs rw\n"
      "30 22 0:x / /bad rw - tmpfs tmpfs rw\n"
      "garbage\n");
  // Fatal, since the checks below index up to m[2].
  ASSERT_EQ(m.size(), 3u);
  EXPECT_TRUE(m[0].HasSuperOption("freezer"));
  EXPECT_FALSE(m[0].HasSuperOption("free"));
  EXPECT_EQ(m[0].fstype, "cgroup");
  EXPECT_EQ(m[1].root, "/sub");
  EXPECT_EQ(m[1].fstype, "cgroup2");
  EXPECT_EQ(m[2].point, "/mnt/a b\\c");
  EXPECT_TRUE(m[2].read_only);
  auto mine = MountTable();
  ASSERT_TRUE(mine) << mine.error().Text();
  EXPECT_TRUE(std::ranges::any_of(*mine, [](const MountEntry& e) { return e.point == "/"; }));
}

}  // namespace
}  // namespace qvl::platform

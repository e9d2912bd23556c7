#include "platform/freezer.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "base/hooks.h"
#include "platform/testchild.h"

namespace qvl::platform {
namespace {

using testutil::Child;

// A child that prints a line every 2 ms, for as long as it runs.
Child ticker() {
  return Child::Fork([](int out) {
    for (;;) {
      (void)!write(out, "x\n", 2);
      usleep(2000);
    }
  });
}

// Whether the child printed within `wait`. What it printed before is drained,
// and a line on its way as the state changed is let land first.
bool runs(Child& c, std::chrono::milliseconds wait) {
  auto drain = [&] {
    while (!c.ReadLine(std::chrono::milliseconds(5)).empty()) {
    }
  };
  drain();
  usleep(30'000);
  drain();
  return !c.ReadLine(wait).empty();
}

TEST(Freezer, HeldProcessStaysFrozenThroughSigcontUntilLetOut) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string name = "qvl.test." + std::to_string(getpid());
  auto restore = FreezerGroupName;
  FreezerGroupName = [name] { return name; };
  Child c = ticker();
  ASSERT_FALSE(c.ReadLine().empty());
  Status held = HoldInFreezer(c.UPid());
  if (!held && held.error().Text() == "no process freezer is mounted") GTEST_SKIP() << "no freezer here";
  ASSERT_TRUE(held) << held.error().Text();
  EXPECT_TRUE(InFreezer(c.UPid()));
  EXPECT_FALSE(runs(c, std::chrono::milliseconds(100)));
  // What the account itself could send changes nothing.
  kill(c.Pid(), SIGCONT);
  EXPECT_FALSE(runs(c, std::chrono::milliseconds(100)));
  // Held again: no second entry, still held.
  EXPECT_TRUE(HoldInFreezer(c.UPid()));
  ASSERT_TRUE(LetOutOfFreezer(c.UPid()));
  EXPECT_FALSE(InFreezer(c.UPid()));
  EXPECT_TRUE(runs(c, std::chrono::seconds(3)));  // a loaded machine may take a while to run it again
  // Letting out what isn't held leaves it where it is.
  EXPECT_TRUE(LetOutOfFreezer(c.UPid()));
  // A frozen process still dies of SIGKILL once let out.
  ASSERT_TRUE(HoldInFreezer(c.UPid()));
  kill(c.Pid(), SIGKILL);
  EXPECT_TRUE(LetOutOfFreezer(c.UPid()));
  c.Reap();
  FreezerGroupName = restore;
  // The test's group goes with it (the unified or the v1 hierarchy).
  for (const char* top : {"/sys/fs/cgroup/", "/sys/fs/cgroup/unified/", "/sys/fs/cgroup/freezer/"})
    rmdir((std::string(top) + name).c_str());
}

// A held process goes back to its own group whoever lets it go: a program
// other than the one that held it (a command, a later run of the service)
// learns the group only from the hold's record, and puts it back there; when
// that group is gone, in the nearest one above it.
TEST(Freezer, LetGoPutsItBackInTheGroupItCameFrom) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  if (FreezerHierarchy().empty()) GTEST_SKIP() << "no freezer here";
  const std::string name = "qvl.test-home-" + std::to_string(getpid());
  auto restore = FreezerGroupName;
  FreezerGroupName = [name] { return name + ".frozen"; };
  testutil::OwnGroup own(name);
  ASSERT_TRUE(own.Ok());
  Child c = ticker();
  ASSERT_FALSE(c.ReadLine().empty());
  ASSERT_TRUE(own.Take(c.Pid()));
  // Held by another program, which tells its record where the process was.
  auto heldElsewhere = [&] {
    Child holder = Child::Fork([&](int out) {
      std::string text;
      if (HoldInFreezer(c.UPid()))
        for (const std::string& line : HomeGroups(c.UPid())) text += line + "\t";
      text += "\n";
      (void)!write(out, text.data(), text.size());
    });
    std::vector<std::string> lines;
    std::string text = holder.ReadLine();
    for (size_t at = 0, tab; (tab = text.find('\t', at)) != std::string::npos; at = tab + 1)
      lines.push_back(text.substr(at, tab - at));
    holder.Reap();
    return lines;
  };
  std::vector<std::string> record = heldElsewhere();
  ASSERT_TRUE(InFreezer(c.UPid()));
  EXPECT_TRUE(std::ranges::any_of(record, [&](const std::string& l) { return l.ends_with(":" + own.path); }));
  ASSERT_TRUE(LetOutOfFreezer(c.UPid(), record));
  EXPECT_TRUE(own.Holds(c.Pid()));
  EXPECT_TRUE(runs(c, std::chrono::seconds(3)));

  // A record naming a place outside the hierarchy is not followed: the
  // parent's group takes it.
  (void)heldElsewhere();
  const std::vector<std::string> hostile = {"0::/../../tmp", "1:freezer:/../../tmp"};
  ASSERT_TRUE(LetOutOfFreezer(c.UPid(), hostile));
  EXPECT_FALSE(InFreezer(c.UPid()));
  EXPECT_FALSE(own.Holds(c.Pid()));
  ASSERT_TRUE(own.Take(c.Pid()));

  // Its group went away meanwhile (its session ended): the one above it.
  record = heldElsewhere();
  ASSERT_TRUE(InFreezer(c.UPid()));
  ASSERT_EQ(rmdir((own.top + own.path).c_str()), 0);
  ASSERT_TRUE(LetOutOfFreezer(c.UPid(), record));
  EXPECT_TRUE(own.Holds(c.Pid(), own.outer));
  EXPECT_TRUE(runs(c, std::chrono::seconds(3)));

  c.Kill();
  FreezerGroupName = restore;
  rmdir((own.top + "/" + name + ".frozen").c_str());
}

TEST(Freezer, GoneProcessFails) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  Child c = ticker();
  const uint32_t pid = c.UPid();
  c.Kill();
  EXPECT_FALSE(HoldInFreezer(pid));
  EXPECT_FALSE(InFreezer(pid));
}

}  // namespace
}  // namespace qvl::platform

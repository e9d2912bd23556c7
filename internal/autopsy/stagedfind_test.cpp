/*
 * Runs the staged-file search against real files in temporary folders and checks what it lists,
 * what it passes over and where its limits cut in. The search tests share one shape: build a tree,
 * call findStaged, then compare the paths found, the folders reported as searched or the counts.
 * File times decide both the cut-off and the order of the list, so steps whose order matters are
 * separated by tick. The last tests call the helpers beside the search directly: those for the
 * program's own code, for copies of the program and for second names of decoys.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "autopsy/staged.h"
#include "baits/owner.h"
#include "base/hooks.h"
#include "base/testutil.h"
#include "paths/paths.h"

namespace qvl::autopsy {
namespace {

using testutil::TempDir;
using testutil::WriteText;

// File times come from the kernel's coarse clock; a short pause puts two
// files, or a file and a reading of the clock, in a known order.
void tick() { std::this_thread::sleep_for(std::chrono::milliseconds(15)); }

// Keeps the order of the list, so comparing the result also checks the sort.
std::vector<std::string> pathsOf(const std::vector<Staged>& found) {
  std::vector<std::string> out;
  for (const Staged& s : found) out.push_back(s.Path);
  return out;
}

// Makes f0 to f(n-1), creating the folder first. The files are empty, so thousands are cheap, yet
// each still counts as one entry against the search's limits.
void emptyFiles(const std::string& dir, int n) {
  std::filesystem::create_directories(dir);
  for (int i = 0; i < n; ++i) close(open((dir + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
}

TEST(FindStaged, ListsNewRegularFilesNewestFirstWithinTheirDepth) {
  TempDir tmp;
  const std::string a = tmp / "A", b = tmp / "B";
  WriteText(a + "/old.txt", "before the program");
  tick();
  const Time since = Now();
  tick();
  WriteText(tmp / "decoys/passwords.txt", "fake");  // planted now, outside the folders searched
  WriteText(a + "/first.txt", "1");
  WriteText(a + "/LEAVE.me", "left out");
  WriteText(a + "/lib.so", "its own code");
  WriteText(a + "/sub/deeper/too-deep.txt", "depth 2");
  WriteText(b + "/sub/not-walked.txt", "depth 1 of a depth-0 folder");
  WriteText(tmp / "elsewhere/x.txt", "reached only through a link");
  // Neither link is followed: visit has statx look at the link itself, which is neither a folder
  // nor a regular file, so elsewhere/x.txt stays unseen.
  symlink((a + "/first.txt").c_str(), (a + "/file-link").c_str());
  symlink((tmp / "elsewhere").c_str(), (a + "/folder-link").c_str());
  // A hard link is a regular file to statx, and the decoy was planted after `since`, so only the
  // twin test can drop this one.
  link((tmp / "decoys/passwords.txt").c_str(), (a + "/twin").c_str());
  mkfifo((a + "/pipe").c_str(), 0600);
  // Sparse files give the sizes without writing the bytes. One byte over the limit is dropped,
  // while a file of exactly kStagedLargest is kept.
  const int big = open((a + "/huge.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_EQ(ftruncate(big, kStagedLargest + 1), 0);
  close(big);
  const int edge = open((a + "/at-the-limit.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_EQ(ftruncate(edge, kStagedLargest), 0);
  close(edge);
  tick();
  WriteText(a + "/sub/second.txt", "22");
  tick();
  WriteText(b + "/third.txt", "333");

  const baitTwins twins = newBaitTwins({{tmp / "decoys/passwords.txt", "Decoy passwords"}});
  // Folder a is asked for twice. The second time, at depth 0, goes no deeper than the first, so
  // nothing is read again, and paths::Same keeps it from being reported twice. The missing folder
  // fails to open and is skipped.
  const stagedSearch s = findStaged(
      {{a, 1}, {tmp / "missing", 3}, {b, 0}, {a, 0}}, since, {a + "/LEAVE.me"}, tmp / "evidence",
      [&](const std::string& p) { return ownCode(p, {}, {paths::Clean(a)}); },
      [&](const std::string& p) { return twins.is(p); });

  // too-deep.txt lies two folders below a, which is asked for at depth 1, and b/sub is not entered
  // at depth 0.
  EXPECT_EQ(pathsOf(s.found), (std::vector<std::string>{b + "/third.txt", a + "/sub/second.txt",
                                                         a + "/at-the-limit.bin", a + "/first.txt"}));
  EXPECT_EQ(s.found[0].Size, 3);
  EXPECT_FALSE(s.found[0].Appeared.Before(since));
  EXPECT_EQ(s.where, (std::vector<std::string>{a, b}));
  // lib.so sits directly in a code folder and has a code extension, so its 12 bytes are added to
  // that folder's total and it is not listed.
  const std::vector<Unpacked> mine = unpackedList(s.mine);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].Dir, a);
  EXPECT_EQ(mine[0].Files, 1);
  EXPECT_EQ(mine[0].Size, 12);
}

// Names are compared exactly, as this system's files are: a name that
// differs from one left out only in case, normalisation or a trailing dot is
// another file and is listed, and twins are each listed once. A file deeper
// than the kernel takes a path to is found too.
TEST(FindStaged, TwinNamesAreOtherFiles) {
  TempDir tmp;
  const std::string d = tmp / "stage";
  struct Case {
    std::string name;
    bool listed;
  } cases[] = {
      {"grab", false},          {"GRAB", true},           {"Grab", true},
      {"passwords.txt", false}, {"Passwords.txt", true},  {"passwords.txt.", true},
      {"loot.zip", true},       {"LOOT.zip", true},       {"loot.zip.", true},
      {"caf\u00e9.zip", true},  {"cafe\u0301.zip", true},
  };
  for (const Case& c : cases) WriteText(d + "/" + c.name, c.name);
  // Each name is a little over 240 bytes, so about twenty nested folders pass 5,000 bytes, more
  // than PATH_MAX. They must be made one step at a time from the parent's descriptor, which is
  // also how the walk opens them.
  std::string deep = d + "/deep";
  std::filesystem::create_directories(deep);
  int fd = open(deep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; deep.size() < 5000; ++i) {
    const std::string name = std::to_string(i) + std::string(240, 'd');
    ASSERT_EQ(mkdirat(fd, name.c_str(), 0700), 0);
    const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
    deep += "/" + name;
  }
  close(openat(fd, "loot.txt", O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  close(fd);

  // Time 0 makes the files count as new and null tests are skipped, so the two names left out
  // decide the result. Depth 40 is more than the nesting made above.
  const stagedSearch s =
      findStaged({{d, 40}}, Time::Unix(0), {d + "/grab", d + "/passwords.txt"}, "", nullptr, nullptr);
  const std::vector<std::string> found = pathsOf(s.found);
  for (const Case& c : cases)
    EXPECT_EQ(std::ranges::count(found, d + "/" + c.name), c.listed ? 1 : 0) << c.name;
  EXPECT_EQ(std::ranges::count(found, deep + "/loot.txt"), 1);
  EXPECT_GE(deep.size(), 5000u);
}

TEST(FindStaged, NeverWalksTheEvidenceOrTheServiceData) {
  TempDir tmp;
  Override root(paths::Root, [&] { return tmp.Path(); });
  const std::string data = paths::DataDir(), evidence = tmp / "evidence";
  const Time since = Time::Unix(0);
  WriteText(data + "/alerts/a.json", "{}");
  WriteText(evidence + "/1/staged/copy", "x");
  WriteText(tmp / "loot.txt", "taken");
  // By name this link is outside the data folder, but it resolves into it. The search compares the
  // real path too, which is what refuses the link when it is asked for directly.
  symlink(data.c_str(), (tmp / "data-link").c_str());

  // Walking the temporary folder meets the data and the evidence on the way down, where descend
  // refuses them. The other three folders are refused before they are opened, so they do not
  // appear in s.where.
  const stagedSearch s = findStaged({{tmp.Path(), 8}, {data, 2}, {evidence, 2}, {tmp / "data-link", 2}}, since, {},
                                    evidence, nullptr, nullptr);
  EXPECT_EQ(pathsOf(s.found), std::vector<std::string>{tmp / "loot.txt"});
  EXPECT_EQ(s.where, std::vector<std::string>{tmp.Path()});
}

TEST(FindStaged, KeepsToItsEntryAndListingLimits) {
  TempDir tmp;
  const auto allMine = [](const std::string&) { return true; };
  // One folder: at most 3,000 of its entries are read.
  emptyFiles(tmp / "one", kFolderEntries + 5);
  // Counting the files as the program's own gets past the listing limit: s.found is cut to
  // kStagedListed, the totals in s.mine are not.
  stagedSearch s = findStaged({{tmp / "one", 0}}, Time::Unix(0), {}, "", allMine, nullptr);
  ASSERT_EQ(s.mine.dirs.size(), 1u);
  EXPECT_EQ(s.mine.dirs.begin()->second.Files, kFolderEntries);

  // At most 200 are listed, the newest.
  s = findStaged({{tmp / "one", 0}}, Time::Unix(0), {}, "", nullptr, nullptr);
  ASSERT_EQ(s.found.size(), kStagedListed);
  EXPECT_TRUE(std::is_sorted(s.found.begin(), s.found.end(),
                             [](const Staged& x, const Staged& y) { return y.Appeared.Before(x.Appeared); }));

  // At most 30,000 entries in all, folders included.
  for (int i = 0; i < 10; ++i) emptyFiles(tmp / ("many/d" + std::to_string(i)), kFolderEntries);
  // Reading "many" takes 10 entries for its subfolders. Nine full subfolders bring that to 27,010,
  // so the tenth gets 2,990 before the total reaches 30,000. The files counted are therefore the
  // limit less those 10 folders.
  s = findStaged({{tmp / "many", 1}, {tmp / "one", 0}}, Time::Unix(0), {}, "", allMine, nullptr);
  int counted = 0;
  for (const auto& [dir, u] : s.mine.dirs) counted += u.Files;
  EXPECT_EQ(counted, kSearchEntries - 10);
  EXPECT_EQ(s.mine.dirs.count(tmp / "one"), 0u) << "nothing is left for a later folder";
}

// The folders a run asks for overlap (the home and its Downloads, the
// program's folder, the folders of its open files): each folder's entries
// are read once, and a folder asked for deeper than before only goes deeper.
TEST(FindStaged, ReadsEachFolderOnce) {
  TempDir tmp;
  const std::string home = tmp / "home", dl = home + "/Downloads";
  emptyFiles(home, 3);                 // 3 files and Downloads
  emptyFiles(dl, 4);                   // 4 files and x
  emptyFiles(dl + "/x", 2);            // 2 files and y
  emptyFiles(dl + "/x/y", 1);          // 1 file
  WriteText(dl + "/x/y/loot.txt", "taken");
  symlink(home.c_str(), (tmp / "home-link").c_str());
  // Entries read in home, Downloads, x and y, files and subfolders together: 14, of which 11 are
  // files.
  const int all = 4 + 5 + 3 + 2;

  // The first request reads Downloads and x but stops above y. The second reads home and meets
  // Downloads again, no deeper. Only the third goes further, reusing the stored subfolder names to
  // reach y. The rest add no reading, as the link and the trailing slash resolve to folders
  // already walked.
  const stagedSearch s = findStaged({{dl, 1},              // Downloads
                                     {home, 1},            // the home folder
                                     {dl, 2},              // the program's folder
                                     {dl + "/x", 0},       // the folder of a file it holds open
                                     {tmp / "home-link", 1},  // a top folder given through a link
                                     {dl + "/", 0}},
                                    Time::Unix(0), {}, "", nullptr, nullptr);
  EXPECT_EQ(s.looked, all);
  EXPECT_EQ(s.found.size(), 11u);
  EXPECT_TRUE(std::ranges::any_of(s.found, [&](const Staged& f) { return f.Path == dl + "/x/y/loot.txt"; }))
      << "reached once Downloads is asked for two levels deep";
  // Folders are reported as they were asked for, not by where they lie, so home-link is listed
  // beside home.
  EXPECT_EQ(s.where, (std::vector<std::string>{dl, home, dl + "/x", tmp / "home-link"}));
}

// Files of other accounts are passed over when the accounts are known.
TEST(FindStaged, OnlyTheGivenAccountsFiles) {
  TempDir tmp;
  for (const auto& [name, uid] : std::vector<std::pair<std::string, uid_t>>{{"mine", 1000}, {"root", 0}, {"other", 1001}}) {
    WriteText(tmp / name, "x");
    // Giving a file to another account needs root's rights, so without them the test stops here.
    ASSERT_EQ(lchown((tmp / name).c_str(), uid, uid), 0);
  }
  // Cuts the temporary folder and its slash off each path, and sorts, because the search orders by
  // time first.
  const auto names = [&](const std::optional<std::set<uint32_t>>& owners) {
    std::vector<std::string> out;
    for (const Staged& s : findStaged({{tmp.Path(), 0}}, Time::Unix(0), {}, "", nullptr, nullptr, owners).found)
      out.push_back(s.Path.substr(tmp.Path().size() + 1));
    std::ranges::sort(out);
    return out;
  };
  EXPECT_EQ(names(std::set<uint32_t>{1000}), std::vector<std::string>{"mine"});
  EXPECT_EQ(names(std::set<uint32_t>{0}), std::vector<std::string>{"root"});
  EXPECT_EQ(names(std::nullopt), (std::vector<std::string>{"mine", "other", "root"}));
}

TEST(OwnCode, CodeFilesAndCodeFolders) {
  const std::set<std::string> files = {paths::Clean("/opt/App/run.bin")};
  const std::set<std::string> folders = {paths::Clean("/tmp/_MEI123")};
  EXPECT_TRUE(ownCode("/opt/App/run.bin", files, folders));
  EXPECT_FALSE(ownCode("/opt/app/RUN.bin", files, folders)) << "another file here";
  EXPECT_TRUE(ownCode("/tmp/_MEI123/python311.DLL", files, folders));
  // Folder names must match in case, though the extension need not, as python311.DLL above shows.
  // Only the file's direct parent counts, so a subfolder of a code folder does not qualify.
  EXPECT_FALSE(ownCode("/tmp/_mei123/x.pyd", files, folders));
  EXPECT_FALSE(ownCode("/tmp/_MEI123/stolen.txt", files, folders));
  EXPECT_FALSE(ownCode("/tmp/_MEI123/sub/x.dll", files, folders));
  EXPECT_FALSE(ownCode("/tmp/other/x.dll", files, folders));

  // An archive without members is not all code, and one member with a finding in its What field is
  // enough to say no.
  EXPECT_FALSE(allCode({}));
  EXPECT_TRUE(allCode({{"a.dll", 1, ""}, {"lib/b.SO", 2, ""}}));
  EXPECT_FALSE(allCode({{"a.dll", 1, ""}, {"notes.txt", 2, ""}}));
  EXPECT_FALSE(allCode({{"a.dll", 1, "a bait (x): fake, nothing lost"}}));

  // The totals are kept in a map by folder, so the list comes out in path order, /t/a first,
  // whatever order the files were added in.
  unpackedSet c;
  addMine(c, Staged{.Path = "/t/b/x.dll", .Size = 10});
  addMine(c, Staged{.Path = "/t/a/y.dll", .Size = 1});
  addMine(c, Staged{.Path = "/t/b/z.dll", .Size = 5});
  const std::vector<Unpacked> list = unpackedList(c);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Dir, "/t/a");
  EXPECT_EQ(list[1].Dir, "/t/b");
  EXPECT_EQ(list[1].Files, 2);
  EXPECT_EQ(list[1].Size, 15);
}

TEST(SelfCopy, SameSizeAndCRCElsewhere) {
  Override<std::function<uint32_t()>> notRoot{baits::EffectiveUID, [] { return 1000u; }};
  TempDir tmp;
  const std::string program(5000, 'p');
  WriteText(tmp / "stealer", program);
  WriteText(tmp / "copy", program);
  WriteText(tmp / "other", std::string(5000, 'q'));
  WriteText(tmp / "short", "p");

  // One budget serves every selfCopy below, so the bytes it has left show exactly which files were
  // read.
  budget b;
  selfCopy self = newSelfCopy(tmp / "stealer", {}, b);
  EXPECT_TRUE(self.is(tmp / "copy", 5000));
  EXPECT_EQ(kBudgetBytes - b.bytes, 10000) << "the program and the copy";
  EXPECT_FALSE(self.is(tmp / "other", 5000));
  EXPECT_EQ(kBudgetBytes - b.bytes, 15000) << "the program's CRC is kept";
  EXPECT_FALSE(self.is(tmp / "short", 1)) << "sizes differ: nothing read";
  EXPECT_FALSE(self.is(tmp / "stealer", 5000)) << "the program itself";
  EXPECT_EQ(kBudgetBytes - b.bytes, 15000);

  EXPECT_FALSE(newSelfCopy("", {}, b).is(tmp / "copy", 5000));
  // A program of size 0 is refused before any CRC, or every empty file would pass for a copy of
  // it.
  WriteText(tmp / "empty", "");
  EXPECT_FALSE(newSelfCopy(tmp / "empty", {}, b).is(tmp / "short", 0));
  // This needs a new selfCopy, since the first already keeps the program's CRC. With no CRC to be
  // had, the answer is no.
  b.out = true;
  EXPECT_FALSE(newSelfCopy(tmp / "stealer", {}, b).is(tmp / "copy", 5000)) << "a spent budget reads nothing";
}

TEST(BaitTwins, TheSameFileUnderAnotherName) {
  TempDir tmp;
  WriteText(tmp / "decoy", "fake");
  WriteText(tmp / "copy", "fake");
  link((tmp / "decoy").c_str(), (tmp / "twin").c_str());
  // The file that is gone gets no identity here. The copy has the decoy's size and text but its
  // own inode, so it is no twin.
  const baitTwins twins = newBaitTwins({{tmp / "decoy", "Decoy"}, {tmp / "gone", "Gone"}});
  EXPECT_TRUE(twins.is(tmp / "twin"));
  EXPECT_TRUE(twins.is(tmp / "decoy"));
  EXPECT_FALSE(twins.is(tmp / "copy"));
  EXPECT_TRUE(twins.is(tmp / "gone"));  // no longer there to look at: passed over
}

}  // namespace
}  // namespace qvl::autopsy

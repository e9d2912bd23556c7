/*
 * Checks the autopsy from its small texts up to whole runs: wording, verdicts on hand-made
 * findings, the evidence folder with its caps, and Run on staged folders and on a real stopped
 * process. Tests of Run replace functions in RunOptions and leave the others empty, so the steps
 * behind those are skipped and one behaviour stands alone. Many files are handed to other accounts
 * with lchown, because ownership decides both which files count as staged and how they are copied.
 * Big files are only given a length, not filled.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "autopsy/run.h"
#include "base/files.h"
#include "base/hooks.h"
#include "base/testutil.h"
#include "base/text.h"
#include "paths/paths.h"
#include "platform/testchild.h"
#include "procinfo/procinfo.h"

namespace qvl::autopsy {
namespace {

using namespace std::chrono_literals;

TEST(AutopsyTexts, DurJoinNamesAndLower) {
  EXPECT_EQ(dur(999ms), "999 ms");
  EXPECT_EQ(dur(1500ms), "1.5 s");
  // Minutes are cut, not rounded: 90 s is one and a half minutes and would round to 2.
  EXPECT_EQ(dur(90s), "1 min");
  EXPECT_EQ(dur(1h), "1.0 h");
  EXPECT_EQ(joinNames({}), "nothing");
  EXPECT_EQ(joinNames({"a", "b"}), "a and b");
  EXPECT_EQ(joinNames({"a", "b", "c"}), "a, b and c");
  // Of seven names five are shown, and the other two are only counted.
  EXPECT_EQ(joinNames({"a", "b", "c", "d", "e", "f", "g"}), "a, b, c, d, e and 2 more places your secrets are kept");
  EXPECT_EQ(lower("The x"), "the x");
  // Only an ordinary capital is lowered; an abbreviation at the start keeps its letters.
  EXPECT_EQ(lower("QVL x"), "QVL x");
  EXPECT_EQ(baseName("C:\\a\\b.txt"), "b.txt");
  const Time now = Time::Unix(1700000000).Local();
  // day compares with the present, so the clock is pinned to the instant the expectations are
  // built from.
  Override clk(hooks::Now, [&] { return now; });
  const Civil c = now.Fields();
  // Adding 23 and taking the remainder steps back one hour without going negative: hour 0 gives
  // 23.
  EXPECT_EQ(day(now.Add(-1h)), fmt::format("{:02d}:{:02d}", (c.hour + 23) % 24, c.minute));
  // In UTC the two instants are 01:13 and 22:13 on the same 14 November, so it is the distance in
  // hours, not a new calendar day, that brings the date. The month holds in every time zone.
  EXPECT_TRUE(day(now.Add(-21h)).starts_with("Nov "));
  EXPECT_EQ(relBait(now.Add(-90s), now), "1 min before it opened the bait");
  EXPECT_EQ(relBait(now.Add(1500ms), now), "1.5 s after it opened the bait");
}

// Since equals the start time that the verdict test gives the program, so the watch covers its
// whole life. With two files and Absent unset, the store counts as present.
recorder::Coverage watchedStore(std::string id, std::string name, std::string kind) {
  return recorder::Coverage{.Store = id, .Name = name, .Kind = kind, .Files = 2, .Watched = true,
                            .Since = Time::Unix(1700000000)};
}

// The base findings are a clean case with a working recorder and one watched store. Each block
// copies them and changes one thing, so a different answer can be traced to that change.
TEST(AutopsyDecide, Headlines) {
  findings f;
  f.recOK = true;
  f.start = Time::Unix(1700000000);
  f.rec.Stores = {watchedStore("chrome", "your Chrome", "browser")};
  RunOptions nothing;
  // Answers "nothing" whatever the findings hold. Both writers stay empty, which decide has to
  // accept.
  nothing.NetCheck = [](const auto&, bool, const findings&) { return NetVerdict{.Verdict = "nothing"}; };

  {  // no read, nothing unsure
    Autopsy a;
    decide(a, f, nothing);
    EXPECT_EQ(a.Answer, "no-sign");
    EXPECT_TRUE(a.Headline.starts_with("No sign it read anything real. QVL was watching your Chrome (since "));
  }
  {  // a read, nothing sent: no steps
    findings r = f;
    // The read falls ten seconds after the start, inside the watched time.
    r.rec.Reads = {recorder::Read{.Store = "chrome", .StoreName = "your Chrome", .Kind = "browser",
                                  .Path = "/h/Login Data", .First = Time::Unix(1700000010)}};
    Autopsy a;
    decide(a, r, nothing);
    EXPECT_EQ(a.Answer, "read");
    EXPECT_EQ(a.Headline, "It opened your Chrome, but it was frozen before it sent anything: nothing left this Mac. "
                          "End it; you don't need to change anything.");
    EXPECT_TRUE(a.Steps.empty());
    Autopsy b;
    // Same read, but now the default network check runs on findings whose netOK is false. It can't
    // vouch that nothing was sent, so the headline turns urgent and the browser gets its step.
    decide(b, r, RunOptions{});
    EXPECT_EQ(b.Headline, "It opened your Chrome. Act on it now.");
    ASSERT_EQ(b.Steps.size(), 1u);
    EXPECT_TRUE(b.Steps[0].starts_with("Your Chrome: from another device, sign out"));
  }
  {  // the recorder off: cannot tell, every present store gets a step
    findings u = f;
    // There is no read in these findings either, yet without a working recorder that proves
    // nothing: the answer must not be "no-sign". The reason text is expected word for word inside
    // the headline.
    u.recOK = false;
    u.recWhy = "it's switched off (turn it on `qvl recorder on`)";
    Autopsy a;
    decide(a, u, RunOptions{});
    EXPECT_EQ(a.Answer, "cannot-tell");
    EXPECT_EQ(a.Headline, "QVL can't tell whether it read anything real. The flight recorder, which notes who opens "
                          "your real passwords, cookies and keys, wasn't running: it's switched off (turn it on `qvl "
                          "recorder on`).");
    EXPECT_EQ(a.Steps.size(), 1u);
  }
}

TEST(AutopsyEvidence, ReadmeAndIDs) {
  const std::string r = readmeText("20240102-030405-abcd");
  EXPECT_EQ(std::count(r.begin(), r.end(), '\n'), 22);
  EXPECT_TRUE(r.starts_with("QVL evidence for alert 20240102-030405-abcd\n===="));
  EXPECT_NE(r.find("(also: qvl report 20240102-030405-abcd)\n"), std::string::npos);
  EXPECT_TRUE(validAlertID("20240102-030405-abcd"));
  // Each one breaks a different rule: a path, upper-case hex, three digits at the end instead of
  // four, a letter in the date, and nothing at all.
  for (const char* bad : {"../../etc", "20240102-030405-ABCD", "20240102-030405-abc", "2024010a-030405-abcd", ""})
    EXPECT_FALSE(validAlertID(bad)) << bad;
}

// 600 chunks of 1 MiB go in against a cap of 512 MiB, so the last 88 must be dropped.
TEST(AutopsyEvidence, MemoryImageStopsAtTheCap) {
  testutil::TempDir tmp;
  memImage m(tmp.Path() + "/20240102-030405-abcd/memory", 42);
  const std::string chunk(size_t{1} << 20, 'x');
  // The addresses follow one another without a gap, so the expected index below also shows that
  // neighbouring chunks aren't merged.
  for (int i = 0; i < 600; ++i) m.write(0x1000 + uint64_t(i) * chunk.size(), chunk);
  // Reaching the cap is not an error: close still succeeds, and full() is what tells.
  ASSERT_TRUE(m.close());
  EXPECT_TRUE(m.full());
  struct stat st {};
  // Nothing above created these folders, so the image has to make them itself.
  ASSERT_EQ(stat((tmp.Path() + "/20240102-030405-abcd/memory/pid-42.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kMemoryImageCap);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto idx = ReadFile(tmp.Path() + "/20240102-030405-abcd/memory/pid-42.regions.txt");
  ASSERT_TRUE(idx);
  EXPECT_TRUE(idx->starts_with("# address size offset-in-pid-42.bin\n0x1000 1048576 0\n"));
  // One heading and 512 regions: the dropped chunks leave no line in the index.
  EXPECT_EQ(std::count(idx->begin(), idx->end(), '\n'), 513);
}

// ftruncate sets the length without writing data, so files of hundreds of megabytes take hardly
// any disk. A failed assertion in here leaves only this helper, not the test that called it.
void sparse(const std::string& path, int64_t size) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, size), 0);
  close(fd);
}

// The folders hold 400 + 500 + 1700 = 2600 MiB against a cap of 2048. Dropping the oldest memory
// leaves 2200, still too much; dropping the next leaves 1800, which fits, so the staged file
// stays.
TEST(AutopsyEvidence, PruneOldestMemoryFirst) {
  testutil::TempDir tmp;
  const std::string root = tmp.Path();
  sparse(root + "/20240101-000000-aaaa/memory/pid-1.bin", int64_t{400} << 20);
  sparse(root + "/20240102-000000-bbbb/memory/pid-2.bin", int64_t{400} << 20);
  sparse(root + "/20240102-000000-bbbb/staged/00-x", int64_t{100} << 20);
  sparse(root + "/20240103-000000-cccc/program/x.sample", int64_t{1700} << 20);
  // The newest folder is the one to keep: it is the largest by far and still must not be touched.
  auto removed = pruneEvidence(root, root + "/20240103-000000-cccc", kEvidenceCap, Now());
  EXPECT_EQ(removed, (std::vector<std::string>{root + "/20240101-000000-aaaa/memory", root + "/20240102-000000-bbbb/memory"}));
  // A folder that lost its memory image says so itself, so a later reader knows why it is missing.
  auto note = ReadFile(root + "/20240101-000000-aaaa/removed.txt");
  ASSERT_TRUE(note);
  EXPECT_NE(note->find(": QVL removed memory/ from this folder to make room for newer evidence.\n"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(root + "/20240102-000000-bbbb/staged/00-x"));
}

TEST(AutopsyEvidence, StagedCopiesWithinTheirCapAndNoLinksFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "copies are made as the file's owner";
  testutil::TempDir tmp;
  const std::string src = tmp.Path() + "/src";
  Autopsy a;
  for (int i = 0; i < 3; ++i) {
    sparse(src + "/f" + std::to_string(i), int64_t{60} << 20);
    // Marked as held open though no process holds them: the flag is set by hand, and the archive
    // below is listed without it.
    a.Staged.push_back(Staged{.Path = src + "/f" + std::to_string(i), .Size = int64_t{60} << 20, .HeldOpen = true});
  }
  sparse(src + "/a.zip", int64_t{30} << 20);
  // Copies are read as the account that controls the files, never as root.
  for (const auto& e : std::filesystem::recursive_directory_iterator(src)) ASSERT_EQ(lchown(e.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(lchown(src.c_str(), 65534, 65534), 0);
  // The account that reads the files must be able to pass through the temporary folder, which it
  // doesn't own.
  ASSERT_EQ(chmod(tmp.Path().c_str(), 0755), 0);
  a.Staged.push_back(Staged{.Path = src + "/a.zip", .Size = int64_t{30} << 20, .Archive = "zip"});
  const std::string root = tmp.Path() + "/evidence";
  const std::string id = "20240102-030405-abcd";
  ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((root + "/" + id).c_str(), 0700), 0);
  // A link planted where the README goes is replaced, its target untouched.
  ASSERT_EQ(symlink((tmp.Path() + "/victim").c_str(), (root + "/" + id + "/README.txt").c_str()), 0);
  Case c{.AlertID = id, .Test = true};
  RunOptions o{.EvidenceDir = root};
  ASSERT_TRUE(saveEvidence(a, nullptr, c, o));
  // Writing through the link would have created this file.
  EXPECT_FALSE(std::filesystem::exists(tmp.Path() + "/victim"));
  // f0 and the archive take 60 + 30 = 90 of the 100 MB. With either of the other two at 60 the
  // total would pass the cap.
  EXPECT_EQ(a.Staged[0].Saved, root + "/" + id + "/staged/00-f0");
  EXPECT_EQ(a.Staged[1].Saved, "");
  // The number in front is the file's place in the list, so the fourth file is 03 even though 01
  // and 02 have no copy.
  EXPECT_EQ(a.Staged[3].Saved, root + "/" + id + "/staged/03-a.zip");
  EXPECT_FALSE(std::filesystem::exists(root + "/" + id + "/program"));
  // What the cap left without a copy is named.
  EXPECT_EQ(a.Notes, std::vector<std::string>{"QVL kept no copy of these files (its copies of collected files stop at "
                                              "100 MB): " + src + "/f1, " + src + "/f2"});
  // The ID would lead out of the evidence folder, so saving has to refuse it.
  EXPECT_FALSE(saveEvidence(a, nullptr, Case{.AlertID = "../x"}, o));

  // So is a file that couldn't be copied, with why.
  Autopsy b;
  b.Staged = {Staged{.Path = src + "/gone.zip", .Size = 10, .Archive = "zip"}};
  // Saves into the same alert folder a second time, so the only thing wrong is the file that was
  // never created.
  auto failed = saveEvidence(b, nullptr, c, o);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "no copy of the staged file " + src + "/gone.zip: lstat: no such file or directory");
  EXPECT_EQ(b.Staged[0].Saved, "");
}

// An empty zip archive: staged archives are always copied into the evidence.
const std::string kEmptyZip = std::string("PK\x05\x06", 4) + std::string(18, '\0');

// Names the program chose may be invalid text or longer than a record keeps:
// the record shows them repaired and capped, the copy comes from the file.
TEST(AutopsyRun, EvidenceCopiedFromTheRealName) {
  testutil::TempDir tmp;
  const std::string stage = tmp / "stage";
  // Each part is 200 bytes, within the usual limit for a single name, while the whole path grows
  // past what the record keeps.
  std::string deep = stage;
  while (deep.size() < 1200) deep += "/" + std::string(200, 'd');
  std::filesystem::create_directories(deep);
  // The bytes ff and fe never occur in valid UTF-8, so each is shown as one replacement character
  // while the file keeps its real name.
  const std::string odd = stage + "/loot-\xff\xfe.zip", long_ = deep + "/loot.zip";
  testutil::WriteText(odd, kEmptyZip);
  testutil::WriteText(long_, kEmptyZip);
  // Copies are read as the account that controls the files, never as root.
  for (const auto& e : std::filesystem::recursive_directory_iterator(stage))
    ASSERT_EQ(lchown(e.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(lchown(stage.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(tmp.Path().c_str(), 0755), 0);

  // With no start time to ask for, the window opens ten minutes before BaitAt and so covers the
  // files just written. The case names no account either, which lets files of account 65534 count.
  Case c{.AlertID = "20240102-030405-abcd", .Test = true, .BaitAt = Now()};
  RunOptions o;
  o.StagingDirs = [&](const Case&) { return std::vector<Dir>{{stage, 0}, {deep, 0}}; };
  o.EvidenceDir = tmp / "evidence";
  const Autopsy a = autopsy::Run(c, o);
  ASSERT_EQ(a.Staged.size(), 2u);
  for (const Staged& s : a.Staged) {
    SCOPED_TRACE(s.Path);
    EXPECT_TRUE(ValidUTF8(s.Path));
    EXPECT_LE(s.Path.size(), kStoredName);
    EXPECT_EQ(s.Archive, "zip");
    ASSERT_FALSE(s.Saved.empty());
    // The shown path no longer leads to the file, so matching content proves that the copy was
    // made from the real name.
    EXPECT_EQ(testutil::ReadText(s.Saved), kEmptyZip);
  }
  const auto shown = [&](std::string_view end) {
    return std::ranges::any_of(a.Staged, [&](const Staged& s) { return s.Path.ends_with(end); });
  };
  EXPECT_TRUE(shown("/loot-\uFFFD\uFFFD.zip"));
  // The long path loses its end, "/loot.zip" included, and the ellipsis marks the cut.
  EXPECT_TRUE(shown("…"));
}

// A folder chain below `top`, each made relative to the one above and owned
// by `uid`, until the path passes `length` bytes (more than the kernel takes
// in one piece), with the file `name` holding `text` at its end; the file's
// path.
std::string deepFile(const std::string& top, size_t length, uid_t uid, const std::string& name,
                     const std::string& text) {
  std::string path = top;
  int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Each round adds 243 bytes: a slash, two digits and 240 letters. Only the single part is given
  // to the kernel, never the whole path.
  for (int i = 0; fd >= 0 && path.size() < length; ++i) {
    const std::string part = fmt::format("{:02d}", i) + std::string(240, 'd');
    if (mkdirat(fd, part.c_str(), 0755) != 0 || fchownat(fd, part.c_str(), uid, uid, AT_SYMLINK_NOFOLLOW) != 0) break;
    // The new folder is opened before its parent is closed, so at most two descriptors are in use
    // at any depth.
    const int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
    path += "/" + part;
  }
  // If the chain broke off early the file is still made at the depth reached; the caller notices
  // from the length of the returned path.
  const int f = fd < 0 ? -1 : openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  const bool ok = f >= 0 && write(f, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fchown(f, uid, uid) == 0;
  if (f >= 0) close(f);
  if (fd >= 0) close(fd);
  return ok ? path + "/" + name : "";
}

// Names are compared exactly: loot named like the program or a decoy but for
// case, normalisation or a trailing dot is listed, each of several archives
// that differ only so is kept, and a file deeper than the kernel takes a path
// to is found and copied all the same.
TEST(AutopsyRun, TwinNamesAndAPathPastTheKernelsLimit) {
  if (geteuid() != 0) GTEST_SKIP() << "copies are made as the file's owner";
  testutil::TempDir tmp;
  const std::string stage = tmp / "stage";
  ASSERT_EQ(mkdir(stage.c_str(), 0755), 0);
  // At 243 bytes a level, 4800 bytes make about 20 folders, which stays within the 30 given to the
  // search below.
  const std::string deep = deepFile(stage, 4800, 65534, "deep-loot.zip", kEmptyZip);
  ASSERT_GE(deep.size(), 4800u);
  // Each archive ends in a different digit, so a copy taken from the wrong twin shows in its
  // content. The file system has to keep names apart that differ only in case or normalisation.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"grab", "the program"},        {"GRAB", "loot"},
      {"loot.zip", kEmptyZip},        {"LOOT.zip", kEmptyZip + "2"},
      {"loot.zip.", kEmptyZip + "3"}, {"caf\u00e9.zip", kEmptyZip + "4"},
      {"cafe\u0301.zip", kEmptyZip + "5"}, {"passwords.txt", "decoy"},
      {"Passwords.txt", "loot"}};
  for (const auto& [name, text] : files) {
    testutil::WriteText(stage + "/" + name, text);
    ASSERT_EQ(lchown((stage + "/" + name).c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(lchown(stage.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(tmp.Path().c_str(), 0755), 0);

  // Only the exact paths of the program and the bait are left out of the search. NoBaitReads stays
  // false, so no test for names resembling a bait is applied either.
  Case c{.AlertID = "20240102-030405-abcd", .Test = true, .Image = stage + "/grab", .BaitAt = Now()};
  c.BaitFiles[stage + "/passwords.txt"] = "Password list";
  RunOptions o;
  o.StagingDirs = [&](const Case&) { return std::vector<Dir>{{stage, 30}}; };
  o.EvidenceDir = tmp / "evidence";
  const Autopsy a = autopsy::Run(c, o);

  std::vector<std::string> listed;
  for (const Staged& s : a.Staged)
    if (s.Path.size() < 1000) listed.push_back(s.Path.substr(stage.size() + 1));
  std::ranges::sort(listed);
  // Byte order: capitals come before small letters, and a plain "e" before the first byte of the
  // composed letter.
  EXPECT_EQ(listed, (std::vector<std::string>{"GRAB", "LOOT.zip", "Passwords.txt", "cafe\u0301.zip",
                                              "caf\u00e9.zip", "loot.zip", "loot.zip."}));
  ASSERT_EQ(a.Staged.size(), listed.size() + 1) << "and the deep one";
  for (const Staged& s : a.Staged) {
    if (s.Archive.empty()) continue;
    SCOPED_TRACE(s.Path);
    ASSERT_FALSE(s.Saved.empty());
    // An empty name matches no entry, so the deep file is compared with the plain empty archive it
    // was made from.
    const std::string name = s.Path.size() < 1000 ? s.Path.substr(stage.size() + 1) : "";
    const auto want = std::ranges::find_if(files, [&](const auto& f) { return f.first == name; });
    EXPECT_EQ(testutil::ReadText(s.Saved), want == files.end() ? kEmptyZip : want->second);
  }
  // Run notes a failure to save evidence instead of returning it, so the notes are where it would
  // show.
  for (const std::string& n : a.Notes) EXPECT_EQ(n.find("evidence"), std::string::npos) << n;
}

// The system's own launchd jobs and program are never what the program left,
// and a file of another account is never its staged file; root's counts only
// when the program ran as root.
TEST(AutopsyRun, OnlyTheProgramsOwnFiles) {
  testutil::TempDir tmp;
  // Moves the paths the library derives from its root into the temporary folder, so nothing is
  // read from or written to the real system locations.
  Override root(paths::Root, [&] { return tmp.Path(); });
  const std::string agents = tmp / "Library/LaunchAgents", daemons = tmp / "Library/LaunchDaemons",
                    shared = tmp / "tmp";
  const auto put = [](const std::string& path, uid_t uid) {
    testutil::WriteText(path, "x");
    ASSERT_EQ(lchown(path.c_str(), uid, uid), 0);
  };
  // These three belong to account 1000, just like the loot below, so ownership can't be what keeps
  // them off the lists.
  put(agents + "/com.brisvane.service.check.plist", 1000);
  put(daemons + "/com.brisvane.service.plist", 1000);
  put(paths::InstalledCLI(), 1000);
  put(agents + "/com.evil.agent.plist", 1000);
  put(agents + "/com.other.vendor.plist", 0);
  put(shared + "/loot.txt", 1000);
  put(shared + "/root-owned.txt", 0);
  put(shared + "/someone-else.txt", 1001);

  // No process with this number has to exist: it only gives the account lookup something to be
  // asked about.
  Case c{.AlertID = "20240102-030405-abcd", .PID = 4242, .BaitAt = Now()};
  c.User.SID = "1000";
  RunOptions o;
  o.StagingDirs = [&](const Case&) {
    return std::vector<Dir>{{shared, 1}, {paths::SupportDir(), 6}};
  };
  o.StartupDirs = [&](const Case&) { return std::vector<std::string>{agents, daemons}; };
  const auto listed = [](const Autopsy& a) {
    std::vector<std::string> out;
    for (const Staged& s : a.Staged) out.push_back(std::string(BaseName(s.Path)));
    std::ranges::sort(out);
    return out;
  };

  // The person's program, known from the case alone.
  Autopsy a = autopsy::Run(c, o);
  EXPECT_EQ(listed(a), (std::vector<std::string>{"com.evil.agent.plist", "loot.txt"}));
  // Two files are listed but only one lies in a sign-in folder, so only that one earns the advice
  // to delete it.
  ASSERT_EQ(a.Left.size(), 1u);
  EXPECT_NE(a.Left[0].find(agents + "/com.evil.agent.plist"), std::string::npos);

  // The account its processes run as decides.
  o.UserID = [](uint32_t pid) -> Result<std::string> {
    // Any other process gets an error, which must be passed over without failing the run.
    if (pid == 4242) return std::string("1001");
    return Fail(Error::New("no such process"));
  };
  a = autopsy::Run(c, o);
  // The process's account replaces the person's rather than joining it, so the files of account
  // 1000 are gone from the list.
  EXPECT_EQ(listed(a), std::vector<std::string>{"someone-else.txt"});
  EXPECT_TRUE(a.Left.empty());

  // A program that ran as root: root's files are its own.
  o.UserID = [](uint32_t) -> Result<std::string> { return std::string("0"); };
  // "0" is a known account, not a missing one, so the list narrows to root's files instead of
  // opening to all.
  a = autopsy::Run(c, o);
  EXPECT_EQ(listed(a), (std::vector<std::string>{"com.other.vendor.plist", "root-owned.txt"}));

  // Nothing known of any account: every file counts, the system's own still not.
  o.UserID = nullptr;
  // With neither source left, accounts returns no set at all and the filter on owners falls away.
  c.User.SID.clear();
  a = autopsy::Run(c, o);
  EXPECT_EQ(listed(a), (std::vector<std::string>{"com.evil.agent.plist", "com.other.vendor.plist", "loot.txt",
                                                 "root-owned.txt", "someone-else.txt"}));
}

// A real frozen child: its open file is found, its memory read and imaged.
TEST(AutopsyRun, FrozenChild) {
  testutil::TempDir tmp;
  const std::string held = tmp.Path() + "/stage/loot.txt";
  std::filesystem::create_directories(tmp.Path() + "/stage");
  auto child = testutil::Child::Fork([&](int out) {
    // The text stays in the child's memory for as long as it runs, which lets the test look for it
    // in the image later.
    static std::string secret = "https://evil.example/collect?k=" + std::string(64, 'z');
    // Never closed, so the file is still held open when the process is examined.
    const int fd = open(held.c_str(), O_WRONLY | O_CREAT, 0600);
    (void)!write(fd, secret.data(), secret.size());
    (void)!write(out, "ready\n", 6);
    for (;;) pause();
  });
  // The child reports only after opening and writing the file, so stopping it earlier could freeze
  // it with nothing to find.
  ASSERT_EQ(child.ReadLine(), "ready");
  kill(child.Pid(), SIGSTOP);
  const std::string id = "20240102-030405-abcd";
  Case c{.AlertID = id, .PID = child.UPid(), .BaitAt = Now()};
  RunOptions o;
  o.StartedAt = procinfo::StartedAt;
  o.OpenFiles = procinfo::OpenFiles;
  o.ReadMemory = [](uint32_t pid, int64_t limit, const std::function<bool(uint64_t, std::string_view)>& fn) {
    // Adapts the two callback forms: the chunk arrives as a string of its own, and fn sees it only
    // for the length of the call.
    return procinfo::ReadMemory(pid, limit, [&](uint64_t a, std::string b) { return fn(a, b); });
  };
  o.StagingDirs = [&](const Case&) { return std::vector<Dir>{{tmp.Path() + "/stage", 0}}; };
  o.EvidenceDir = tmp.Path() + "/evidence";
  // Together with the evidence folder, a valid ID and a case that isn't marked as a test, this
  // meets the conditions for an image.
  o.MemoryImage = true;
  std::string logged;
  o.Logf = [&](std::string_view s) { logged = s; };
  Autopsy a = autopsy::Run(c, o);
  EXPECT_FALSE(a.Finished.IsZero());
  EXPECT_GT(a.MemoryScanned, 0);
  EXPECT_TRUE(a.MemoryImage);
  bool sawHeld = std::any_of(a.OpenFiles.begin(), a.OpenFiles.end(), [&](const FileSeen& f) { return f.Path == held; });
  EXPECT_TRUE(sawHeld);
  // The child may hold open other files it inherited (a test runner's log):
  // their folders are searched too, so look for this one by name.
  auto st = std::find_if(a.Staged.begin(), a.Staged.end(), [&](const Staged& s) { return s.Path == held; });
  ASSERT_NE(st, a.Staged.end());
  EXPECT_TRUE(st->HeldOpen);
  // The child really opened nothing of value, but an unasked recorder must not lead to an
  // all-clear.
  EXPECT_EQ(a.Answer, "cannot-tell");  // no flight recorder to ask
  auto img = ReadFile(a.Evidence + "/memory/pid-" + std::to_string(child.Pid()) + ".bin");
  ASSERT_TRUE(img);
  // Proves that the image holds the process's real memory, not just a file of the right size.
  EXPECT_NE(img->find("https://evil.example/collect"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(a.Evidence + "/autopsy.json"));
  EXPECT_TRUE(std::filesystem::exists(a.Evidence + "/README.txt"));
  EXPECT_TRUE(logged.starts_with("autopsy of " + id + ": cannot-tell ("));
  // A stopped process leaves signals other than SIGKILL pending, so the child is set running again
  // before the test ends.
  kill(child.Pid(), SIGCONT);
}

}  // namespace
}  // namespace qvl::autopsy

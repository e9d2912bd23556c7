/*
 * Runs the install code against throwaway folders and checks the files, modes and exact messages
 * it leaves behind. Most fixtures point `paths::Root` at a temporary directory, so paths must be
 * asked for after that switch. Commands, sleeping, the console device and the canary service are
 * replaced through hooks, held in `Override` objects that bound how long a replacement lasts.
 * Tests that need real owners, accounts, immutable files or a network namespace do so on the host,
 * and several of them skip where that can't be had. The step tests pick single steps by name from
 * the lists that `Steps` builds and run the earlier ones they depend on first.
 */
#include "install/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "baits/home_test.h"
#include "base/jsonf.h"
#include "canary/canary.h"
#include "base/files.h"
#include "base/hooks.h"
#include "base/text.h"
#include "config/state.h"
#include "install/internal.h"
#include "netguard/testnet.h"
#include "paths/paths.h"
#include "people/people.h"
#include "platform/platform.h"
#include "virozurav/virozurav.h"

namespace qvl::install {
namespace {

// Gives each test a fresh folder and removes it with everything in it afterwards. The `using`
// aliases below name separate test suites that share this one fixture class.
class TempRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` writes the chosen name into its argument, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/qvl-install-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_;
};

using CopyFileTest = TempRoot;

TEST_F(CopyFileTest, ReplacesInOneStepAndClearsLeftovers) {
  // The destination lies directly in the test folder, so the listing further down sees whatever a
  // copy leaves beside it.
  const std::string src = root_ + "/src", dst = root_ + "/brisvc";
  ASSERT_TRUE(WriteFileAtomic(src, "new program"));
  // A first copy creates the file.
  ASSERT_TRUE(CopyFile(src, dst));
  struct stat st {};
  ASSERT_EQ(stat(dst.c_str(), &st), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits as well, so a stray one of those
  // fails the comparison too.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Over an old program with two leftovers of earlier swaps and a stale .new.
  ASSERT_TRUE(WriteFileAtomic(dst, "old program"));
  for (const char* left : {".old-1", ".old-2", ".new"}) ASSERT_TRUE(WriteFileAtomic(dst + left, "x"));
  ASSERT_TRUE(CopyFile(src, dst));
  EXPECT_EQ(*ReadFile(dst), "new program");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(root_)) names.push_back(e.path().filename());
  // `directory_iterator` gives names in no fixed order. Once sorted, the list must be exactly the
  // program and its source: a leftover or a temporary file of the copy itself would show up as a
  // third name.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"brisvc", "src"}));
  // A missing source changes nothing.
  EXPECT_FALSE(CopyFile(root_ + "/none", dst));
  // The copy has to notice an unreadable source before it touches the destination, otherwise a
  // failed update would leave no program to run.
  EXPECT_EQ(*ReadFile(dst), "new program");
}

using PathTest = TempRoot;

TEST_F(PathTest, CommandLink) {
  // Root is switched before the two paths below are asked for, so that the unlinking and linking
  // in this test stays inside the temporary folder.
  Override root(paths::Root, [this] { return root_; });
  const std::string dir = paths::InstallDir();
  const std::string link = CommandLink();
  // Made, then kept.
  ASSERT_TRUE(AddToPath(dir));
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), dir + "/brisvc");
  // The second call finds the right link already there. It must count as success, since an install
  // can be repeated over an existing one.
  ASSERT_TRUE(AddToPath(dir));
  // A link to the older layout's program is replaced.
  unlink(link.c_str());
  // `symlink` fails with EEXIST when the name is taken, which is why each of these stages unlinks
  // first.
  ASSERT_EQ(symlink((dir + "/qvl").c_str(), link.c_str()), 0);
  ASSERT_TRUE(AddToPath(dir));
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), dir + "/brisvc");
  // A link elsewhere is left by RemoveFromPath; ours goes.
  unlink(link.c_str());
  ASSERT_EQ(symlink("/bin/true", link.c_str()), 0);
  RemoveFromPath(dir);
  // `is_symlink` looks at the link itself and doesn't follow it, so this says that the foreign
  // link is still there, whatever it points to.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  // A regular file stops AddToPath and stays.
  unlink(link.c_str());
  ASSERT_TRUE(WriteFileAtomic(link, "mine"));
  auto st = AddToPath(dir);
  ASSERT_FALSE(st);
  // The message is compared whole because it tells the person both ways out: running the program
  // by its full path, or removing the file that is in the way.
  EXPECT_EQ(st.error().Text(), link + " already exists and isn't QVL's: run " + dir +
                                   "/brisvc directly, or remove it");
  RemoveFromPath(dir);
  EXPECT_EQ(*ReadFile(link), "mine");
}

// The same keys go through both functions. Of "clipboard", "phone", "miners" and "updates", the
// two traps merge into one phrase at the place of the first, although "phone" stands between them.
// "updates" is named by `tourWords` but left out by `stayOff`. The verb follows the noun: "phone
// alerts stay" even when alone, but "the miner trap stays".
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
  // `stayOff` has no words for "updates", so with that key alone there is nothing to tell the
  // person. The tour file written above must go all the same, or its old questions would outlive
  // this install.
  EXPECT_EQ(*leaveTour({"updates"}), "nothing left to ask");
  EXPECT_FALSE(std::filesystem::exists(paths::TourFile()));
  EXPECT_EQ(*leaveTour({"virozurav", "phone"}),
            "no QVL app: phone alerts and VirOzurav stay off (turn them on with `qvl configure`)");
  EXPECT_EQ(*leaveTour({"virozurav"}), "no QVL app: VirOzurav stays off (turn it on with `qvl configure`)");
}

TEST(Words, Planting) {
  // Here `created` equals `n`: everything in place is new, so "1 new" is not said. The next case
  // has 3 created against 2 in place and does say "3 new". Its "2 of 4" is the 2 in place plus the
  // 2 waiting, and since `waitWhy` is empty the Full Disk Access explanation is used.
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
  // The last argument says that the system refused the deletion. It adds the sentence about Finder
  // after the list of what was left behind, whose reason in brackets is passed through as given.
  EXPECT_EQ(removedWords(2, {"SSH key (operation not permitted)"}, true),
            "2 removed; left behind (fake data, safe to delete yourself): SSH key (operation not permitted). macOS "
            "didn't let QVL delete these files: delete them in Finder");
}

TEST(CustomIDTest, SpellingMattersButNotDotParts) {
  EXPECT_EQ(CustomID("/Users/a/./notes.txt"), CustomID("/Users/a/notes.txt"));
  // Names that differ in case are different files here.
  EXPECT_NE(CustomID("/Users/a/Notes.TXT"), CustomID("/Users/a/notes.txt"));
  // "custom-" is 7 characters, so 8 more identify the path: 7 + 8 = 15. The length holds however
  // short the path is.
  EXPECT_EQ(CustomID("/x").size(), 15u);
  EXPECT_TRUE(CustomID("/x").starts_with("custom-"));
}

TEST(StepsTest, VersionCheck) {
  // The check step runs sw_vers through the program table.
  const auto steps = Steps(Options{});
  // Points into `steps`, which has to stay alive and unchanged while the cases run. Should the
  // step be renamed, the pointer stays null and the assertion after the loop stops the test before
  // it is used.
  const Step* check = nullptr;
  for (const auto& s : steps)
    if (s.Name == "Checking that this Mac can watch files") check = &s;
  ASSERT_NE(check, nullptr);
  struct Case {
    std::string out;
    // Only a version that can be read and is too old stops the install. Empty output and "junk"
    // both pass, so a failure to learn the version doesn't lock anybody out.
    bool ok;
  } cases[] = {{"13.6\n", false}, {"", true}, {"14.0\n", true}, {"junk", true}};
  for (const auto& c : cases) {
    // The hook answers whatever command the step runs with the same output and exit code 0. The
    // program table below maps both tools to a file that exists on the test host.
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
  // An empty list is still a set `optional`, which differs from no `Tour` at all. Together with
  // the canary address and the phone channel it takes the list from 14 steps to 17.
  o.Tour = std::vector<std::string>{};
  o.Phone.Kind = "ntfy";
  steps = Steps(o);
  ASSERT_EQ(steps.size(), 17u);
  // One flag for each of the 17 steps, in list order. Inserting or moving a step in `Steps` means
  // changing this list at the same position; the step's name is printed when a flag differs.
  const std::vector<bool> soft = {false, true,  false, false, false, false, false, true, true,
                                  false, false, true,  true,  true,  true,  true,  true};
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i].Soft, soft[i]) << steps[i].Name;
  const auto un = UninstallSteps(false);
  ASSERT_EQ(un.size(), 12u);
  // Index 6 is the seventh step, so this pins the position of the removal in the uninstall order
  // as well as its name.
  EXPECT_EQ(un[6].Name, "Removing baits");
}


using BootTest = TempRoot;

// At boot without systemd: one line in /etc/rc.local or root's crontab, added
// once, taken away exactly, other lines untouched; links refused.
TEST_F(BootTest, OneLineAddedOnceAndTakenAwayExactly) {
  Override root(paths::Root, [this] { return root_; });
  const std::string rc = root_ + "/etc/rc.local";
  const std::string cron = root_ + "/var/spool/cron/crontabs/root";
  const std::string cmd = detail::bootCommand();
  // The path is put in single quotes so that a space or other special character in it reaches the
  // shell as part of one word.
  EXPECT_EQ(cmd, "'" + platform::Program("/bin/launchctl") + "' boot");
  auto mode = [](const std::string& p) {
    struct stat st {};
    // `lstat` doesn't follow links, and 0 stands for "no such file" here. The uninstall check
    // below uses that to tell that the file is gone.
    return lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  auto count = [&](const std::string& p) {
    auto t = ReadFile(p);
    return t ? CountOf(*t, cmd) : 0;
  };
  // In the "exit 0" case, splitting drops the last empty part and keeps five lines: three of the
  // script, "exit 0" at index 3 and a blank one at index 4. The search runs from the end, skips
  // the blank line and stops at index 3, so our line goes in there and pushes "exit 0" down. After
  // "exit 0" it would never run. For new files the mode column is what `add` chooses; for the
  // others it is what the test sets and expects to be kept.
  const struct {
    const char* name;
    bool cron;
    std::string before;  // "" : no file
    std::string after;   // with our line at its place ("@" stands for it)
    mode_t mode;
  } cases[] = {
      {"new rc.local", false, "", "#!/bin/sh\n@\n", 0755},
      {"rc.local ending in exit 0", false, "#!/bin/sh -e\n# mine\necho hi\nexit 0\n\n",
       "#!/bin/sh -e\n# mine\necho hi\n@\nexit 0\n\n", 0750},
      {"rc.local without exit 0", false, "#!/bin/sh\necho hi", "#!/bin/sh\necho hi\n@\n", 0700},
      {"new crontab", true, "", "@\n", 0600},
      {"crontab of others", true, "# m h dom mon dow command\n0 * * * * /bin/true\n",
       "# m h dom mon dow command\n0 * * * * /bin/true\n@\n", 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_ + "/etc");
    // The crontab folder left by an earlier case would send the next one to cron, because
    // `addBootStart` chooses by the presence of that folder alone.
    std::filesystem::remove_all(root_ + "/var");
    std::filesystem::create_directories(root_ + "/etc");
    if (c.cron) std::filesystem::create_directories(root_ + "/var/spool/cron/crontabs");
    const std::string file = c.cron ? cron : rc;
    if (!c.before.empty()) {
      ASSERT_TRUE(WriteFileAtomic(file, c.before));
      chmod(file.c_str(), c.mode);
    }
    auto at = detail::addBootStart();
    ASSERT_TRUE(at) << at.error().Text();
    EXPECT_EQ(*at, file);
    // The script form ends in "|| true" because an rc.local run with `sh -e` would otherwise stop
    // at a failing command and skip the rest of the person's lines. A crontab entry stands by
    // itself and needs no such guard. The expected text fits as long as the program's path has no
    // "%", which the crontab form would escape.
    const std::string line = c.cron ? "@reboot " + cmd : cmd + " || true";
    std::string want = c.after;
    // The mark is spelled out here on purpose instead of being shared: lines are recognised by
    // ending in exactly this text, so changing it would keep a later uninstall from finding lines
    // that an earlier install wrote. The replacement takes the first "@", which in these cases is
    // the placeholder.
    want.replace(want.find('@'), 1, line + "  # Quorvel: starts its background service at boot");
    EXPECT_EQ(*ReadFile(file), want);
    EXPECT_EQ(mode(file), c.mode);
    // A second install adds nothing.
    ASSERT_TRUE(detail::addBootStart());
    // The second call strips the marked line, inserts the same line at the same place and gets
    // identical text, so it returns before replacing the file.
    EXPECT_EQ(count(file), 1u);
    // The uninstall leaves the file as it was, or takes away the one it made.
    ASSERT_TRUE(detail::removeBootStart());
    if (c.before.empty()) {
      // After the marked line is taken out, a new crontab is empty and a new rc.local holds just
      // its "#!/bin/sh" line. Both count as the install's own and are unlinked.
      EXPECT_EQ(mode(file), 0u);
    } else {
      // Only a missing final line feed is added.
      EXPECT_EQ(*ReadFile(file), c.before.ends_with("\n") ? c.before : c.before + "\n");
      EXPECT_EQ(mode(file), c.mode);
    }
    // With cron available the line goes to one place only; a second one in rc.local would start
    // the service twice.
    EXPECT_FALSE(c.cron && std::filesystem::exists(rc));
  }
}

TEST_F(BootTest, RefusesLinksAndLeavesSystemdAlone) {
  Override root(paths::Root, [this] { return root_; });
  std::filesystem::create_directories(root_ + "/etc");
  ASSERT_TRUE(WriteFileAtomic(root_ + "/theirs", "#!/bin/sh\n"));
  ASSERT_EQ(symlink((root_ + "/theirs").c_str(), (root_ + "/etc/rc.local").c_str()), 0);
  auto at = detail::addBootStart();
  ASSERT_FALSE(at);
  EXPECT_EQ(at.error().Text(), root_ + "/etc/rc.local is a link: left as it is");
  EXPECT_EQ(*ReadFile(root_ + "/theirs"), "#!/bin/sh\n");
  // Removal succeeds although the link is refused: where the file can't be looked at, no line of
  // ours is taken to be there. An uninstall therefore isn't held up by somebody else's link.
  EXPECT_TRUE(detail::removeBootStart());
  EXPECT_EQ(*ReadFile(root_ + "/theirs"), "#!/bin/sh\n");

  std::filesystem::create_directories(root_ + "/var/spool/cron/crontabs");
  ASSERT_EQ(symlink((root_ + "/theirs").c_str(), (root_ + "/var/spool/cron/crontabs/root").c_str()), 0);
  // Once the crontab folder exists, cron is the choice, and a refusal there is the result. There
  // is no second attempt through rc.local.
  EXPECT_FALSE(detail::addBootStart());
  EXPECT_EQ(*ReadFile(root_ + "/theirs"), "#!/bin/sh\n");

  // An rc.local that doesn't run: its lines are not switched on behind the
  // person's back.
  std::filesystem::remove_all(root_ + "/var");
  unlink((root_ + "/etc/rc.local").c_str());
  ASSERT_TRUE(WriteFileAtomic(root_ + "/etc/rc.local", "#!/bin/sh\nrm -rf /old\n"));
  // Mode 0644 lacks the owner's execute bit, which is what `add` tests. Setting the bit itself
  // would also start the other commands in the script, so it reports an error and the text must
  // stay as it was.
  chmod((root_ + "/etc/rc.local").c_str(), 0644);
  at = detail::addBootStart();
  ASSERT_FALSE(at);
  EXPECT_NE(at.error().Text().find("isn't executable"), std::string::npos);
  EXPECT_EQ(*ReadFile(root_ + "/etc/rc.local"), "#!/bin/sh\nrm -rf /old\n");

  // systemd starts the unit itself: nothing is added.
  std::filesystem::create_directories(root_ + "/run/systemd/system");
  unlink((root_ + "/etc/rc.local").c_str());
  at = detail::addBootStart();
  ASSERT_TRUE(at);
  // An empty path is the success value for "nothing was added". The systemd folder is looked for
  // before cron and rc.local, so neither of them is opened.
  EXPECT_EQ(*at, "");
  EXPECT_FALSE(std::filesystem::exists(root_ + "/etc/rc.local"));
}

}  // namespace
}  // namespace qvl::install

namespace qvl::install {
namespace {

TEST(AppBundle, Versions) {
  // Only a beta suffix is cut off. "1.4.0-rc1" keeps its suffix, so its third part is "0-rc1", not
  // all digits, and the whole becomes "0.0.0". "1..2" has three parts, but the middle one is
  // empty.
  const struct {
    const char *in, *out;
  } cases[] = {{"v0.12.3", "0.12.3"}, {"1.4.0-beta.2", "1.4.0"}, {"v2.0.1-beta.3", "2.0.1"}, {"dev", "0.0.0"},
               {"1.4.0-rc1", "0.0.0"},  {"2.0", "0.0.0"},         {"1..2", "0.0.0"},          {"v1.2.3.4", "0.0.0"},
               {"", "0.0.0"},           {"1.2.x", "0.0.0"}};
  for (const auto& c : cases) EXPECT_EQ(BundleVersion(c.in), c.out) << c.in;
}

TEST(AppBundle, InfoPlistAndIcon) {
  // Read back by Python's own readers: the property list, and the icon's
  // PNG with every chunk's checksum and the pixels' size.
  auto py = [](const std::string& script, const std::string& data) {
    // The data goes in through standard input. When Python fails, its error output becomes the
    // returned text, so the failed comparison shows which check inside the script went wrong.
    auto r = qvl::Run(Command{.argv = {"/usr/bin/python3", "-c", script}, .input = data});
    return r && r->Success() ? std::string(TrimSpace(r->out)) : "failed: " + (r ? r->err : r.error().Text());
  };
  // `plistlib` keeps the order of the keys in the file, so the joined list checks their order too.
  EXPECT_EQ(py("import plistlib, sys\nd = plistlib.loads(sys.stdin.buffer.read())\n"
               "print(','.join(d), d['CFBundleVersion'], d['CFBundleShortVersionString'], d['NSHighResolutionCapable'])",
               InfoPlist("v1.4.0-beta.2")),
            "CFBundleIdentifier,CFBundleName,CFBundleDisplayName,CFBundleExecutable,CFBundleIconFile,"
            "CFBundlePackageType,CFBundleInfoDictionaryVersion,CFBundleShortVersionString,CFBundleVersion,"
            "LSMinimumSystemVersion,NSHighResolutionCapable,LSApplicationCategoryType 1.4.0 1.4.0 True");
  const std::string icns = Icns();
  // 8 bytes of file header, 8 bytes of header for the one image and 30012 bytes of PNG make 30028.
  // The length in the image's header counts that header as well, hence the `len(b) - 8` in the
  // script. The unpacked pixels are 256 rows of 1 filter byte and 256 × 4 colour bytes: 256 × 1025
  // = 262400.
  ASSERT_EQ(icns.size(), 30028u);
  EXPECT_EQ(icns.substr(0, 4), "icns");
  EXPECT_EQ(icns.substr(8, 4), "ic08");
  EXPECT_EQ(py("import struct, sys, zlib\n"
               "b = sys.stdin.buffer.read()\n"
               "assert struct.unpack('>I', b[4:8])[0] == len(b) and struct.unpack('>I', b[12:16])[0] == len(b) - 8\n"
               "p = b[16:]\nassert p[:8] == b'\\x89PNG\\r\\n\\x1a\\n'\n"
               "i, idat, kinds = 8, b'', []\n"
               "while i < len(p):\n"
               "    n = struct.unpack('>I', p[i:i+4])[0]; t = p[i+4:i+8]; d = p[i+8:i+8+n]\n"
               "    assert struct.unpack('>I', p[i+8+n:i+12+n])[0] == zlib.crc32(t + d)\n"
               "    kinds.append(t.decode()); idat += d if t == b'IDAT' else b''\n"
               "    if t == b'IHDR': w, h, depth, color = struct.unpack('>IIBB', d[:10])\n"
               "    i += 12 + n\n"
               "print(len(p), w, h, depth, color, len(zlib.decompress(idat)), kinds[0], kinds[-1])",
               icns),
            "30012 256 256 8 6 262400 IHDR IEND");
}

// Replaces the command runner, so that signing, registering and closing the app are recorded in
// `ran` instead of carried out. Commands succeed by default. A test sets `codesign_says` to play a
// program that is signed already; left empty, the signature query fails as it does for an unsigned
// one.
class AppTest : public TempRoot {
 protected:
  std::vector<std::vector<std::string>> ran;
  std::string codesign_says = "";  // what `codesign -d` prints; "" : it fails
  void SetUp() override {
    TempRoot::SetUp();
    root_override.emplace(paths::Root, [this] { return root_; });
    run_override.emplace(qvl::hooks::Run, [this](const Command& c) -> Result<Output> {
      ran.push_back(c.argv);
      Output o;
      o.exit_code = 0;
      if (c.argv.size() > 1 && c.argv[1] == "-d") {
        o.exit_code = codesign_says.empty() ? 1 : 0;
        // `codesign -d` prints its description to standard error, so the canned text is put there
        // and not in the normal output.
        o.err = codesign_says;
      }
      // `pgrep` exits with 1 when no process matches, so code that waits for the app to end sees
      // it gone at once.
      if (c.argv[0] == "/usr/bin/pgrep") o.exit_code = 1;
      return o;
    });
  }
  void TearDown() override {
    // Both replacements capture `this` and are taken back before the base class removes the folder
    // they lead to.
    run_override.reset();
    root_override.reset();
    TempRoot::TearDown();
  }
  std::optional<Override<std::function<std::string()>>> root_override;
  std::optional<Override<std::function<Result<Output>(const Command&)>>> run_override;

  // The program's own path is left out of the comparison and just the arguments are matched, in
  // full and in order. The size is compared first, so `std::equal` doesn't read past the end of a
  // shorter command.
  bool Ran(const std::vector<std::string>& tail) {
    for (const auto& a : ran)
      if (a.size() == tail.size() + 1 && std::equal(tail.begin(), tail.end(), a.begin() + 1)) return true;
    return false;
  }
  std::string Src(const std::string& bytes) {
    const std::string p = root_ + "/src/qvl-app";
    std::filesystem::create_directories(root_ + "/src");
    // The same path is truncated and written again on each call, so a test has one source program
    // at a time and a later call replaces the earlier bytes.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    return p;
  }
};

TEST_F(AppTest, BuildsSignsAndSwapsTheBundle) {
  const std::string bundle = paths::AppBundle();
  const struct {
    std::string bytes, error;
  } bad[] = {{"", "isn't the QVL app"},
             {"\xcf\xfa\xed", "isn't the QVL app"},
             {"#!/bin/sh\necho hi\n", "isn't a Mac program"}};
  for (const auto& c : bad) {
    auto st = InstallApp(Src(c.bytes));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), root_ + "/src/qvl-app " + c.error);
  }
  const std::string big = Src("");
  // `truncate` sets the size to one byte more than 96 MiB (96 × 1048576 = 100663296) without
  // writing that much data.
  ASSERT_EQ(truncate(big.c_str(), 100663297), 0);
  EXPECT_FALSE(InstallApp(big));
  // All the refusals above have to happen before anything appears at the bundle's place.
  EXPECT_FALSE(std::filesystem::exists(bundle));

  // Four bytes of a Mach-O magic pass; so does this platform's ELF.
  ASSERT_TRUE(InstallApp(Src(std::string("\xcf\xfa\xed\xfe", 4))));
  const std::string elf = *ReadFile("/bin/true");
  ASSERT_TRUE(InstallApp(Src(elf)));
  EXPECT_EQ(*ReadFile(bundle + "/Contents/MacOS/qvl-app"), elf);
  // The second install went over the bundle of the first, so these comparisons also show that the
  // new contents are the ones at the final path.
  EXPECT_EQ(*ReadFile(bundle + "/Contents/Info.plist"), InfoPlist(Version));
  EXPECT_EQ(ReadFile(bundle + "/Contents/Resources/qvl.icns")->size(), 30028u);
  struct stat st {};
  stat((bundle + "/Contents/MacOS/qvl-app").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  stat((bundle + "/Contents/Info.plist").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_TRUE(Ran({"-f", bundle}));
  // Signing is done on the staged bundle, before it is moved into place, so an unsigned bundle
  // isn't seen at the final path. The registration checked above names the final path instead.
  EXPECT_TRUE(std::any_of(ran.begin(), ran.end(), [&](const auto& a) {
    return a.size() == 5 && a[1] == "--force" && a[4].starts_with(paths::SupportDir() + "/.app-staging/QVL.app.new-");
  }));
  // The old bundle went with the swap; the staging folder is empty.
  EXPECT_TRUE(detail::listDir(paths::SupportDir() + "/.app-staging")->empty());

  // A program with a real signature isn't signed again.
  ran.clear();
  codesign_says = "Executable=x\nSignature=Developer ID Application\n";
  ASSERT_TRUE(InstallApp(Src(elf)));
  // Reads the first argument without a length check, so a command without arguments added to the
  // install would need a check here.
  for (const auto& a : ran) EXPECT_NE(a[1], "--force");

  // Someone else's app, or a file, is left alone.
  std::filesystem::remove_all(bundle);
  // Ownership is judged by the identifier inside the bundle and not by its name: this one has the
  // right name and a foreign identifier, and both installing and removing must refuse it.
  ASSERT_TRUE(WriteFileAtomic(bundle + "/Contents/Info.plist", "<string>com.example.other</string>"));
  auto r = InstallApp(Src(elf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "an app called QVL.app is there already and isn't QVL's: QVL leaves it alone");
  EXPECT_FALSE(detail::removeApp());
  EXPECT_TRUE(std::filesystem::exists(bundle + "/Contents/Info.plist"));
  std::filesystem::remove_all(bundle);
  ASSERT_TRUE(WriteFileAtomic(bundle, "x"));
  r = InstallApp(Src(elf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), bundle + " is there and isn't an app");
}

TEST_F(AppTest, RemovalTakesOnlyOurs) {
  ASSERT_TRUE(InstallApp(Src(*ReadFile("/bin/true"))));
  // The app's data in the person's home; one of its folders is a link out.
  const std::string home = root_ + "/home";
  const std::string outside = root_ + "/outside";
  std::filesystem::create_directories(home + "/Library/Caches/com.brisvane.qvl/x");
  std::filesystem::create_directories(home + "/Library/WebKit");
  std::filesystem::create_directories(outside);
  ASSERT_TRUE(WriteFileAtomic(outside + "/keep", "k"));
  ASSERT_EQ(symlink(outside.c_str(), (home + "/Library/WebKit/com.brisvane.qvl").c_str()), 0);
  // Two kinds of link are set up. Above, the folder to delete is itself a link, so only the link
  // may go. Here a parent folder is the link, so going on through it would delete in a place
  // outside the home. The file "keep" shows that neither was followed.
  ASSERT_EQ(symlink(outside.c_str(), (home + "/Library/HTTPStorages").c_str()), 0);
  ASSERT_TRUE(detail::removeAppData(home, {"Library/WebKit/com.brisvane.qvl", "Library/Caches/com.brisvane.qvl",
                                           "Library/HTTPStorages/com.brisvane.qvl", "Library/Missing/x"}));
  EXPECT_FALSE(std::filesystem::exists(home + "/Library/Caches/com.brisvane.qvl"));
  EXPECT_FALSE(std::filesystem::is_symlink(home + "/Library/WebKit/com.brisvane.qvl"));
  EXPECT_EQ(*ReadFile(outside + "/keep"), "k");

  ASSERT_TRUE(detail::removeApp());
  EXPECT_FALSE(std::filesystem::exists(paths::AppBundle()));
  EXPECT_FALSE(std::filesystem::exists(paths::SupportDir() + "/.app-staging"));
  EXPECT_TRUE(Ran({"-TERM", "-x", "qvl-app"}));

  // Left out: the marker, and installs leave the app out.
  ran.clear();
  EXPECT_TRUE(AppWanted());
  ASSERT_TRUE(leaveAppOut());
  EXPECT_FALSE(AppWanted());
  EXPECT_EQ(*detail::appStep(), "left out, as asked earlier");
  // The calling app is spared.
  ran.clear();
  // The test wasn't started by the app, so the answer is false. Even so, `closeApps` must run no
  // command after this call, which the empty record shows.
  EXPECT_FALSE(SpareCallingApp());
  closeApps();
  EXPECT_TRUE(ran.empty());
}

TEST(AppBundle, RootOnly) {
  // Giving a file away with `chown` needs root, and the folders on the way have to be root's for
  // the first check to pass.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  char tmpl[] = "/tmp/qvl-rootonly-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  chmod(dir.c_str(), 0755);
  const std::string file = dir + "/qvl-app";
  ASSERT_TRUE(WriteFileAtomic(file, "x"));
  chmod(file.c_str(), 0755);
  EXPECT_TRUE(RootOnly(file));  // /tmp on the way is sticky
  chmod(dir.c_str(), 0777);
  // The error names the folder, not the file: anybody who may write to the folder could swap the
  // file, however strict the file's own mode is.
  EXPECT_EQ(RootOnly(file).error().Text(), "others may change " + dir);
  chmod(dir.c_str(), 0755);
  ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
  EXPECT_EQ(RootOnly(file).error().Text(), file + " isn't root's");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qvl::install

namespace qvl::install {
namespace {

using DecoyChoiceTest = TempRoot;

TEST_F(DecoyChoiceTest, AddCatalogBaitRefusesBeforeSaving) {
  Override root(paths::Root, [this] { return root_; });
  config::Config cfg = FirstSettings();
  cfg.User = {.SID = "1000", .Name = "alice", .Profile = root_ + "/home"};
  const struct {
    std::string id, error;
  } bad[] = {{"nope", "no bait \"nope\" in the catalog (see `qvl bait catalog`)"},
             {"custom-1234abcd", "no bait \"custom-1234abcd\" in the catalog (see `qvl bait catalog`)"}};
  for (const auto& c : bad) {
    auto st = AddCatalogBait(cfg, c.id);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
    // The refusal comes before the settings are saved, so there must be no settings file yet after
    // either unknown ID.
    EXPECT_FALSE(std::filesystem::exists(paths::ConfigFile()));
  }
  ASSERT_TRUE(AddCatalogBait(cfg, "aws"));
  ASSERT_EQ(cfg.Baits.size(), 1u);
  // Loaded from disk on purpose: the line before it only shows that the copy in memory changed.
  EXPECT_EQ(config::LoadConfig()->Baits.size(), 1u);
  // Chosen already: refused, the saved settings as they were.
  auto again = AddCatalogBait(cfg, "aws");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "aws is already planted");
  EXPECT_EQ(config::LoadConfig()->Baits.size(), 1u);
  // Only a chosen decoy is replanted.
  auto r = ReplantBait(cfg, "passwords");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "no bait \"passwords\"");
}

}  // namespace
}  // namespace qvl::install

namespace qvl::install {
namespace {

// Reconciliation against real homes under a temporary folder, as root: the
// protected person ann and bob, whom a former install protected.
class SyncTest : public baits::PersonHome {
 protected:
  // A bare user number is enough: `chown` takes numbers without an account behind them, and the
  // person's record is built from the home folder and this ID.
  static constexpr uint32_t kBob = 54333;
  void SetUp() override {
    PersonHome::SetUp();
    // `GTEST_SKIP` only returns from the function it is used in. Without this check the rest of
    // the setup would go on after the base class has decided to skip.
    if (IsSkipped()) return;
    MakeFolders({"Documents", "Library", "Library/Application Support", "Applications"});
    ann = baits::PersonAt(home, ann.SID, "ann");
    const std::string bob_home = root / "Users/bob";
    std::filesystem::create_directories(bob_home + "/Library/Application Support");
    for (const auto& p : {bob_home, bob_home + "/Library", bob_home + "/Library/Application Support"})
      ASSERT_EQ(chown(p.c_str(), kBob, kBob), 0);
    bob = baits::PersonAt(bob_home, std::to_string(kBob), "bob");
  }
  config::Config Cfg(const config::UserInfo& who, std::vector<std::string> ids) {
    config::Config c;
    c.User = who;
    for (auto& id : ids) c.Baits.push_back({.ID = id});
    return c;
  }
  // Reconciles inside `UpdateState`, as one change of the saved state, and hands out the counts.
  // `State()` then reads the result back from disk, so the tests see what a later run would start
  // from.
  Planting Sync(const config::Config& c) {
    Planting p;
    EXPECT_TRUE(config::UpdateState([&](config::State& s) -> Status {
      p = syncBaitsIn(s, c, {});
      return Ok();
    }));
    return p;
  }
  config::State State() { return config::LoadState().value_or(config::State{}); }

  Override<decltype(paths::Root)> data{paths::Root, [this] { return root / "data"; }};
  // Members are built before `SetUp` and outlive `TearDown`, so the replaced root and the skipped
  // waiting also cover the base fixture's work.
  Override<decltype(qvl::hooks::Sleep)> no_wait{qvl::hooks::Sleep, [](std::chrono::nanoseconds) {}};
  config::UserInfo bob;
};

TEST_F(SyncTest, NothingChosenAndTheRealAppInstalled) {
  auto p = Sync(Cfg(ann, {}));
  EXPECT_EQ(words(p, "ann"), "0 in place");
  EXPECT_TRUE(State().Waiting.empty());
  // The protected account is recorded even when no decoy is chosen; a later run can then tell that
  // the person has changed.
  EXPECT_EQ(State().Protected, ann.SID);
  // The genuine Exodus is in the person's Applications: no decoy, no wait.
  std::filesystem::create_directories(home + "/Applications/Exodus.app");
  p = Sync(Cfg(ann, {"exodus"}));
  EXPECT_EQ(words(p, "ann"), "0 in place");
  EXPECT_FALSE(State().Baits.contains("exodus"));
  // A decoy left out because the real app is there must not wait either, otherwise it would be
  // reported as pending on every run.
  EXPECT_FALSE(State().Waiting.contains("exodus"));
}

TEST_F(SyncTest, AFormerPersonsDecoyMovesOrIsDropped) {
  for (const bool retired : {false, true}) {
    SCOPED_TRACE(retired ? "retired" : "live");
    std::filesystem::remove(paths::StateFile());
    // Deleting the state file makes the second round forget the decoy planted for ann in the
    // first. Its folder has to go too, or it would be in the way as a file nobody has a record of.
    std::filesystem::remove_all(home + "/.aws");
    ASSERT_EQ(Sync(Cfg(bob, {"aws"})).created, 1);
    const std::string bobs = State().Baits.at("aws").Files[0].Path;
    ASSERT_TRUE(paths::Under(bobs, bob.Profile));
    if (retired) {
      ASSERT_TRUE(config::UpdateState([](config::State& s) -> Status {
        s.Baits.at("aws").Status = "retired";
        return Ok();
      }));
    }
    auto p = Sync(Cfg(ann, {"aws"}));
    EXPECT_TRUE(p.errs.empty()) << JoinStrings(p.errs, "; ");
    // A retired record is dropped without touching the file; a live one is
    // taken away as bob and counted as moved.
    EXPECT_EQ(words(p, "ann"), retired ? "1 in place" : "1 in place, 1 moved to ann's folders");
    // Expects the file to exist exactly when the record was retired: a retired record is just
    // dropped, a live one has its file deleted.
    EXPECT_EQ(std::filesystem::exists(bobs), retired);
    const auto s = State();
    EXPECT_TRUE(paths::Under(s.Baits.at("aws").Files[0].Path, home));
    EXPECT_EQ(s.Baits.at("aws").Owner, ann.SID);
    EXPECT_FALSE(s.BaitOwners.contains(bob.SID));
    std::filesystem::remove_all(bob.Profile + "/.aws");
  }
}

TEST_F(SyncTest, ARefusedRemovalIsANoteAndTheRecordStays) {
  ASSERT_EQ(Sync(Cfg(ann, {"aws"})).n, 1);
  const std::string file = State().Baits.at("aws").Files[0].Path;
  // The immutable flag stops even root from deleting the file, which makes the refusal real. File
  // systems without the flag skip the test.
  if (system(("chattr +i '" + file + "' 2>/dev/null").c_str()) != 0) GTEST_SKIP() << "no immutable files here";
  // The flag is lifted straight after this call and before the checks, so a failed expectation
  // doesn't leave a file that the cleanup can't delete.
  auto p = Sync(Cfg(ann, {}));
  (void)!system(("chattr -i '" + file + "'").c_str());
  EXPECT_TRUE(p.errs.empty()) << JoinStrings(p.errs, "; ");
  const std::string w = words(p, "ann");
  // `rfind` with position 0 is a starts-with test. The system's own reason follows in the brackets
  // and is left unchecked; only the end of the sentence is compared again.
  EXPECT_EQ(w.rfind("0 in place; macOS didn't let setup take away AWS credentials backup (~/.aws) yet (", 0), 0u) << w;
  EXPECT_TRUE(w.ends_with("): it stays for now")) << w;
  EXPECT_TRUE(State().Baits.contains("aws"));
  // Once the file may go, the next reconciliation takes it.
  EXPECT_EQ(words(Sync(Cfg(ann, {})), "ann"), "0 in place, 1 removed");
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(SyncTest, CreationRefusedWaitsForFullDiskAccess) {
  // An immutable home refuses every new folder in it with EPERM, as macOS
  // does before the service has Full Disk Access.
  if (system(("chattr +i '" + home + "' 2>/dev/null").c_str()) != 0) GTEST_SKIP() << "no immutable files here";
  // Lifts the flag whenever the test ends, also when an assertion returns early; otherwise the
  // home could not be removed. The test lifts it earlier itself, and clearing it twice does no
  // harm.
  struct Thaw {
    std::string dir;
    ~Thaw() { (void)!system(("chattr -i '" + dir + "' 2>/dev/null").c_str()); }
  } thaw{home};
  const auto cfg = Cfg(ann, {"aws", "ssh-key"});
  auto p = Sync(cfg);
  EXPECT_TRUE(p.errs.empty()) << JoinStrings(p.errs, "; ");
  EXPECT_EQ(words(p, "ann"),
            "0 of 2 in place; 2 baits wait for Full Disk Access (AWS credentials backup (~/.aws), spare SSH key "
            "(~/.ssh)): macOS didn't let setup make their folders. QVL plants them by itself once it's allowed");
  auto s = State();
  // A decoy that couldn't be created gets no record, just an entry in `Waiting`, so nothing claims
  // to be planted that isn't there.
  EXPECT_TRUE(s.Baits.empty());
  EXPECT_TRUE(s.Waiting.contains("aws") && s.Waiting.contains("ssh-key"));
  EXPECT_FALSE(std::filesystem::exists(home + "/.aws"));
  // Once allowed, the next reconciliation plants both and forgets the wait.
  (void)!system(("chattr -i '" + home + "'").c_str());
  EXPECT_EQ(words(Sync(cfg), "ann"), "2 in place");
  s = State();
  EXPECT_TRUE(s.Waiting.empty());
  EXPECT_EQ(s.Baits.size(), 2u);
}

TEST_F(SyncTest, ANewDecoyBrowserTakesTheWalletAlongAndReplantTakesBoth) {
  auto cfg = Cfg(ann, {"vivaldi", "brave", "metamask"});
  // The wallet is planted inside the profile of the browser named here, so changing this name
  // later moves the wallet although the chosen IDs stay the same.
  cfg.User.DecoyBrowser = "vivaldi";
  ASSERT_EQ(words(Sync(cfg), "ann"), "3 in place");
  const std::string old_wallet = State().Baits.at("metamask").Files[0].Path;
  cfg.User.DecoyBrowser = "brave";
  auto p = Sync(cfg);
  // Planted again inside the new browser: new, never removed or moved.
  EXPECT_EQ(words(p, "ann"), "3 in place, 1 new");
  const std::string wallet = State().Baits.at("metamask").Files[0].Path;
  EXPECT_FALSE(std::filesystem::exists(old_wallet));
  EXPECT_TRUE(std::filesystem::exists(wallet));
  EXPECT_NE(wallet.find("BraveSoftware"), std::string::npos) << wallet;

  // The wallet lives inside the brave profile: both go, the wallet first,
  // and both come back.
  auto r = ReplantBait(cfg, "brave");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "planted again with fresh fake content: MetaMask wallet (inside a fake browser), Brave browser profile");
  EXPECT_EQ(State().Baits.at("metamask").Status, "ok");
  EXPECT_TRUE(std::filesystem::exists(wallet));
}

TEST_F(SyncTest, RenameMovesOnlyWhatChangesName) {
  auto cfg = Cfg(ann, {"aws", "ssh-key"});
  ASSERT_EQ(words(Sync(cfg), "ann"), "2 in place");
  std::map<std::string, std::string> before;
  // Remembers the first file of each decoy, since the records are overwritten by the renaming.
  for (const auto& [id, rec] : State().Baits) before[id] = rec.Files[0].Path;
  auto r = RenameBaits(cfg);
  ASSERT_TRUE(r) << r.error().Text();
  // Fresh names may happen to equal the old ones, so the test counts the paths that really differ
  // and expects that number in the message, rather than assuming both changed.
  int changed = 0;
  for (const auto& [id, rec] : State().Baits) {
    EXPECT_TRUE(std::filesystem::exists(rec.Files[0].Path)) << id;
    if (rec.Files[0].Path != before[id]) {
      ++changed;
      EXPECT_FALSE(std::filesystem::exists(before[id])) << id;
    }
  }
  EXPECT_EQ(*r, fmt::format("{} baits renamed", changed));
  EXPECT_EQ(config::LoadConfig()->User.Variant, cfg.User.Variant);
  EXPECT_EQ(cfg.User.Variant.size(), 16u);
}

}  // namespace
}  // namespace qvl::install

namespace qvl::install {
namespace {

// Two real accounts with homes under a temporary folder (removed afterwards),
// the settings in the temporary data folder, and "the person at the screen"
// set through the console device's owner.
class PersonTest : public TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root and useradd";
    // `mkdtemp` creates the folder with mode 0700, which would keep the two accounts from reaching
    // their homes below it.
    chmod(root_.c_str(), 0755);
    for (const char* tag : {"a", "b"}) {
      // The process number keeps runs at the same time apart, and the remainder keeps the name
      // short: 5 letters, up to 5 digits and the tag make 11 characters at most.
      const std::string name = fmt::format("qvlwz{}{}", getpid() % 100000, tag);
      const std::string dir = root_ + "/" + tag;
      if (system(("/usr/sbin/useradd -M -s /usr/sbin/nologin -d '" + dir + "' " + name + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "useradd failed";
      // Noted right after the account exists, so that `TearDown` deletes it even if a later line
      // of the setup fails.
      made_.push_back(name);
      std::filesystem::create_directories(dir);
      auto looked = people::Lookup(name);
      ASSERT_TRUE(looked) << name << ": " << looked.error().Text();
      ASSERT_EQ(chown(dir.c_str(), static_cast<uid_t>(std::stoul(looked->SID)), 0), 0);
      accounts_.push_back(*looked);
    }
    console_ = root_ + "/console";
    ASSERT_TRUE(WriteFileAtomic(console_, ""));
    // The values are copied into strings before the variables are cleared, because a pointer from
    // `getenv` may not stay valid after `unsetenv`. Cleared, they can't sway the choice of account
    // with whatever the test was started with.
    for (const char* v : {"QVL_USER", "SUDO_UID"})
      if (const char* old = getenv(v)) saved_.emplace_back(v, old);
    unsetenv("QVL_USER");
    unsetenv("SUDO_UID");
  }
  void TearDown() override {
    for (const auto& n : made_) (void)!system(("/usr/sbin/userdel " + n + " 2>/dev/null").c_str());
    unsetenv("QVL_USER");
    for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
    TempRoot::TearDown();
  }
  // The person at the screen.
  void AtScreen(const config::UserInfo& u) {
    ASSERT_EQ(chown(console_.c_str(), static_cast<uid_t>(std::stoul(u.SID)), 0), 0);
  }
  void ProtectedBefore(const config::UserInfo& u) {
    config::Config c = FirstSettings();
    c.User = u;
    ASSERT_TRUE(config::SaveConfig(c));
  }

  std::vector<std::string> made_;
  std::vector<config::UserInfo> accounts_;
  std::string console_;
  std::vector<std::pair<std::string, std::string>> saved_;
  Override<decltype(paths::Root)> data_{paths::Root, [this] { return root_ + "/data"; }};
  Override<decltype(platform::ConsoleDevice)> console_hook_{platform::ConsoleDevice, [this] { return console_; }};
  Override<decltype(people::SelfPID)> no_session_{people::SelfPID, [] { return 0u; }};
};

TEST_F(PersonTest, NotesOfTheChoice) {
  const config::UserInfo a = accounts_[0], b = accounts_[1];
  // Made up by hand and never created as an account, so it stands for a person whose account was
  // deleted after QVL was set up.
  config::UserInfo gone;
  gone.SID = "59998";
  gone.Name = "gone";
  gone.Profile = root_ + "/gone";
  // A name given on the command line or in `QVL_USER` moves the protection. Another person merely
  // sitting at the screen doesn't and just earns a note. The screen decides when nobody was
  // protected before or when the former account is gone, and the latter counts as moved too.
  struct Case {
    std::string what;
    std::optional<config::UserInfo> before;
    config::UserInfo screen;
    std::string arg, env;
    std::string want, note;
    bool moved;
  } cases[] = {
      {"nothing protected yet", std::nullopt, a, "", "", a.Name, "", false},
      {"the same person again", a, a, "", "", a.Name, "", false},
      {"another account named", a, a, b.Name, "", b.Name,
       "moving protection from " + a.Name + " to " + b.Name + ", as asked", true},
      {"another account in QVL_USER", a, a, "", b.Name, b.Name,
       "moving protection from " + a.Name + " to " + b.Name + ", as asked", true},
      {"another account at the screen", a, b, "", "", a.Name,
       "keeps protecting " + a.Name + ", whom QVL was set up for (" + b.Name +
           " isn't protected yet: QVL protects one account for now)",
       false},
      {"the former account is gone", gone, b, "", "", b.Name,
       "the account QVL protected before (gone) is no longer on this Mac", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Settings saved by the previous case would count as the account protected before, so each
    // case starts without them.
    std::filesystem::remove(paths::ConfigFile());
    if (c.before) ProtectedBefore(*c.before);
    AtScreen(c.screen);
    if (c.env.empty()) unsetenv("QVL_USER");
    else setenv("QVL_USER", c.env.c_str(), 1);
    auto got = Person(c.arg);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->User.Name, c.want);
    EXPECT_EQ(got->Note, c.note);
    EXPECT_EQ(got->Moved, c.moved);
  }
}

}  // namespace
}  // namespace qvl::install

namespace qvl::install {
namespace {

// A token emails the address it was made for, for good: an install asked for
// another address keeps the old one, says so, and registers the kinds still
// missing for it.
TEST_F(PersonTest, CanaryStepKeepsTheAddressOfTheTokens) {
  AtScreen(accounts_[0]);
  config::Secrets sec;
  sec.Canary.Email = "ann@example.com";
  // One token is saved already. The step should therefore register just the "web" kind, and "2
  // token(s)" counts the saved one plus the new one.
  sec.Canary.Tokens = {{.Kind = "aws_keys", .Token = "t-aws"}};
  ASSERT_TRUE(config::SaveSecrets(sec));
  std::vector<std::string> registered;
  Override post(canary::hooks::Post, [&](const canary::Context&, const canary::Request& req) -> Result<canary::Reply> {
    auto j = jsonf::Parse(req.body);
    registered.push_back((*j)["token_type"].get<std::string>() + " " + (*j)["email"].get<std::string>());
    return canary::Reply{200, R"({"token":"t-web","auth_token":"a","token_url":"http://c.test/x"})"};
  });
  Options o{.Preset = "balanced", .CanaryEmail = "cy@example.com", .User = accounts_[0].Name};
  // Starts out as a failure, so if no step has the expected name the assertion below reports "no
  // step" instead of passing unnoticed.
  Result<std::string> got = Fail("no step");
  for (const auto& s : Steps(o)) {
    if (s.Name == "Checking this Mac" || s.Name == "Saving your settings") {
      ASSERT_TRUE(s.Run());
    }
    if (s.Name == "Creating canary tokens") got = s.Run();
  }
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "2 token(s), alerts go to ann@example.com (the address your tokens were made for: a token keeps it "
                  "for good, so cy@example.com wasn't used)");
  EXPECT_EQ(registered, std::vector<std::string>{"web ann@example.com"});
  EXPECT_EQ(config::LoadSecrets()->Canary.Email, "ann@example.com");
}

// The install's settings and block-list steps for a real account, the lists'
// mirrors pointed at the loopback interface of a network namespace of the
// test's own, where nothing answers.
class ShieldStepsTest : public PersonTest {
 protected:
  void SetUp() override {
    PersonTest::SetUp();
    if (IsSkipped()) return;
    net_ = std::make_unique<testnet::Inside>();
    ASSERT_TRUE(net_->Ok());
    AtScreen(accounts_[0]);
    for (const auto* src : virozurav::Sources({"malware"}))
      for (const auto& url : src->URLs) {
        // The host starts after the 8 characters of the scheme. With the host "a.test" the next
        // slash is at position 14, and 14 - 8 = 6 characters are taken. Each entry has the form
        // host:port:address and sends that host to the loopback interface, where no server
        // answers.
        const auto host = url.substr(8, url.find('/', 8) - 8);
        resolve_.push_back(host + ":443:127.0.0.1");
      }
    virozurav::hooks::Resolve = resolve_;
  }
  void TearDown() override {
    virozurav::hooks::Resolve.clear();
    PersonTest::TearDown();
  }
  // Runs the steps up to the settings, then the named one.
  Result<std::string> Run(const Options& o, std::string_view name) {
    auto steps = Steps(o);
    for (const auto& s : steps) {
      if (s.Name == "Checking this Mac" || s.Name == "Saving your settings")
        if (auto r = s.Run(); !r) return r;
      // The two earlier steps run before this comparison, so they prepare the account and the
      // settings that the named step needs. Naming one of those two here would run it twice.
      if (s.Name == name) return s.Run();
    }
    return Fail("no step");
  }

  std::vector<std::string> resolve_;
  std::unique_ptr<testnet::Inside> net_;
  int off_ = 0;
  Override<decltype(hooks::ShieldOff)> shield_off_{hooks::ShieldOff, [this] { ++off_; }};
};

TEST_F(ShieldStepsTest, ListsDownloadedOrTheSoftFailureAndAShieldOffSwitchedOut) {
  const std::string kLists = "Downloading VirOzurav's block lists";
  Options o{.Preset = "balanced", .VirOzurav = std::vector<std::string>{"malware"}, .User = accounts_[0].Name};
  // No scutil here: the shield is stored off and switched out at once.
  {
    // The tool is mapped to a path that doesn't exist, which is how the install learns that the
    // shield can't work here. The override ends with this block, so the rest of the test can map
    // the tool to a program that exists.
    Override tools(platform::Programs, decltype(platform::Programs){{"/usr/sbin/scutil", root_ + "/none"}});
    auto got = Run(o, kLists);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, "VirOzurav is off");
    EXPECT_EQ(off_, 1);
  }
  Override tools(platform::Programs, decltype(platform::Programs){{"/usr/sbin/scutil", "/bin/true"}});
  // The list sites can't be reached: a soft failure naming the lists.
  auto got = Run(o, kLists);
  // Still 1 from the block above: a failed download is no reason to switch the shield out again.
  EXPECT_EQ(off_, 1);
  ASSERT_FALSE(got);
  const std::string first = virozurav::Sources({"malware"}).front()->Name;
  EXPECT_TRUE(got.error().Text().starts_with(first + ": ")) << got.error().Text();
  EXPECT_TRUE(got.error().Text().ends_with(" (the service tries again by itself)")) << got.error().Text();
  EXPECT_TRUE(config::LoadConfig()->VirOzurav.On) << "a failed download leaves the shield on";
  for (const auto& step : Steps(o)) {
    if (step.Name == kLists) {
      EXPECT_TRUE(step.Soft);
    }
  }

  // Lists fetched a moment ago are not fetched again: the step counts the
  // names of the merged set.
  auto index = virozurav::LoadIndex();
  // The numbers run on from list to list, so no two lists share one and merging drops nothing.
  // With two lists they are 1, 2, 3 and 4, 5, 6; `next` ends at 7 and `next - 1` gives the 6 names
  // expected below.
  uint64_t next = 1;
  for (const auto* src : virozurav::Sources({"malware"})) {
    std::vector<uint64_t> hashes = {next, next + 1, next + 2};
    next += 3;
    ASSERT_TRUE(virozurav::SaveList(src->ID, hashes));
    auto& st = index[src->ID];
    st.Count = 3;
    // A fetch time of this moment makes the lists fresh, so the step doesn't go to the unreachable
    // sites and can succeed.
    st.Fetched = st.LastTry = Now();
    st.LastError.clear();
    st.TLDs = {{"com", 3}};
  }
  ASSERT_TRUE(virozurav::SaveIndex(index));
  got = Run(o, kLists);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, fmt::format("{} names to block", next - 1));
}

}  // namespace
}  // namespace qvl::install

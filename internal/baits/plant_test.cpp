/*
 * These tests run the planting code on real files in the fixture's home and compare the disk with
 * the record it keeps. A record comes out of Create, then goes through Check, Repair, Blend and
 * Remove, which update it in place, so the order of calls within a test matters. Snapshots and
 * owner lists show whether anything was left behind or made under the wrong account. The process
 * has to run as root, since the tests hand files to another account and expect to be root again
 * afterwards.
 */
#include "baits/plant.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "baits/content.h"
#include "baits/internal.h"
#include "baits/owner.h"
#include "base/files.h"
#include "base/hooks.h"
#include "baits/home_test.h"
#include "base/testutil.h"
#include "paths/paths.h"

namespace qvl::baits {

using namespace detail;  // the package's own shared pieces
namespace {

using namespace std::chrono_literals;
using testutil::ReadText;
using testutil::TempDir;
using testutil::WriteText;

// Holds no times and no contents, so two snapshots can be equal although a folder's modification
// time moved while entries came and went in it.
struct Entry {
  uint32_t uid;
  mode_t mode;
  std::string link;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// Everything under a folder: owner, type and mode, link targets.
std::map<std::string, Entry> Snapshot(const std::string& root) {
  // The root folder itself is not in the map, and linked folders are listed but not entered.
  std::map<std::string, Entry> out;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    struct stat st {};
    lstat(it->path().c_str(), &st);
    std::string link;
    if (S_ISLNK(st.st_mode)) link = std::filesystem::read_symlink(it->path()).string();
    out[it->path().string()] = {st.st_uid, st.st_mode, link};
  }
  return out;
}

// The mask drops the file type bits, so the result can be compared directly with a value such as
// 0644.
mode_t ModeOf(const std::string& p) {
  struct stat st {};
  lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class Plant : public PersonHome {
 protected:
  Gen gen = NewGen();

  // A kind of the test's own: files at the given places with fixed contents.
  Spec Kind(std::vector<std::pair<std::string, std::string>> files, bool text = true) {
    // The lambdas capture by value because the Spec outlives this call's arguments; the paths and
    // contents have to live as long as it does.
    Spec s;
    s.ID = "test-kind";
    s.Name = "test decoy";
    s.Kind = "decoy";
    s.Files = [files, text](const config::UserInfo&) {
      std::vector<FileSpec> out;
      for (const auto& [path, content] : files)
        out.push_back(FileSpec{path, true, text, [content](const Gen&) { return content; }, std::nullopt});
      return out;
    };
    return s;
  }

  // Fixture files and folders made by the test belong to the person.
  void GiveToAnn(const std::string& dir) {
    // lchown changes a link itself and not its target. Snapshot leaves out its root, so the folder
    // passed in keeps its owner.
    for (const auto& [p, e] : Snapshot(dir)) lchown(p.c_str(), kAnn, kAnnGroup);
  }

  // Files owned by root under the home.
  std::vector<std::string> RootOwned() {
    // The test process is root, so a file or folder made without first changing to the person's
    // account would show up here.
    std::vector<std::string> out;
    for (const auto& [p, e] : Snapshot(home))
      if (e.uid == 0) out.push_back(p);
    return out;
  }
};

TEST_F(Plant, CreateMakesOldLookingFilesOfThePerson) {
  // Under this mask a plain create would give 0600 and 0700. The 0644 and 0755 expected below
  // therefore prove that Create sets the modes itself.
  const mode_t old_mask = umask(077);
  auto spec = Kind({{home + "/a/b/one.txt", "first"}, {home + "/a/b/two.txt", "second"}, {home + "/.x/y/key", "k"}});
  auto [rec, err] = Create(spec, ann, gen);
  umask(old_mask);
  ASSERT_TRUE(err) << err.error().Text();
  EXPECT_EQ(rec.Status, "ok");
  EXPECT_EQ(rec.Owner, "54321");
  // Just the topmost new folder of a path is recorded: for a/b/one.txt that is a, with b covered
  // by it. The second file adds nothing because its folders exist by then.
  EXPECT_EQ(rec.CreatedDirs, (std::vector<std::string>{home + "/a", home + "/.x"}));
  ASSERT_EQ(rec.Files.size(), 3u);
  for (const auto& f : rec.Files) {
    EXPECT_TRUE(f.Created);
    EXPECT_TRUE(f.Audit);
    EXPECT_EQ(f.Size, static_cast<int64_t>(ReadText(f.Path).size()));
  }
  EXPECT_EQ(rec.Files[0].Text, "first");
  EXPECT_TRUE(RootOwned().empty());
  EXPECT_EQ(ModeOf(home + "/a/b/one.txt"), 0644u);
  EXPECT_EQ(ModeOf(home + "/a/b"), 0755u);
  EXPECT_EQ(ModeOf(home + "/a"), 0755u);
  // Content under a dot folder is expected to be private to the person, unlike the readable files
  // under a.
  EXPECT_EQ(ModeOf(home + "/.x/y/key"), 0600u);
  EXPECT_EQ(ModeOf(home + "/.x/y"), 0700u);
  EXPECT_EQ(ModeOf(home + "/.x"), 0700u);

  const Time now = Now();
  for (const auto& f : rec.Files) {
    struct stat st {};
    ASSERT_EQ(stat(f.Path.c_str(), &st), 0);
    const Time mod = Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    const Time acc = Time::Unix(st.st_atim.tv_sec, st.st_atim.tv_nsec);
    // The accepted window runs from 431 days to 1 day ago. The access time must lie between the
    // modification time and now, as no real file was read in the future or before it was written.
    EXPECT_TRUE(mod.Before(now.Add(-24h * 1))) << f.Path;
    EXPECT_TRUE(now.Add(-24h * 431).Before(mod)) << f.Path;
    EXPECT_FALSE(acc.Before(mod));
    EXPECT_TRUE(acc.Before(now));
    // The record must hold the file's time down to the nanosecond, because Remove takes any
    // difference for a change by the person and then leaves the file alone.
    EXPECT_TRUE(f.ModTime.Equal(mod));
  }
  // The folders carry the time of their newest content, not today's.
  struct stat dir {};
  ASSERT_EQ(stat((home + "/a/b").c_str(), &dir), 0);
  EXPECT_TRUE(Time::Unix(dir.st_mtim.tv_sec).Before(now.Add(-24h)));
}

TEST_F(Plant, NeverWritesOverWhatIsThere) {
  WriteText(home + "/taken.txt", "the person's own");
  // A dangling link looks like a free path to a check that follows links, and writing through it
  // would create the target outside the home. The test makes sure that this target does not
  // appear.
  ASSERT_EQ(symlink((root / "nowhere").c_str(), (home + "/dangling").c_str()), 0);
  for (const std::string& path : {home + "/taken.txt", home + "/dangling"}) {
    auto [rec, err] = Create(Kind({{path, "decoy"}}), ann, gen);
    ASSERT_FALSE(err) << path;
    EXPECT_EQ(err.error().Text(),
              path + " is already there and isn't QVL's: left as it is, and test decoy wasn't planted");
    EXPECT_TRUE(rec.Files.empty());
  }
  EXPECT_EQ(ReadText(home + "/taken.txt"), "the person's own");
  EXPECT_FALSE(std::filesystem::exists(root / "nowhere"));

  Spec adopt = Kind({{home + "/taken.txt", "decoy"}});
  // Adopting takes the existing file into the record with Created false and its own text. That
  // flag is what makes Remove pass it over later.
  adopt.Adopt = true;
  auto [rec, err] = Create(adopt, ann, gen);
  ASSERT_TRUE(err);
  ASSERT_EQ(rec.Files.size(), 1u);
  EXPECT_FALSE(rec.Files[0].Created);
  EXPECT_EQ(rec.Files[0].Text, "the person's own");
  EXPECT_EQ(ReadText(home + "/taken.txt"), "the person's own");

  // Nobody to plant as: refused rather than done as root.
  config::UserInfo nobody;
  auto [r2, e2] = Create(Kind({{root / "Users/x.txt", "decoy"}}), nobody, gen);
  ASSERT_FALSE(e2);
  EXPECT_EQ(r2.Status, "error");
  EXPECT_FALSE(std::filesystem::exists(root / "Users/x.txt"));
}

TEST_F(Plant, CheckRepairAndRemoveLeaveTheHomeAsItWas) {
  WriteText(home + "/Documents/mine.txt", "keep");
  // WriteText ran as root, so without this the person could not create anything inside Documents.
  // It also has to come before the snapshot, which compares owners.
  GiveToAnn(home);
  const auto before = Snapshot(home);
  auto spec = Kind({{home + "/Documents/deep/er/list.txt", "passwords"}, {home + "/Library/x/data", "bytes"}});
  auto [rec, err] = Create(spec, ann, gen);
  ASSERT_TRUE(err) << err.error().Text();
  EXPECT_TRUE(Check(rec).empty());
  // Documents was there already, so the record starts at deep; Library was not, so it is recorded
  // itself. Recording Documents would offer the person's own folder for removal.
  EXPECT_EQ(rec.CreatedDirs, (std::vector<std::string>{home + "/Documents/deep", home + "/Library"}));

  // Deleted: "missing", and the recorded text comes back byte for byte.
  std::filesystem::remove(home + "/Documents/deep/er/list.txt");
  auto problems = Check(rec);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].Kind, "missing");
  ASSERT_TRUE(Repair(rec, gen, problems, spec, ann));
  EXPECT_EQ(ReadText(home + "/Documents/deep/er/list.txt"), "passwords");
  EXPECT_TRUE(Check(rec).empty());
  EXPECT_TRUE(RootOwned().empty());

  ASSERT_TRUE(Remove(rec, ann));
  // The folder er is in no list, yet it must be gone too: removing deep clears the empty folders
  // below it first.
  EXPECT_EQ(Snapshot(home), before);
}

TEST_F(Plant, NamesThatDifferOnlyInCaseAreTwoDecoys) {
  auto spec = Kind({{home + "/Documents/keys.txt", "lower"}, {home + "/Documents/Keys.txt", "upper"}});
  auto [rec, err] = Create(spec, ann, gen);
  ASSERT_TRUE(err) << err.error().Text();
  ASSERT_EQ(rec.Files.size(), 2u);
  // With both files gone, a lookup that ignored case could restore one text under both names; the
  // different contents would reveal that.
  std::filesystem::remove(home + "/Documents/keys.txt");
  std::filesystem::remove(home + "/Documents/Keys.txt");
  auto problems = Check(rec);
  ASSERT_EQ(problems.size(), 2u);
  ASSERT_TRUE(Repair(rec, gen, problems, spec, ann));
  EXPECT_EQ(ReadText(home + "/Documents/keys.txt"), "lower");
  EXPECT_EQ(ReadText(home + "/Documents/Keys.txt"), "upper");
  EXPECT_TRUE(Check(rec).empty());
  ASSERT_TRUE(Remove(rec, ann));
}

TEST_F(Plant, AChangedFileBecomesThePersons) {
  auto spec = Kind({{home + "/Library/App/store", "decoy"}});
  auto [rec, err] = Create(spec, ann, gen);
  ASSERT_TRUE(err);
  // The new text has 21 bytes against the 5 recorded, so the size alone gives the change away.
  WriteText(home + "/Library/App/store", "the person wrote this");
  auto problems = Check(rec);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].Kind, "modified");
  EXPECT_EQ(problems[0].Detail, "contents changed");
  ASSERT_TRUE(Repair(rec, gen, problems, spec, ann));
  // Repair mends a modified file by giving it up: the contents stay and Created turns false. From
  // then on Replantable refuses the decoy and Remove skips the file.
  EXPECT_FALSE(rec.Files[0].Created);
  EXPECT_TRUE(Check(rec).empty());
  EXPECT_EQ(Replantable(&rec), home + "/Library/App/store is a file of yours (you made it a bait): QVL never writes over it");
  ASSERT_TRUE(Remove(rec, ann));
  EXPECT_EQ(ReadText(home + "/Library/App/store"), "the person wrote this");

  // The file has 21 bytes and this record has no modification time either, so a size of 0 must
  // switch off both comparisons.
  config::BaitState zero;
  zero.Files.push_back({.Path = home + "/Library/App/store", .Size = 0});
  EXPECT_TRUE(Check(zero).empty()) << "a recorded size of 0 is never modified";
}

TEST_F(Plant, RemoveKeepsWhatItCannotDeleteAndTriesAgainLater) {
  int sleeps = 0;
  // Replaces the real pauses; otherwise the retries for the locked file would take 19 times 150
  // ms, nearly 3 seconds.
  Override no_wait(hooks::Sleep, [&](std::chrono::nanoseconds) { ++sleeps; });
  WriteText(home + "/Library/keep/mine.txt", "person's");
  std::filesystem::create_directories(home + "/Library/keep/empty/deeper");
  GiveToAnn(home);
  auto spec = Kind({{home + "/Library/App/a", "1"}, {home + "/Library/App/locked/b", "2"}});
  auto [rec, err] = Create(spec, ann, gen);
  ASSERT_TRUE(err);
  // Root takes the folder: the person can no longer delete the file in it.
  chown((home + "/Library/App/locked").c_str(), 0, 0);
  // Deleting needs write permission on the folder, not on the file, so b fails with EACCES
  // although the person owns it.
  auto first = Remove(rec, ann);
  ASSERT_FALSE(first);
  EXPECT_EQ(ErrnoOf(first.error()), EACCES);
  // The file a was deleted and has left the record, while b stays in it for the next attempt.
  ASSERT_EQ(rec.Files.size(), 1u);
  EXPECT_EQ(rec.Files[0].Path, home + "/Library/App/locked/b");
  // Both folders are still listed because Remove returns the file error before it starts on
  // folders.
  EXPECT_EQ(rec.CreatedDirs, (std::vector<std::string>{home + "/Library/App", home + "/Library/App/locked"}));
  EXPECT_GT(sleeps, 0);

  // With the folder handed back, the same record is enough to finish the job. Library/keep was not
  // made by the decoy, so it must survive.
  chown((home + "/Library/App/locked").c_str(), kAnn, kAnnGroup);
  ASSERT_TRUE(Remove(rec, ann));
  EXPECT_FALSE(std::filesystem::exists(home + "/Library/App"));
  EXPECT_TRUE(std::filesystem::exists(home + "/Library/keep/mine.txt"));
}

TEST_F(Plant, RemovingFoldersNeverFollowsALink) {
  // The empty folder inside victim is the bait for a mistake: a cleanup that walked through the
  // link would find it empty and delete it.
  std::filesystem::create_directories(root / "outside/victim/empty");
  auto spec = Kind({{home + "/made/sub/file", "x"}});
  auto [rec, err] = Create(spec, ann, gen);
  ASSERT_TRUE(err);
  // The decoy's folder is swapped for a link to a place outside the home.
  std::filesystem::remove_all(home + "/made/sub");
  ASSERT_EQ(symlink((root / "outside/victim").c_str(), (home + "/made/sub").c_str()), 0);
  ASSERT_TRUE(Remove(rec, ann));
  EXPECT_TRUE(std::filesystem::exists(root / "outside/victim/empty"));
  // Here the link itself is passed as a folder to remove. Removing it as a directory fails, and
  // made then stays because it still holds the link.
  RemoveCreatedDirs({home + "/made/sub", home + "/made"}, ann);
  EXPECT_TRUE(std::filesystem::exists(root / "outside/victim/empty"));
}

TEST_F(Plant, BlendRedatesFreshFilesAndUpgradesOnePageDatabases) {
  const std::string db = home + "/Library/Browser/Default/Web Data";
  std::string big = "SQLite format 3";
  big.resize(12288, 'x');
  // The header text has 15 bytes, so 4081 fillers make exactly one page of 4096. The larger
  // version has 12288 bytes, three such pages.
  std::string content = std::string("SQLite format 3").append(4096 - 15, 'y');
  Spec spec = Kind({{db, content}}, false);
  auto [rec, err] = Create(spec, ann, gen);
  ASSERT_TRUE(err);
  ASSERT_EQ(rec.Files[0].Size, 4096);
  EXPECT_FALSE(Blend(rec, gen, spec, ann)) << "nothing to do: same size from the generator";

  // Blend asks the spec it is given for new contents, so passing one with a larger result is what
  // triggers the upgrade.
  spec = Kind({{db, big}}, false);
  EXPECT_TRUE(Blend(rec, gen, spec, ann));
  EXPECT_EQ(rec.Files[0].Size, 12288);
  EXPECT_EQ(ReadText(db), big);
  EXPECT_TRUE(Check(rec).empty());
  EXPECT_TRUE(RootOwned().empty());

  // A file whose modification time equals its birth time looks just made.
  const Times t = getTimes(db);
  const timespec same[2] = {{t.birth.UnixSec(), t.birth.Nanos()}, {t.birth.UnixSec(), t.birth.Nanos()}};
  ASSERT_EQ(utimensat(AT_FDCWD, db.c_str(), same, 0), 0);
  // The record has to follow the new time, or Blend would take the file for one the person edited
  // and leave its dates alone.
  rec.Files[0].ModTime = getTimes(db).modified;
  EXPECT_TRUE(Blend(rec, gen, spec, ann));
  // Dated at least 30 days back, then modified within the first three
  // quarters of its age: at least a week before now.
  EXPECT_TRUE(rec.Files[0].ModTime.Before(t.birth.Add(-24h * 7)));
  // A second run must find nothing to do, or the dates would shift each time.
  EXPECT_FALSE(Blend(rec, gen, spec, ann));

  // Once the person edited it, only its mode is set.
  WriteText(db, "edited");
  chmod(db.c_str(), 0666);
  const Times edited = getTimes(db);
  // The mode is corrected but the result is false, since the record itself did not change.
  EXPECT_FALSE(Blend(rec, gen, spec, ann));
  EXPECT_TRUE(getTimes(db).modified.Equal(edited.modified));
  EXPECT_EQ(ModeOf(db), 0644u);
}

TEST_F(Plant, Tripwire) {
  WriteText(home + "/f", "x");
  // The link points to an ordinary file, so a check that followed it would wrongly accept it.
  ASSERT_EQ(symlink((home + "/f").c_str(), (home + "/l").c_str()), 0);
  EXPECT_TRUE(SetTripwire(home + "/f"));
  EXPECT_EQ(SetTripwire(home).error().Text(), home + " isn't an ordinary file");
  EXPECT_EQ(SetTripwire(home + "/l").error().Text(), home + "/l isn't an ordinary file");
  EXPECT_TRUE(IsNotExist(SetTripwire(home + "/missing").error()));
}

// Planting must not change the effective user of the calling threads, even for a moment. A monitor
// keeps reading it from outside while four threads each plant and remove ten decoys.
TEST_F(Plant, ManyAtOnceKeepEveryOtherThreadRoot) {
  std::mutex mu;
  std::set<pid_t> callers;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, failed{0};
  std::thread monitor([&] {
    while (!done) {
      std::set<pid_t> snap;
      {
        // The set is copied under the lock and read after releasing it, so callers can register
        // while the monitor is looking.
        std::lock_guard l(mu);
        snap = callers;
      }
      for (pid_t t : snap) {
        if (testutil::TaskEuid(t) > 0) ++bad;
      }
    }
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      {
        std::lock_guard l(mu);
        // The kernel's thread ID is needed here, since the process ID would be the same for all
        // callers.
        callers.insert(static_cast<pid_t>(gettid()));
      }
      for (int k = 0; k < 10; ++k) {
        // Each round has its own path, such as t2/7/f, so the threads share the home but do not
        // compete for one file.
        const std::string dir = home + "/t" + std::to_string(i) + "/" + std::to_string(k);
        auto spec = Kind({{dir + "/f", "x"}});
        auto [rec, err] = Create(spec, ann, gen);
        if (!err || !Remove(rec, ann) || geteuid() != 0) ++failed;
      }
    });
  for (auto& t : threads) t.join();
  // The flag is set after the workers have ended, so the monitor covers their whole run; it must
  // be joined before its counters are read.
  done = true;
  monitor.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_TRUE(RootOwned().empty());
}

}  // namespace
}  // namespace qvl::baits

/*
 * Takes bait records through their life in the fixture's home folder: planted by Create, examined
 * by Check, taken away by Remove or Retire, or kept in state.Waiting while a folder refuses them.
 * The fixture supplies the home, the person who must own the files, and the generator handed to
 * Create. Retire, Wait and PlantWaiting change the config::State they are given, so later
 * expectations in a test depend on the calls before them.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "baits/catalog.h"
#include "baits/plant.h"
#include "base/hooks.h"
#include "baits/home_test.h"
#include "base/testutil.h"
#include "paths/paths.h"

namespace qvl::baits {
namespace {

using namespace std::chrono_literals;
using testutil::ReadText;
using testutil::TempDir;
using testutil::WriteText;

class Lifecycle : public PersonHome {
 protected:
  Gen gen = NewGen();

  void SetUp() override {
    PersonHome::SetUp();
    // A skip raised in the base SetUp only returns from that function, so it has to be tested here
    // before anything is built on the home.
    if (IsSkipped()) return;
    MakeFolders({"Documents", "Desktop", "Library"});
    ann = PersonAt(home, ann.SID, "ann");
  }

  // The second result is true on success, like std::expected. The function returns a value, so it
  // can't use ASSERT: an unknown id is reported, then goes on with a blank Spec.
  config::BaitState PlantKind(const std::string& id) {
    const std::optional<Spec> spec = ByID(id);
    EXPECT_TRUE(spec) << id;
    auto [rec, err] = Create(spec.value_or(Spec{}), ann, gen);
    EXPECT_TRUE(err) << id << ": " << (err ? "" : err.error().Text());
    return rec;
  }

  std::vector<std::string> RootOwned() {
    std::vector<std::string> out;
    for (auto it = std::filesystem::recursive_directory_iterator(home);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      // lstat looks at a symlink itself, so a link owned by root is listed even if its target
      // belongs to the person.
      struct stat st {};
      lstat(it->path().c_str(), &st);
      if (st.st_uid == 0) out.push_back(it->path());
    }
    return out;
  }
};

TEST_F(Lifecycle, CatalogKindsPlantAsThePersonAndGoAwayWhole) {
  for (const char* id : {"ssh-key", "aws", "vivaldi", "home-passwords", "electrum"}) {
    config::BaitState rec = PlantKind(id);
    ASSERT_FALSE(rec.Files.empty()) << id;
    EXPECT_TRUE(Check(rec).empty()) << id;
    for (const auto& f : rec.Files) {
      struct stat st {};
      ASSERT_EQ(lstat(f.Path.c_str(), &st), 0) << f.Path;
      // A dot anywhere at the start of a path component counts, so a file with an ordinary name
      // inside ~/.ssh must also be 0600. The 07777 mask makes a stray setuid or sticky bit fail
      // too.
      const bool dot = f.Path.find("/.") != std::string::npos;
      EXPECT_EQ(st.st_mode & 07777, dot ? 0600u : 0644u) << f.Path;
      if (!f.Text.empty()) {
        EXPECT_EQ(f.Text.find('\r'), std::string::npos) << f.Path;
      }
    }
    EXPECT_TRUE(RootOwned().empty()) << id;
    ASSERT_TRUE(Remove(rec, ann)) << id;
  }
  // Every kind was removed before the next was planted, so this listing catches leftovers of all
  // five. It includes folders: an empty one left behind fails as well.
  std::vector<std::string> left;
  for (auto it = std::filesystem::recursive_directory_iterator(home);
       it != std::filesystem::recursive_directory_iterator(); ++it)
    left.push_back(it->path().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{home + "/Desktop", home + "/Documents", home + "/Library"}));
}

TEST_F(Lifecycle, RetiringAHostRetiresWhatLivesInIt) {
  config::State state;
  state.Baits["vivaldi"] = PlantKind("vivaldi");
  state.Baits["metamask"] = PlantKind("metamask");
  state.Baits["seed-phrase"] = PlantKind("seed-phrase");
  // The cascade below rests on this nesting: metamask's file lies inside the folder that belongs
  // to vivaldi.
  ASSERT_TRUE(paths::Under(state.Baits["metamask"].Files.front().Path, home + "/Library/Application Support/Vivaldi"));

  const auto index = Index(state);
  size_t audited = 0;
  for (const auto& [id, b] : state.Baits)
    for (const auto& f : b.Files) audited += f.Audit;
  // Audit adds 0 or 1 per file, so equal totals mean one key per audited file, with no two sharing
  // a key.
  EXPECT_EQ(index.size(), audited);
  for (const auto& [k, id] : index) EXPECT_EQ(k, paths::Lexical(k));

  auto retired = Retire(state, "vivaldi", "Vivaldi is installed", ann);
  EXPECT_EQ(retired, (std::vector<std::string>{"metamask", "vivaldi"}));
  EXPECT_EQ(state.Baits["vivaldi"].Status, "retired");
  EXPECT_EQ(state.Baits["vivaldi"].StatusNote, "Vivaldi is installed");
  EXPECT_EQ(state.Baits["metamask"].StatusNote, "its host decoy was retired: Vivaldi is installed");
  EXPECT_FALSE(std::filesystem::exists(home + "/Library/Application Support/Vivaldi"));
  // Two records were retired but the count is 1: the one that went with its host is not counted
  // separately.
  EXPECT_EQ(RecentlyRetired(state, 24h), 1);
  EXPECT_TRUE(Retire(state, "vivaldi", "again", ann).empty());
  EXPECT_EQ(state.Baits["vivaldi"].StatusNote, "Vivaldi is installed");

  const auto after = Index(state);
  for (const auto& [k, id] : after) EXPECT_EQ(id, "seed-phrase");
  EXPECT_EQ(after.size(), 1u);
  // The answer is the reason against replanting; an empty string means it may go ahead.
  EXPECT_EQ(Replantable(&state.Baits["vivaldi"]),
            "the real app is installed where it was, so it isn't a bait any more");
}

TEST_F(Lifecycle, Replantable) {
  EXPECT_EQ(Replantable(nullptr), "it isn't planted");
  config::BaitState empty;
  EXPECT_EQ(Replantable(&empty), "it has no files QVL made");
  config::BaitState rec = PlantKind("git-credentials");
  EXPECT_EQ(Replantable(&rec), "");
  // The same record is used for three states of the disk: file intact, file missing, file
  // rewritten. Only the rewritten one blocks replanting.
  std::filesystem::remove(rec.Files[0].Path);
  EXPECT_EQ(Replantable(&rec), "") << "a missing file may be planted again";
  WriteText(rec.Files[0].Path, "someone else's now");
  EXPECT_EQ(Replantable(&rec), rec.Files[0].Path +
                                   " changed after QVL made it (something else may use it now): QVL leaves it as it is");
}

TEST_F(Lifecycle, WaitingDecoysArePlantedOnceTheFolderAllowsIt) {
  const std::string folder = home + "/Documents";
  if (system(("chattr +i '" + folder + "' 2>/dev/null").c_str()) != 0) GTEST_SKIP() << "no immutable folders here";
  // A failed ASSERT leaves the test early, and an immutable folder would then block the cleanup of
  // the home. The destructor clears the flag on every way out; clearing it twice does no harm.
  struct Unlock {
    std::string f;
    ~Unlock() { (void)!system(("chattr -i '" + f + "' 2>/dev/null").c_str()); }
  } unlock{folder};

  config::Config settings;
  settings.User = ann;
  settings.Baits = {{"custom-1", folder + "/my passwords.txt"}, {"ssh-key", ""}};
  config::State state;
  const std::optional<Spec> spec = SpecFor("custom-1", folder + "/my passwords.txt");
  ASSERT_TRUE(spec);
  auto [rec, err] = Create(*spec, ann, gen);
  // Here failure is wanted. An immutable folder gives EPERM even to root, where a plain permission
  // problem would be EACCES.
  ASSERT_FALSE(err);
  EXPECT_EQ(ErrnoOf(err.error()), EPERM);
  ASSERT_TRUE(Discard(&rec, ann));
  const Time t0 = Time::Date(2026, 12, 1, 10, 0, 0);
  Wait(state, err.error(), t0, *spec, ann);
  // A second refusal for the same owner moves Tried and leaves Since at the first one.
  Wait(state, err.error(), t0.Add(1h), *spec, ann);
  EXPECT_TRUE(state.Waiting["custom-1"].Since.Equal(t0));
  EXPECT_TRUE(state.Waiting["custom-1"].Tried.Equal(t0.Add(1h)));
  EXPECT_EQ(WaitingNames(&state), std::vector<std::string>{"my passwords.txt (custom)"});
  config::UserInfo bob = ann;
  bob.SID = "55555";
  // A copy, so that the restart of Since for another owner doesn't disturb the state used further
  // down.
  config::State other = state;
  Wait(other, err.error(), t0.Add(2h), *spec, bob);
  EXPECT_TRUE(other.Waiting["custom-1"].Since.Equal(t0.Add(2h)));

  // Still refused: it keeps waiting with a new try.
  auto [planted, failed] = PlantWaiting(state, settings, gen, t0.Add(3h));
  EXPECT_TRUE(planted.empty());
  EXPECT_TRUE(failed.empty());
  EXPECT_TRUE(state.Waiting["custom-1"].Tried.Equal(t0.Add(3h)));

  (void)!system(("chattr -i '" + folder + "'").c_str());
  std::tie(planted, failed) = PlantWaiting(state, settings, gen, t0.Add(4h));
  EXPECT_EQ(planted, std::vector<std::string>{"my passwords.txt (custom)"});
  EXPECT_TRUE(failed.empty());
  EXPECT_TRUE(state.Waiting.empty());
  ASSERT_EQ(state.Baits.count("custom-1"), 1u);
  const std::string text = ReadText(folder + "/my passwords.txt");
  EXPECT_NE(text.find("\r\n"), std::string::npos) << "a custom decoy keeps CR LF";
  struct stat st {};
  ASSERT_EQ(stat((folder + "/my passwords.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kAnn);

  // Entries the settings no longer want go without a try; none left: gone.
  state.Waiting["ssh-key"] = {.Name = "spare SSH key (~/.ssh)", .Owner = ann.SID};
  settings.Baits.clear();
  std::tie(planted, failed) = PlantWaiting(state, settings, gen, t0.Add(5h));
  EXPECT_TRUE(planted.empty());
  EXPECT_TRUE(state.Waiting.empty());
  // Had the entry been tried, the folder for the key would exist now.
  EXPECT_FALSE(std::filesystem::exists(home + "/.ssh"));
  EXPECT_TRUE(WaitingNames(nullptr).empty());
  EXPECT_EQ(config::MarshalState(state).find("\"waiting\""), std::string::npos);
}

}  // namespace
}  // namespace qvl::baits

/*
 * Checks how fake browser profiles are watched and named, by laying out Chrome and Firefox folders
 * in a person's home and asking the library about them. A test writes an index file, a profile
 * folder or both, calls a function, and compares the answer with one worked out by hand; the index
 * readers are also held against jq and Python's configparser. The fixture's stored folder name,
 * "Profile 23", is what most Chrome checks turn on. Random draws are replaced where an exact name
 * is expected. Files are handed to the person after writing, because the indexes are read with
 * that person's rights.
 */
#include "baits/embedded.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <span>

#include <gtest/gtest.h>

#include "baits/home_test.h"
#include "baits/internal.h"
#include "baits/peers_test.h"
#include "baits/plant.h"
#include "base/files.h"
#include "base/hooks.h"
#include "base/testutil.h"
#include "base/text.h"

namespace qvl::baits {

using namespace detail;  // the package's own shared pieces
namespace {

using testutil::WriteText;

// Draws that all come out as the same byte: rint(n) answers b for b < n,
// and the letter at position b for a random name.
Override<decltype(hooks::RandomBytes)> SameDraws(uint8_t b) {
  // The lambda keeps its own copy of b, so it stays valid after this function returns. Callers
  // hold the returned Override in a local, which limits the fixed draws to one block or one loop
  // pass.
  return Override(hooks::RandomBytes, [b](std::span<uint8_t> out) { std::fill(out.begin(), out.end(), b); });
}

// Draws of 0, 1, 2 ... 19, 0, 1 ... from `first` on: rint(20) takes them in turn.
Override<decltype(hooks::RandomBytes)> CountingDraws(uint8_t first) {
  // The counter lives in the lambda's own capture, hence mutable: it carries on from one call to
  // the next instead of starting again at `first`.
  return Override(hooks::RandomBytes, [next = first](std::span<uint8_t> out) mutable {
    for (auto& b : out) b = next++ % 20;
  });
}

// A "Local State" as a browser writes it, trimmed to what matters.
std::string LocalState(const std::string& info_cache_members, const std::string& created) {
  // Both arguments are pasted in as raw JSON. The count is therefore a bare number, and can be one
  // as large as 9223372036854775807 without passing through an integer here. The surrounding keys,
  // such as profiles_order, are ones the reader has no field for and must pass over.
  return R"({"browser":{"last_redirect_origin":""},"profile":{"info_cache":{)" + info_cache_members +
         R"(},"last_used":"Default","profiles_created":)" + created + R"(,"profiles_order":["Default"]}})";
}

// Gives each test empty Chrome and Firefox folders and the two specs planted inside them. Tests
// change `ann` freely, for example to store another folder name, since the library takes the
// person anew on each call.
class Embedded : public PersonHome {
 protected:
  // The Application Support folder, and under it the user-data folders in which "Local State" and
  // "profiles.ini" are looked up.
  std::string support, chrome, firefox;
  Spec chromeSpec, firefoxSpec;

  void SetUp() override {
    PersonHome::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the rest
    // would run on a home that was not set up.
    if (IsSkipped()) return;
    MakeFolders({"Library", "Library/Application Support", "Library/Application Support/Google",
                 "Library/Application Support/Google/Chrome", "Library/Application Support/Firefox",
                 "Library/Application Support/Firefox/Profiles"});
    support = home + "/Library/Application Support";
    chrome = support + "/Google/Chrome";
    firefox = support + "/Firefox";
    ann.LocalAppData = ann.RoamingAppData = support;
    ann.Variant = "0123456789abcdef";
    // ProfileFolder answers this stored name. With number 23, Crowded turns true once the
    // browser's count reaches 19, as 19 + 4 = 23.
    ann.Embedded = {{"chrome-profile", "Profile 23"}};
    chromeSpec = *ByID("chrome-profile");
    firefoxSpec = *ByID("firefox-profile");
  }

  // A file of the person's, its missing folders made as the person's too.
  void Put(const std::string& path, const std::string& text = "") {
    // The folders must exist before the file can be written. Ownership comes last, because a file
    // just created belongs to the account running the test, and readLocalState and firefoxProfiles
    // read as the person.
    MakeDir(std::string(DirName(path)));
    WriteText(path, text);
    lchown(path.c_str(), kAnn, kAnnGroup);
  }
  void MakeDir(const std::string& dir) {
    std::filesystem::create_directories(dir);
    // Climbs from the new folder towards home and hands over each level, stopping before home
    // itself: for home/a/b it changes b, then a. The stop is by length alone, so `dir` must lie
    // under home.
    for (std::string d = dir; d.size() > home.size(); d = std::string(DirName(d))) lchown(d.c_str(), kAnn, kAnnGroup);
  }
  // Takes a file, a whole tree or a link; a link goes without its target, and a missing path is no
  // error.
  void Remove(const std::string& path) { std::filesystem::remove_all(path); }
  // Chrome's "Local State": this text, or none for "".
  void SetLocalState(const std::string& text) {
    // Cases in a loop share one home, so "no Local State" has to delete what the case before left
    // behind.
    if (text.empty())
      Remove(chrome + "/Local State");
    else
      Put(chrome + "/Local State", text);
  }

  // The fake profile's own entries, as planting leaves them (contents don't
  // matter here).
  std::string MakeFake(const Spec& spec) {
    // The folder is taken from the first file, just as TakenOver does, so both look at the same
    // place. The spec must name at least one file.
    const auto files = spec.Files(ann);
    for (const auto& f : files) Put(f.Path, "decoy");
    return std::string(DirName(files.front().Path));
  }
};

TEST_F(Embedded, OnlyKindsInsideABrowserAnswer) {
  EXPECT_EQ(ProfilesIndex(chromeSpec, ann), chrome + "/Local State");
  EXPECT_EQ(ProfilesIndex(firefoxSpec, ann), firefox + "/profiles.ini");

  const Spec other = *ByID("brave");  // a whole made-up browser, not inside a real one
  // A count of 40 and a registered profile lie ready, yet the answers below stay empty or false: a
  // spec without Inside is turned away before any file is read.
  Put(support + "/BraveSoftware/Brave-Browser/Local State", LocalState(R"("Default":{})", "40"));
  EXPECT_EQ(ProfilesIndex(other, ann), "");
  EXPECT_FALSE(Adopted(other, ann));
  EXPECT_FALSE(TakenOver(other, ann));
  EXPECT_FALSE(Crowded(other, ann));
  EXPECT_EQ(FreeProfile(other, ann), "");
  EXPECT_TRUE(SnapshotCopies(support + "/BraveSoftware/Brave-Browser/Default/Login Data", other, ann).empty());

  // Unknown folders of the person: nothing is looked up wherever this
  // process happens to be.
  config::UserInfo nobody = ann;
  nobody.RoamingAppData.clear();
  const std::string here = std::filesystem::current_path();
  // This index would change the answers if a relative path were followed from the working folder:
  // "Profile 23" would be adopted, 40 + 4 would crowd it, and the lowest new name would be
  // "Profile 48".
  Put(home + "/cwd/Google/Chrome/Local State", LocalState(R"("Profile 23":{})", "40"));
  MakeDir(home + "/cwd/Google/Chrome/Profile 12");
  // The working folder belongs to the whole process, so it is put back at the end of the test. The
  // checks in between are EXPECTs, which carry on after a failure and so still reach that step.
  ASSERT_EQ(chdir((home + "/cwd").c_str()), 0);
  EXPECT_FALSE(Adopted(chromeSpec, nobody));
  EXPECT_FALSE(Crowded(chromeSpec, nobody));
  {
    auto draws = SameDraws(0);
    // Without a root the count is 0, so the base is max(0 + 8, 12) = 12, and draw 0 gives "Profile
    // 12". The folder of that name made above doesn't matter, because FreeNames skips the disk
    // when it has no folder.
    EXPECT_EQ(FreeProfile(chromeSpec, nobody), "Profile 12");
  }
  ASSERT_EQ(chdir(here.c_str()), 0);
}

TEST_F(Embedded, ReadsLocalStateAsItsOwner) {
  struct Case {
    const char* what;
    std::string text;
    std::set<std::string> names;
    int64_t created;
    bool ok;
  };
  // A document that fails anywhere yields nothing at all: with the count given as text, "Default"
  // is a valid member, but names must still come back empty. Absent parts are no failure; they
  // leave no names and a count of 0.
  const std::vector<Case> cases = {
      {"as a browser writes it",
       LocalState(R"("Default":{"name":"Person 1","active_time":1.7e9},"Profile 1":{"name":"Work"},)"
                  R"("Profile 3":{"name":"\u00dcnic\u00f6de \u2603"})",
                  "3"),
       {"Default", "Profile 1", "Profile 3"}, 3, true},
      {"keys matched without case", R"({"Profile":{"Info_Cache":{"Default":null},"PROFILES_CREATED":2}})",
       {"Default"}, 2, true},
      {"no profile part", R"({"browser":{}})", {}, 0, true},
      {"null document", "null", {}, 0, true},
      {"info_cache not an object", R"({"profile":{"info_cache":["Default"],"profiles_created":3}})", {}, 0, false},
      {"count as text", R"({"profile":{"info_cache":{"Default":{}},"profiles_created":"3"}})", {}, 0, false},
      {"count with a fraction", R"({"profile":{"profiles_created":3.5}})", {}, 0, false},
      {"count past 64 bits", R"({"profile":{"profiles_created":18446744073709551616}})", {}, 0, false},
      {"a list", R"([{"profile":{}}])", {}, 0, false},
      {"half-written", R"({"profile":{"info_cache":{"Default":{"name":"Pers)", {}, 0, false},
      {"empty", "", {}, 0, false},
  };
  for (const auto& c : cases) {
    Put(chrome + "/Local State", c.text);
    const RegisteredProfiles got = readLocalState(chrome, ann);
    EXPECT_EQ(got.ok, c.ok) << c.what;
    EXPECT_EQ(got.names, c.names) << c.what;
    EXPECT_EQ(got.created, c.created) << c.what;
  }

  // jq reads the browser's document the same way.
  const std::string real = cases.front().text;
  // The loop ended on the empty text, so the first document is written again for the reader and jq
  // to see the same bytes.
  Put(chrome + "/Local State", real);
  const RegisteredProfiles got = readLocalState(chrome, ann);
  std::vector<std::string> quoted;
  for (const auto& n : got.names) quoted.push_back("\"" + n + "\"");
  // The set iterates in sorted order and jq's `keys` sorts too, so the lists can be compared as
  // text: ["Default","Profile 1","Profile 3"],3 and a line end. Plain quotes are enough, as these
  // names hold nothing that JSON escapes.
  EXPECT_EQ(testing::RunPeer({"/usr/bin/jq", "-r",
                              "[.profile.info_cache | keys] + [.profile.profiles_created] | map(tojson) | join(\",\")"},
                             real),
            "[" + JoinStrings(quoted, ",") + "]," + std::to_string(got.created) + "\n");

  Remove(chrome + "/Local State");
  EXPECT_FALSE(readLocalState(chrome, ann).ok);

  // Cut at 16 MiB: a longer document reads as damaged.
  Put(chrome + "/Local State",
      R"({"profile":{"profiles_created":3},"pad":")" + std::string(kLocalStateLimit, 'x') + "\"}");
  EXPECT_FALSE(readLocalState(chrome, ann).ok);

  // Read with the owner's rights: a file the person can't read is not read
  // for them with root's.
  Put(chrome + "/Local State", LocalState(R"("Profile 23":{})", "3"));
  // Mode 0600 leaves only the owner able to read. The file is first read as the person's own, then
  // given to root, so the ownership alone makes the difference between the two answers.
  chmod((chrome + "/Local State").c_str(), 0600);
  EXPECT_TRUE(Adopted(chromeSpec, ann));
  lchown((chrome + "/Local State").c_str(), 0, 0);
  EXPECT_FALSE(readLocalState(chrome, ann).ok);
  EXPECT_FALSE(Adopted(chromeSpec, ann));
}

TEST_F(Embedded, ReadsProfilesIniLikeFirefox) {
  const std::string ini =
      "[Install4F96D1932A9F858E]\r\nDefault=Profiles/abcd1234.default-release\r\nLocked=1\r\n\r\n"
      "[Profile1]\r\nName=default\r\nIsRelative=1\r\nPath=Profiles/wxyz9876.default\r\nDefault=1\r\n\r\n"
      "[Profile0]\r\nName=default-release\r\nIsRelative=1\r\nPath=Profiles/abcd1234.default-release  \r\n\r\n"
      "[Profile2]\r\nName=elsewhere\r\nIsRelative=0\r\nPath=/Volumes/Backup/ff/old.profile\r\n\r\n"
      "[General]\r\nStartWithLastProfile=1\r\nVersion=2\r\n";
  // Only the last part of a Path= value is kept, so the absolute path gives "old.profile" and the
  // trailing blanks of another are trimmed. The Install section's Default= line adds nothing.
  const std::set<std::string> want = {"abcd1234.default-release", "wxyz9876.default", "old.profile"};
  for (const bool crlf : {true, false}) {
    std::string text = ini;
    if (!crlf) std::erase(text, '\r');
    Put(firefox + "/profiles.ini", text);
    EXPECT_EQ(firefoxProfiles(firefox, ann), want) << (crlf ? "CR LF" : "LF");
    // Firefox's own kind of reader finds the same folders.
    const std::string python = R"(
import configparser, posixpath, sys
p = configparser.ConfigParser(interpolation=None)
p.optionxform = str
p.read_string(sys.stdin.read())
print("\n".join(sorted(posixpath.basename(p[s]["Path"]) for s in p.sections() if "Path" in p[s])))
)";
    // The script sorts its names, so the expected text is `want` in set order, one name to a line.
    EXPECT_EQ(testing::RunPeer({"/usr/bin/python3", "-c", python}, text),
              "abcd1234.default-release\nold.profile\nwxyz9876.default\n");
  }

  // The key must be spelled "Path=" exactly, so the first two paths are dropped. Trimming comes
  // before that test, which is why the indented line counts.
  Put(firefox + "/profiles.ini",
      "[Profile0]\npath=Profiles/lower.case\nPATH=Profiles/upper.case\n"
      "Path=Profiles/kept\n\t Path=Profiles/indented \n");
  EXPECT_EQ(firefoxProfiles(firefox, ann), (std::set<std::string>{"kept", "indented"}));
  Remove(firefox + "/profiles.ini");
  EXPECT_TRUE(firefoxProfiles(firefox, ann).empty());
}

TEST_F(Embedded, AdoptedNeedsTheExactFolderRegistered) {
  struct Case {
    std::string members;
    bool adopted;
  };
  // The stored name is "Profile 23". The near misses differ in case or merely begin with it, and
  // neither may match.
  for (const auto& c : std::vector<Case>{{R"("Default":{},"Profile 23":{"name":"Person 2"})", true},
                                         {R"("Default":{},"profile 23":{})", false},
                                         {R"("Default":{},"Profile 230":{})", false}}) {
    Put(chrome + "/Local State", LocalState(c.members, "3"));
    EXPECT_EQ(Adopted(chromeSpec, ann), c.adopted) << c.members;
  }
  // Our folder is registered here, but the count given as text fails the whole document, so the
  // names are lost with it.
  Put(chrome + "/Local State", R"({"profile":{"info_cache":{"Profile 23":{}},"profiles_created":"3"}})");
  EXPECT_FALSE(Adopted(chromeSpec, ann)) << "damaged";
  Remove(chrome + "/Local State");
  EXPECT_FALSE(Adopted(chromeSpec, ann)) << "no Local State";

  const std::string ours = firefoxFolder("firefox-profile", ann);
  Put(firefox + "/profiles.ini", "[Profile0]\nPath=Profiles/abcd1234.default-release\n");
  EXPECT_FALSE(Adopted(firefoxSpec, ann));
  // The other profile stays registered, so the answer can only have changed because of the added
  // section.
  Put(firefox + "/profiles.ini",
      "[Profile0]\nPath=Profiles/abcd1234.default-release\n[Profile1]\nPath=Profiles/" + ours + "\n");
  EXPECT_TRUE(Adopted(firefoxSpec, ann));
}

TEST_F(Embedded, TakenOverWhenTheBrowserWritesIntoTheFolder) {
  struct Case {
    const char* what;
    std::vector<std::string> extra;
    bool taken;
  };
  // Two foreign entries are the threshold. Only direct entries count, so "Extensions/x" adds one,
  // for the folder "Extensions". A leading "-" in `extra` removes a file of ours instead of adding
  // one; in the last case the two lower-case names alone make up the two.
  const std::vector<Case> cases = {
      {"its own files only", {}, false},
      {"a database side file", {"Cookies-journal"}, false},
      {"side files of every kind", {"Login Data-journal", "Web Data-WAL", "History-shm"}, false},
      {"one file of the browser", {"History"}, false},
      {"two files of the browser", {"History", "Favicons"}, true},
      {"a folder and a file of the browser", {"Extensions/x", "Bookmarks"}, true},
      {"one of ours in another case", {"LOGIN DATA"}, false},
      {"one of ours twice but for case, and another", {"login data", "History"}, true},
      // Names differing in case are other files: ours gone and the browser's
      // in another case are still the browser's.
      {"ours replaced by names in another case", {"-Login Data", "-Web Data", "login data", "web data"}, true},
  };
  for (const auto& c : cases) {
    // Planted afresh for each case and removed at its end, so leftovers can't add to the next
    // count.
    const std::string folder = MakeFake(chromeSpec);
    ASSERT_EQ(folder, chrome + "/Profile 23");
    for (const auto& e : c.extra)
      if (e.starts_with("-"))
        Remove(folder + "/" + e.substr(1));
      else
        Put(folder + "/" + e);
    EXPECT_EQ(TakenOver(chromeSpec, ann), c.taken) << c.what;
    Remove(folder);
  }
  EXPECT_FALSE(TakenOver(chromeSpec, ann)) << "no folder";

  const std::string folder = MakeFake(firefoxSpec);
  EXPECT_EQ(DirName(folder), firefox + "/Profiles");
  // One side file doesn't count, and the two files added next reach the threshold exactly.
  Put(folder + "/cookies.sqlite-wal");
  EXPECT_FALSE(TakenOver(firefoxSpec, ann));
  Put(folder + "/prefs.js");
  Put(folder + "/places.sqlite");
  EXPECT_TRUE(TakenOver(firefoxSpec, ann));
}

TEST_F(Embedded, CrowdedWhenTheBrowsersNumbersComeNear) {
  struct Case {
    std::string folder;
    std::string local_state;  // "" for none
    bool crowded;
  };
  // The limit is count + 4: a count of 19 reaches 23, while 18 gives 22 and falls short. A count
  // of 0 or less is taken as 1, so the limit is 5 and "Profile 6" stays clear. A number too long
  // for 64 bits doesn't parse, so that folder is treated like "Work", as having no number.
  const std::vector<Case> cases = {
      {"Profile 23", LocalState(R"("Default":{})", "19"), true},
      {"Profile 23", LocalState(R"("Default":{})", "18"), false},
      {"Profile 23", "", false},
      {"Profile 23", R"({"profile":{"profiles_created":19.5}})", false},
      {"Profile 6", LocalState(R"("Default":{})", "0"), false},
      {"Profile 5", LocalState(R"("Default":{})", "0"), true},
      {"Profile 5", LocalState(R"("Default":{})", "-7"), true},
      {"Profile 23", LocalState(R"("Default":{})", "9223372036854775807"), true},
      {"Profile 99999999999999999999", LocalState(R"("Default":{})", "9223372036854775807"), false},
      {"Work", LocalState(R"("Default":{})", "40"), false},
      // A name that differs only in case is another folder here, and only the
      // numbers crowd.
      {"Profile 23", LocalState(R"("Default":{},"profile 23":{})", "0"), false},
  };
  for (const auto& c : cases) {
    ann.Embedded["chrome-profile"] = c.folder;
    SetLocalState(c.local_state);
    EXPECT_EQ(Crowded(chromeSpec, ann), c.crowded) << c.folder << " " << c.local_state;
  }

  ann.Embedded["chrome-profile"] = "Profile 23";
  Put(chrome + "/Local State", LocalState(R"("Default":{})", "0"));
  MakeFake(chromeSpec);
  EXPECT_FALSE(Crowded(chromeSpec, ann));
  // Crowded goes by the stored name and the index's count and never lists folders, so this one
  // changes nothing.
  MakeDir(chrome + "/PROFILE 23");
  EXPECT_FALSE(Crowded(chromeSpec, ann)) << "a folder differing only in case";

  // Firefox numbers nothing: never crowded, whatever is beside the fake one.
  const std::string folder = MakeFake(firefoxSpec);
  const std::string upper = ToUpper(std::string(BaseName(folder)));
  Put(firefox + "/profiles.ini", "[Profile0]\nPath=Profiles/abcd1234.default-release\n[Profile1]\nPath=Profiles/" +
                                     upper + "\n");
  MakeDir(std::string(DirName(folder)) + "/" + upper);
  EXPECT_FALSE(Crowded(firefoxSpec, ann));
}

TEST_F(Embedded, FreeProfileLandsWellAboveTheBrowsersCount) {
  struct Case {
    const char* what;
    std::string local_state;
    uint8_t draw;
    std::string want;
  };
  // The base is the larger of count + 8 and 12, and a draw adds 0 to 19: a count of 3 gives 12 to
  // 31, and 30 gives 38 to 57. The huge count is held at 2147483647 before 8 is added. With
  // "Profile 12" registered and each draw 0, all 60 tries fail, and the last resort answers 12 + 0
  // + 20 = 32.
  const std::vector<Case> cases = {
      {"count 3, lowest draw", LocalState(R"("Default":{})", "3"), 0, "Profile 12"},
      {"count 3, highest draw", LocalState(R"("Default":{})", "3"), 19, "Profile 31"},
      {"count 30, lowest draw", LocalState(R"("Default":{})", "30"), 0, "Profile 38"},
      {"count 30, highest draw", LocalState(R"("Default":{})", "30"), 19, "Profile 57"},
      {"no Local State", "", 0, "Profile 12"},
      {"damaged Local State", R"({"profile":{"profiles_created":"30"}})", 0, "Profile 12"},
      {"a huge count", LocalState(R"("Default":{})", "9223372036854775807"), 0, "Profile 2147483655"},
      // Every draw taken: the last resort is not checked.
      {"the only name drawn is registered", LocalState(R"("Profile 12":{})", "3"), 0, "Profile 32"},
      {"registered in another case", LocalState(R"("PROFILE 12":{})", "3"), 0, "Profile 12"},
  };
  for (const auto& c : cases) {
    SetLocalState(c.local_state);
    auto draws = SameDraws(c.draw);
    EXPECT_EQ(FreeProfile(chromeSpec, ann), c.want) << c.what;
  }

  Put(chrome + "/Local State", LocalState(R"("Default":{})", "3"));
  {
    auto draws = SameDraws(0);
    MakeDir(chrome + "/profile 12");
    EXPECT_EQ(FreeProfile(chromeSpec, ann), "Profile 12") << "a folder that differs only in case is another";
    Remove(chrome + "/profile 12");
    // An empty file blocks the name as a folder would, because lstat succeeds on whatever is
    // there.
    Put(chrome + "/Profile 12");
    EXPECT_EQ(FreeProfile(chromeSpec, ann), "Profile 32") << "a file under the name";
    Remove(chrome + "/Profile 12");
  }

  // With every name but one in the range taken, the draws find it.
  for (int n = 12; n <= 31; ++n)
    if (n != 25) MakeDir(chrome + "/Profile " + std::to_string(n));
  {
    // The draws rise from 0, so the 14th is 13 and 12 + 13 = 25, well within the 60 tries.
    auto draws = CountingDraws(0);
    EXPECT_EQ(FreeProfile(chromeSpec, ann), "Profile 25");
  }
  MakeDir(chrome + "/Profile 25");
  // Real draws from here on. With all twenty names taken, each call falls through to the unchecked
  // last resort.
  for (int i = 0; i < 50; ++i) {
    const std::string name = FreeProfile(chromeSpec, ann);
    // Skips the eight characters of "Profile " to reach the number.
    const int n = std::stoi(name.substr(8));
    EXPECT_TRUE(n >= 32 && n <= 931) << name;  // 12 + 20 up to 12 + 899 + 20
  }
}

TEST_F(Embedded, FreeFirefoxProfileIsRandomAndUnused) {
  const std::string profiles = firefox + "/Profiles";
  {
    auto draws = SameDraws(0);
    // Position 0 of the Firefox letters is "a", drawn eight times.
    EXPECT_EQ(FreeProfile(firefoxSpec, ann), "aaaaaaaa.default-release-1");
  }
  for (int i = 0; i < 20; ++i) {
    const std::string name = FreeProfile(firefoxSpec, ann);
    // Eight random characters and the 18 of ".default-release-1".
    ASSERT_EQ(name.size(), 26u) << name;
    EXPECT_TRUE(name.ends_with(".default-release-1")) << name;
    EXPECT_TRUE(std::all_of(name.begin(), name.begin() + 8, [](char c) { return std::islower(c) || std::isdigit(c); }))
        << name;
  }

  // A name that differs only in case is another folder.
  MakeDir(profiles + "/AAAAAAAA.default-release-1");
  Put(firefox + "/profiles.ini", "[Profile0]\nPath=Profiles/AAAAAAAA.default-release-1\n");
  {
    auto draws = SameDraws(0);
    EXPECT_EQ(FreeProfile(firefoxSpec, ann), "aaaaaaaa.default-release-1");
  }
  Remove(profiles);
  Remove(firefox + "/profiles.ini");
  MakeDir(profiles);

  // The only name drawn is in use (on disk, or registered): the numbered
  // names serve, in the profiles folder.
  const std::vector<std::pair<const char*, std::function<void()>>> taken = {
      {"on disk", [&] { MakeDir(profiles + "/aaaaaaaa.default-release-1"); }},
      {"registered", [&] { Put(firefox + "/profiles.ini", "[Profile0]\nPath=Profiles/aaaaaaaa.default-release-1\n"); }},
  };
  // Each way of being taken is tested alone, which is why the folder and the index are cleared
  // after every pass.
  for (const auto& [what, make] : taken) {
    make();
    {
      auto draws = SameDraws(0);
      // All 60 random tries draw the same taken name. The Firefox folder has no "Local State", so
      // the count is 0 and numbering starts at 12. Once "Profile 12" exists as well, the last
      // resort gives 32.
      EXPECT_EQ(FreeProfile(firefoxSpec, ann), "Profile 12") << what;
      MakeDir(profiles + "/Profile 12");
      EXPECT_EQ(FreeProfile(firefoxSpec, ann), "Profile 32") << what;
    }
    Remove(profiles);
    Remove(firefox + "/profiles.ini");
    MakeDir(profiles);
  }
}

TEST_F(Embedded, FreeProfileNeverPicksAPlantedOne) {
  Put(chrome + "/Local State", LocalState(R"("Default":{})", "3"));
  ann.Embedded["chrome-profile"] = "Profile 14";
  Gen gen = NewGen();
  auto [rec, err] = Create(chromeSpec, ann, gen);
  ASSERT_TRUE(err) << err.error().Text();
  EXPECT_FALSE(Adopted(chromeSpec, ann));
  EXPECT_FALSE(TakenOver(chromeSpec, ann));
  // A count of 3 reaches only to 7, well below 14.
  EXPECT_FALSE(Crowded(chromeSpec, ann));
  {
    auto draws = CountingDraws(2);  // Profile 14 first, then Profile 15
    EXPECT_EQ(FreeProfile(chromeSpec, ann), "Profile 15");
  }
  // Two files that aren't among the spec's own are enough, which also shows that the planted ones
  // were not counted before.
  Put(chrome + "/Profile 14/History");
  Put(chrome + "/Profile 14/Favicons");
  EXPECT_TRUE(TakenOver(chromeSpec, ann));
}

TEST_F(Embedded, SnapshotCopiesOfAFakeProfileFile) {
  const std::string snapshots = chrome + "/Snapshots";
  // Of the four entries made here, only this one may be answered: "tmp" is no version name, the
  // next is a file, and the link isn't followed, so it doesn't pass as a folder.
  MakeDir(snapshots + "/120.0.6099.109/Profile 23");
  MakeDir(snapshots + "/tmp");
  Put(snapshots + "/121.0.6167.85", "a file, not a version folder");
  std::filesystem::create_directory_symlink(snapshots + "/120.0.6099.109", snapshots + "/122.0.6261.57");

  const std::string version = snapshots + "/120.0.6099.109";
  struct Case {
    std::string path;
    std::vector<SnapshotCopy> want;
  };
  // The profile folder and file name match in any case, but the copy's path keeps the caller's
  // spelling. "./" is resolved first. The empty answers come from a path too deep or too shallow,
  // a name browsers don't snapshot, another profile's number, and a folder outside Chrome's.
  const std::vector<Case> cases = {
      {chrome + "/Profile 23/Login Data",
       {{version, version + "/Profile 23", version + "/Profile 23/Login Data"}}},
      {chrome + "/profile 23/SECURE PREFERENCES",
       {{version, version + "/profile 23", version + "/profile 23/SECURE PREFERENCES"}}},
      {chrome + "/Profile 23/./Web Data", {{version, version + "/Profile 23", version + "/Profile 23/Web Data"}}},
      {chrome + "/Profile 23/Network/Cookies", {}},
      {chrome + "/Profile 23/Extensions", {}},
      {chrome + "/Profile 7/Login Data", {}},
      {chrome + "/Login Data", {}},
      {support + "/Google/Chromium/Profile 23/Login Data", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SnapshotCopies(c.path, chromeSpec, ann), c.want) << c.path;
  EXPECT_TRUE(SnapshotCopies(firefox + "/Profiles/x/logins.json", firefoxSpec, ann).empty());

  // 64 entries are read; the 65th means too many.
  const std::string login = chrome + "/Profile 23/Login Data";
  // The four entries from above and these sixty make 64. One more empties the whole answer instead
  // of shortening it.
  for (int i = 0; i < 60; ++i) MakeDir(snapshots + "/junk" + std::to_string(i));
  EXPECT_EQ(SnapshotCopies(login, chromeSpec, ann).size(), 1u) << "64 entries";
  MakeDir(snapshots + "/junk60");
  EXPECT_TRUE(SnapshotCopies(login, chromeSpec, ann).empty()) << "65 entries";

  // The snapshot folder must be a folder of its own, not a link to one.
  Remove(snapshots);
  // The target holds a valid version folder, so only the refusal to open a link can make the
  // answer empty.
  std::filesystem::create_directories(root / "elsewhere/120.0.6099.109");
  std::filesystem::create_directory_symlink(root / "elsewhere", snapshots);
  EXPECT_TRUE(SnapshotCopies(login, chromeSpec, ann).empty());
  Remove(snapshots);
  EXPECT_TRUE(SnapshotCopies(login, chromeSpec, ann).empty()) << "no snapshots";
}

TEST(EmbeddedNames, VersionName) {
  // Four parts of one to six digits each; 999999 is the longest that passes.
  for (const char* yes : {"120.0.6099.109", "1.2.3.4", "999999.0.0.0"}) EXPECT_TRUE(versionName(yes)) << yes;
  // "..." does split into four parts, but they are empty. The full-width digit fails because its
  // bytes lie outside '0' to '9'.
  for (const char* no : {"120.0.6099", "1.2.3.4.5", "1234567.0.0.1", "a.0.0.1", "1..2.3", "120.0.6099.109 ",
                         "+1.0.0.1", "", "...", "１.2.3.4"})
    EXPECT_FALSE(versionName(no)) << no;
}

}  // namespace
}  // namespace qvl::baits

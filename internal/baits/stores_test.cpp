/*
 * Checks the stores from the packed list up to the finished set. The first tests hold the carried
 * bytes against the readable text and try its rows on a made-up person; then come unpacking and
 * parsing, matching on plain strings, a temporary folder tree for Resolve and Dirs, and the
 * building rules. The building tests hand testList to the functions that take a list, so their
 * expected values don't depend on the carried rows. They do spell out what catalog entries yield,
 * so a changed entry can mean a changed expectation here.
 */
#include "baits/stores.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>

#include "baits/internal.h"
#include "baits/storelist_pack.h"
#include "baits/home_test.h"
#include "base/testutil.h"
#include "base/text.h"
#include "paths/paths.h"

namespace qvl::baits {

using namespace detail;  // the package's own shared pieces
namespace {

using config::UserInfo;
using testutil::TempDir;
using testutil::WriteText;

// The readable list the build packs into the program.
const std::string& StoreListText() {
  // Read once and kept; QVL_STORES_TXT is the file's path and has to be defined when the test is
  // compiled.
  static const std::string text = testutil::ReadText(QVL_STORES_TXT);
  return text;
}

// The expected roots below count on this person's roaming folder being "Library/Application
// Support" under home.
UserInfo personAt(const std::string& home) { return PersonAt(home, "501", "p"); }

// Returns a reference into the catalog, and throws on an unknown ID, so a renamed entry ends the
// test with its name instead of a wrong store.
const Spec& entry(std::string_view id) {
  for (const auto& s : Catalog())
    if (s.ID == id) return s;
  throw std::runtime_error("no catalog entry " + std::string(id));
}

// A small list for the building rules, independent of the carried one.
storeList testList() {
  // One Chromium pattern lies at the data folder and one a profile below it, so both forms get
  // tested when a prefix is put in front.
  return {.Chromium = {"Local State", "*/Login Data"},
          .Firefox = {"*/logins.json", "*/key4.db"},
          .Extras = {}};
}

// A later store with the same ID replaces an earlier one, so repeated IDs can't be seen through
// this map.
std::map<std::string, Store> byID(const std::vector<Store>& stores) {
  std::map<std::string, Store> out;
  for (const Store& s : stores) out[s.ID] = s;
  return out;
}

// Keeps order and repeats, which lets the tests below check the sequence of the stores as well as
// their presence.
std::vector<std::string> ids(const std::vector<Store>& stores) {
  std::vector<std::string> out;
  for (const Store& s : stores) out.push_back(s.ID);
  return out;
}

// ASSERT_EQ leaves only this function, which must return void for it. After a failure the caller
// runs on, but the test is marked as failed.
void symlinkAt(const std::string& target, const std::string& at) { ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0); }

// ---- The carried list --------------------------------------------------------------

TEST(StoreList, StoredListIsThisText) {
  EXPECT_TRUE(StoreListErr()) << StoreListErr().error().Text();
  // Packing has no random part, so the same text gives the same bytes and the whole stored form
  // can be compared at once.
  EXPECT_EQ(packStoreList(StoreListText()), packedStoreList());
  auto text = unpackStoreList(packedStoreList());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, StoreListText());
}

TEST(StoreList, EveryRowIsUsableOnThisPerson) {
  auto list = parseStoreList(StoreListText());
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_GE(list->Chromium.size(), 1u);
  EXPECT_GE(list->Firefox.size(), 1u);

  const UserInfo p = personAt("/Users/p");
  std::set<std::string> ids;
  for (const extraSpec& e : list->Extras) {
    SCOPED_TRACE(e.ID);
    EXPECT_EQ(e.OS, "darwin");
    // insert reports false in second when the ID was there before.
    EXPECT_TRUE(ids.insert(e.ID).second) << "repeated ID";
    EXPECT_TRUE(e.Name.starts_with("your "));
    // Roots are joined below a folder of the person; an absolute one or one with ".." could point
    // outside it.
    EXPECT_FALSE(e.Root.starts_with("/") || e.Root.find("..") != std::string::npos);
  }
  // Every further store survives folding next to the catalog's, and every
  // pattern it holds is well formed: a path made from the pattern is its file.
  auto stores = byID(realStoresFrom({}, p, *list));
  for (const extraSpec& e : list->Extras) {
    SCOPED_TRACE(e.ID);
    ASSERT_TRUE(stores.contains(e.ID));
    const Store& s = stores[e.ID];
    EXPECT_TRUE(paths::Under(s.Root, p.Profile));
    for (std::string pattern : s.Files) {
      for (char& c : pattern)
        if (c == '*' || c == '?') c = 'x';
      EXPECT_TRUE(s.Matches(s.Root + "/" + pattern)) << pattern;
    }
  }
  // The browser patterns have no rows of their own among the extras, so they are tried through one
  // store of each family.
  for (const char* id : {"chrome-profile", "firefox-profile"}) {
    const Store& s = stores[id];
    for (std::string pattern : s.Files) {
      std::replace(pattern.begin(), pattern.end(), '*', 'x');
      EXPECT_TRUE(s.Matches(s.Root + "/" + pattern)) << id << " " << pattern;
    }
  }
}

// Never a decoy of ours counted as a real secret: the fake profiles are
// skipped, and the key folders' patterns leave the decoys' names out.
TEST(StoreList, DecoysAreNotRealFiles) {
  UserInfo p = personAt("/Users/p");
  // The variant can change the decoys' file and folder names, so skipping has to hold for several
  // of them as well as for none.
  for (const char* variant : {"", "0123456789abcdef", "fedcba9876543210"}) {
    p.Variant = variant;
    std::set<std::string> all;
    // With each catalog ID planted, the stores left are those around a fake profile and the
    // built-in extras, which are the ones that could hold a decoy by mistake.
    for (const Spec& s : Catalog()) all.insert(s.ID);
    for (const Store& store : RealStores(all, p))
      for (const Spec& spec : Catalog()) {
        // A whole made-up browser sits where a real one would; it is never
        // planted beside the real browser's own store.
        if (spec.ID == "vivaldi" || spec.ID == "brave" || spec.ID == "metamask") continue;
        // Files is called without a test, so a catalog entry that isn't passed over above must
        // have one.
        for (const FileSpec& f : spec.Files(p))
          EXPECT_FALSE(store.Matches(f.Path)) << store.ID << " takes " << f.Path;
      }
  }
}

// ---- Unpacking and parsing -------------------------------------------------------

TEST(StoreList, UnpackingFailures) {
  const std::string packed = packStoreList("chromium\tLocal State\nfirefox\t*/key4.db\n");
  auto [list, ok] = readStoreList(packed);
  ASSERT_TRUE(ok);
  EXPECT_EQ(list.Chromium, std::vector<std::string>{"Local State"});

  // The digest takes 32 bytes, so 31 can't hold even that.
  auto [none, err] = readStoreList(packed.substr(0, 31));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "the list of real stores' files is damaged: too short");
  EXPECT_TRUE(none.Chromium.empty() && none.Firefox.empty() && none.Extras.empty());

  std::string changed = packed;
  // Byte 40 is the ninth of the packed text, the tab after "chromium". Flipping a bit gives
  // another byte value, the permutation turns that into another character, and the digest no
  // longer fits.
  changed[40] = char(changed[40] ^ 1);
  EXPECT_EQ(readStoreList(changed).second.error().Text(),
            "the list of real stores' files is damaged: checksum mismatch");

  // Parsing failures are wrapped the same way, and leave every list empty.
  auto [partial, bad] = readStoreList(packStoreList("chromium\tLocal State\n"));
  EXPECT_EQ(bad.error().Text(), "the list of real stores' files is damaged: no browser files in it");
  EXPECT_TRUE(partial.Chromium.empty());

  // Every byte value survives the round trip.
  std::string all;
  // The 256 bytes include NUL, tab, CR and LF, which packing must treat as plain bytes.
  for (int i = 0; i < 256; ++i) all += char(i);
  const std::string packedAll = packStoreList(all);
  // The first 32 bytes are the digest; what follows must differ from the text, or the substitution
  // would be doing nothing.
  EXPECT_NE(packedAll.substr(32), all);
  EXPECT_EQ(unpackStoreList(packedAll).value(), all);
}

TEST(StoreList, ParsingFaults) {
  const std::string browsers = "chromium\tLocal State\nfirefox\t*/key4.db\n";
  const std::string tail(65535 - 1, 'x');  // with its "#", a line of the largest length
  struct Case {
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {"chromium\tLocal State\n", "no browser files in it"},
      {"firefox\t*/key4.db\n", "no browser files in it"},
      {browsers + "extra\tdarwin\tx\twallets\tprofile\t.x\ta\t-\tyour X\n", "line 3: unknown kind \"wallets\""},
      {browsers + "extra\tdarwin\tx\twallet\thome\t.x\ta\t-\tyour X\n", "line 3: unknown folder \"home\""},
      {browsers + "extra\tdarwin\tx\twallet\tprofile\t.x\t-\t-\tyour X\n", "line 3: something missing"},
      {browsers + "extra\tdarwin\tx\twallet\tprofile\t.x\t\t-\tyour X\n", "line 3: something missing"},
      {browsers + "extra\tdarwin\t\twallet\tprofile\t.x\ta\t-\tyour X\n", "line 3: something missing"},
      {browsers + "extra\tdarwin\tx\twallet\tprofile\t\ta\t-\tyour X\n", "line 3: something missing"},
      {browsers + "extra\tdarwin\tx\twallet\tprofile\t.x\ta\t-\t\n", "line 3: something missing"},
      // Missing things come before a wrong kind.
      {browsers + "extra\tdarwin\t\tnope\tprofile\t.x\ta\t-\tyour X\n", "line 3: something missing"},
      {browsers + "extra\tdarwin\tx\twallet\tprofile\t.x\ta\t-\n", "line 3: not understood"},
      {"# one\n# two\n\nchromium\tLocal State\nchromium\n" + browsers, "line 5: not understood"},
      {"# one\r\n\r\nchromium\t\r\n", "line 3: not understood"},
      {"Chromium\tLocal State\n", "line 1: not understood"},
      {"chromium\tLocal State\tx\n", "line 1: not understood"},
      {"chromium\tLocal State\n#" + tail + "x\n" + browsers, "line 2: too long"},
      {"chromium\tLocal State\n#" + tail + "\r\n" + browsers, "line 2: too long"},
  };
  for (const Case& c : cases) {
    auto r = parseStoreList(c.text);
    // Stops the test here if parsing succeeds, as error() below needs a failed result.
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // "#" and the tail make exactly 65535 characters, the largest line allowed.
  EXPECT_TRUE(parseStoreList("#" + tail + "\n" + browsers));
}

TEST(StoreList, ParsesRowsInOrder) {
  // Mixes CR LF with plain LF, and browser rows with extra rows: each kind must keep its own order
  // however they alternate. The second extra has an empty Skip field, which means the same as "-".
  auto list = parseStoreList(
      "# browsers\r\n"
      "chromium\tLocal State\r\n"
      "firefox\t*/logins.json\n"
      "chromium\t*/Login Data\n"
      "\n"
      "extra\tdarwin\tw\twallet\troaming\tW/x\ta|b/*\tskip|-\tyour W\n"
      "extra\twindows\tv\tapp\tlocal\tV\tc\t\tyour V\n"
      "firefox\t*/key4.db");  // the last line may lack its LF
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(list->Chromium, (std::vector<std::string>{"Local State", "*/Login Data"}));
  EXPECT_EQ(list->Firefox, (std::vector<std::string>{"*/logins.json", "*/key4.db"}));
  ASSERT_EQ(list->Extras.size(), 2u);
  EXPECT_EQ(list->Extras[0], (extraSpec{.OS = "darwin",
                                        .ID = "w",
                                        .Kind = "wallet",
                                        .Base = "roaming",
                                        .Root = "W/x",
                                        .Files = {"a", "b/*"},
                                        .Skip = {"skip", "-"},
                                        .Name = "your W"}));
  EXPECT_EQ(list->Extras[1].Skip, std::vector<std::string>{});

  // Rows of other systems stand in the list but make no store here.
  UserInfo p = personAt("/Users/p");
  // The second extra row is based on the "local" folder, so the person needs one for its root to
  // be known.
  p.LocalAppData = "/Users/p/Local";
  const auto stores = extraStoresFor("darwin", p, list->Extras);
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_EQ(stores[0], (Store{.ID = "w",
                              .Name = "your W",
                              .Kind = "wallet",
                              .Root = "/Users/p/Library/Application Support/W/x",
                              .Files = {"a", "b/*"},
                              .Skip = {"skip", "-"}}));
  // The system name just selects rows; roots are joined in the same way for each.
  const auto windows = extraStoresFor("windows", p, list->Extras);
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].Root, "/Users/p/Local/V");
  // The same row on another base: "W/x" moves from the roaming folder to the home folder itself.
  list->Extras[0].Base = "profile";
  EXPECT_EQ(extraStoresFor("darwin", p, list->Extras)[0].Root, "/Users/p/W/x");
}

// ---- Matching -------------------------------------------------------------------

TEST(Patterns, OnePart) {
  struct Case {
    const char *pattern, *name;
    bool want;
  };
  // "a*b*c" against "aXbYc!" fails although "c" is found: the "!" is left over, the second star
  // takes more characters, and no other "c" comes. In the malformed group the pattern is often
  // given its own text as the name, to show that a bad pattern doesn't fall back to plain
  // comparison.
  const std::vector<Case> cases = {
      {"*", "Profile 1", true},
      {"*", "", true},
      {"Login Data", "LOGIN data", true},
      {"LOGIN DATA", "Login Data", true},
      {"*.log", "000003.LOG", true},
      {"*.log", "000003.ldb", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYc!", false},
      {"?", "é", true},  // one character, not one byte
      {"??", "é", false},
      {"[a-c]x", "Bx", true},
      {"[^a-c]x", "dx", true},
      {"[^a-c]x", "ax", false},
      {"[xyz]", "y", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"[\\]]", "]", true},
      {"ÄRGER", "ärger", true},
      // Malformed parts match nothing, even where the text would.
      {"[a", "[a", false},
      {"a\\", "a\\", false},
      {"[]a]", "]", false},
      {"[-a]", "-", false},
      {"[a-]", "a", false},
      {"[]", "", false},
      {"x[", "x[", false},
  };
  for (const Case& c : cases) EXPECT_EQ(matchPart(c.pattern, c.name), c.want) << c.pattern << " ~ " << c.name;
}

TEST(Patterns, RelativePaths) {
  // Full mode: exactly as many parts.
  EXPECT_TRUE(matchRel("*/Local Storage/leveldb", "Default/local storage/LevelDB", false));
  EXPECT_FALSE(matchRel("*/Local Storage/leveldb", "Default/Local Storage", false));
  EXPECT_FALSE(matchRel("*/Local Storage/leveldb", "Default/Local Storage/leveldb/x", false));
  EXPECT_FALSE(matchRel("*/b", "a/c", false));
  // Prefix mode: the path's further parts don't count.
  EXPECT_TRUE(matchRel("*/Local Storage/leveldb", "Default/Local Storage/leveldb/x", true));
  EXPECT_TRUE(matchRel("Profile 21", "profile 21/Network/Cookies", true));
  EXPECT_TRUE(matchRel("Profile 21", "Profile 21", true));
  // A part is compared whole, so the beginning of a name isn't enough.
  EXPECT_FALSE(matchRel("Profile 21", "Profile 2", true));
  // A folder above the skipped one isn't skipped itself.
  EXPECT_FALSE(matchRel("Profiles/x", "Profiles", true));
  // A malformed Skip pattern hides nothing, not even its own text.
  EXPECT_FALSE(matchRel("[", "[", true));
}

TEST(Store, Matches) {
  const Store s{.ID = "chrome-profile",
                .Name = "your Chrome",
                .Kind = "browser",
                .Root = "/Users/p/Library/Application Support/Google/Chrome",
                .Files = {"Local State", "*/Login Data", "*/Local Storage/leveldb/*.log"},
                .Skip = {"Profile 21"}};
  const std::string r = s.Root;
  struct Case {
    std::string path;
    bool want;
  };
  // Covers three borders: the store's root against neighbours such as "Chrome Beta", the number of
  // parts a pattern asks for, and the skipped folder against "Profile 210", whose name merely
  // begins the same. The paths with "." and ".." show that cleaning comes before the parts are
  // counted.
  const std::vector<Case> cases = {
      {r, false},
      {r + "/", false},
      {r + "/Local State", true},
      {r + "/Default/Login Data", true},
      {r + "/Profile 3/LOGIN DATA", true},
      {r + "/Default/./Login Data", true},
      {r + "/Default/../Default/Login Data", true},
      {"/users/P/library/application support/google/chrome/Default/Login Data", false},  // another root here
      {r + "/Default/Local Storage/leveldb/000003.log", true},
      {r + "/Default/Local Storage/leveldb/CURRENT", false},
      {r + "/Login Data", false},             // two parts wanted
      {r + "/a/Default/Login Data", false},   // not three
      {r + "/Profile 21/Login Data", false},  // skipped
      {r + "/profile 21/Login Data", false},  // skipped whatever the case
      {r + "/Profile 21/Local Storage/leveldb/000003.log", false},
      {r + "/Profile 210/Login Data", true},
      {"/Users/p/Library/Application Support/Google/Chrome Beta/Default/Login Data", false},
      {"/Users/p/Library/Application Support/Google/Local State", false},
      {"Default/Login Data", false},
  };
  for (const Case& c : cases) EXPECT_EQ(s.Matches(c.path), c.want) << c.path;

  Store none = s;
  none.Files.clear();
  EXPECT_FALSE(none.Matches(r + "/Local State"));
  Store bad = s;
  // The class is never closed, so the pattern is malformed and doesn't match the very path it
  // spells.
  bad.Files = {"[/Login Data"};
  EXPECT_FALSE(bad.Matches(r + "/[/Login Data"));
}

TEST(Store, Prefixes) {
  const std::string r = "/Users/p/Library/Application Support/X";
  Store s{.Root = r, .Files = {"*/Login Data", "Local State"}};
  EXPECT_EQ(s.Prefixes(), std::vector<std::string>{r + "/"});

  s.Files = {"tdata/key_datas", "Local Storage/leveldb/*.ldb", "Local Storage/leveldb/CURRENT", "tdata/D8*/maps",
             "Local Storage/./leveldb/*.log", "a/[b]/c"};
  EXPECT_EQ(s.Prefixes(), (std::vector<std::string>{r + "/Local Storage/leveldb/", r + "/a/", r + "/tdata/"}));

  // Fully literal patterns name single files, so there is no "/" at the end and neither covers the
  // other.
  s.Files = {"credentials", "config"};
  EXPECT_EQ(s.Prefixes(), (std::vector<std::string>{r + "/config", r + "/credentials"}));
  s.Files.clear();
  EXPECT_TRUE(s.Prefixes().empty());
}

// ---- The disk -----------------------------------------------------------------------

class Disk : public ::testing::Test {
 protected:
  // Must stay ahead of root and store: members are initialized in the order they are declared,
  // root is built from tmp, and store from root.
  TempDir tmp;
  // A root whose name holds pattern characters: it is always taken literally.
  std::string root = tmp / "Support/Chr[o]me * ?";
  Store store{.ID = "chrome-profile",
              .Name = "your Chrome",
              .Kind = "browser",
              .Root = root,
              .Files = {"Local State", "*/Login Data", "*/Network/Cookies", "*/Local Extension Settings/*/*"},
              .Skip = {"Profile 21"}};

  // Beside plain files the tree holds what the methods must tell apart: a skipped profile, links
  // to files, a linked folder, folders where a pattern asks for a file, and neighbours of the root
  // with similar names.
  void SetUp() override {
    WriteText(root + "/Local State", "{}");
    WriteText(root + "/Default/Login Data", "x");
    WriteText(root + "/Default/Network/Cookies", "x");
    WriteText(root + "/Profile 1/login data", "x");  // another case than the pattern
    WriteText(root + "/Profile 21/Login Data", "decoy");
    WriteText(root + "/Profile 21/Network/Cookies", "decoy");
    WriteText(root + "/Default/Local Extension Settings/nkbi/000003.log", "x");
    WriteText(root + "/Default/Local Extension Settings/nkbi/CURRENT", "x");
    std::filesystem::create_directories(root + "/Default/Local Extension Settings/nkbi/sub");
    WriteText(tmp / "elsewhere/Login Data", "x");
    WriteText(tmp / "elsewhere/Cookies", "x");
    // A profile whose files are both links: Resolve returns neither, while Dirs still returns its
    // folders.
    std::filesystem::create_directories(root + "/Profile 3/Network");
    symlinkAt(tmp / "elsewhere/Login Data", root + "/Profile 3/Login Data");
    symlinkAt(tmp / "elsewhere/Cookies", root + "/Profile 3/Network/Cookies");
    symlinkAt(tmp / "elsewhere", root + "/Profile 4");
    std::filesystem::create_directories(root + "/Default/Web Data");  // a folder is no file
    WriteText(root + "/Default/Login Data-journal", "x");
    WriteText(tmp / "Support/Chr[o]me * ?x/Local State", "a neighbour");
    WriteText(tmp / "Support/Chrome/Local State", "what the root would match as a pattern");
  }
};

TEST_F(Disk, ResolveListsRealFilesOnly) {
  // "Profile 21" is missing because it is skipped, and "login data" keeps the spelling of the
  // disk. The order is that of the full paths as bytes, so "000003.log" comes before "CURRENT".
  EXPECT_EQ(store.Resolve(), (std::vector<std::string>{
                                 root + "/Default/Local Extension Settings/nkbi/000003.log",
                                 root + "/Default/Local Extension Settings/nkbi/CURRENT",
                                 root + "/Default/Login Data",
                                 root + "/Default/Network/Cookies",
                                 root + "/Local State",
                                 root + "/Profile 1/login data",
                                 root + "/Profile 4/Login Data",  // through a linked folder; the file is real
                             }));
}

TEST_F(Disk, DirsListsTheFoldersOfTheFiles) {
  // The folders come from the patterns without their last part. So "nkbi" is listed but not
  // "nkbi/sub", and "Profile 3" is there although its files are links. "Profile 4" appears without
  // a "Network", which the linked folder doesn't have.
  EXPECT_EQ(store.Dirs(), (std::vector<std::string>{
                              root,
                              root + "/Default",
                              root + "/Default/Local Extension Settings/nkbi",
                              root + "/Default/Network",
                              root + "/Profile 1",
                              root + "/Profile 3",
                              root + "/Profile 3/Network",
                              root + "/Profile 4",
                          }));
}

TEST_F(Disk, NothingWithoutTheRoot) {
  // Three ways for a root to fail: it doesn't exist, it is relative, or it is a file.
  for (const std::string& missing : {tmp / "nope", std::string("relative/Chrome"), root + "/Local State"}) {
    Store s = store;
    s.Root = missing;
    EXPECT_TRUE(s.Resolve().empty()) << missing;
    EXPECT_TRUE(s.Dirs().empty()) << missing;
  }
  Store s = store;
  // The first pattern fails at its first part, the second only after "*" has already found
  // folders; both must give nothing, while the good pattern still works.
  s.Files = {"[/Login Data", "*/[", "Local State"};  // malformed patterns find nothing
  EXPECT_EQ(s.Resolve(), std::vector<std::string>{root + "/Local State"});
  s.Files = {"[/Login Data", "Local State"};
  EXPECT_EQ(s.Dirs(), std::vector<std::string>{root});
}

// ---- Building the stores -------------------------------------------------------------

TEST(Build, Prefixed) {
  struct Case {
    std::vector<std::string> patterns;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"Local State", "*/Login Data"}, ""},
      {{"YandexBrowser/Local State", "YandexBrowser/*/Login Data"}, "YandexBrowser/"},
      {{"Local State", "*/Cookies", "Brave-Browser/*/Login Data"}, "Brave-Browser/"},
      {{"Profiles/*/logins.json"}, "Profiles/"},
      {{"a/b/Local State"}, "a/b/"},
      {{"xLocal State"}, "x"},
      {{"a*/b"}, "a"},
      {{"tdata/key_datas", "Local Storage/leveldb/*.log"}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(prefixed(c.patterns), c.want) << JoinStrings(c.patterns, ", ");
}

TEST(Build, StoresWhereADecoyWouldStand) {
  const UserInfo p = personAt("/Users/p");
  const std::string as = "/Users/p/Library/Application Support";
  const storeList list = testList();
  struct Want {
    const char* id;
    Store store;
  };
  // Expected stores are written in the order ID, Name, Kind, Root, Files, Skip. For "yandex" the
  // list's "Local State" gets the prefix "YandexBrowser/" and then equals a pattern already there.
  // Skip is empty throughout, since decoyStore sets none.
  const std::vector<Want> wants = {
      {"vivaldi",
       {"vivaldi", "your Vivaldi browser profile", "browser", as + "/Vivaldi",
        {"Local State", "*/Login Data", "*/Cookies", "*/Web Data"}, {}}},
      {"yandex",
       {"yandex", "your Yandex browser profile", "browser", as + "/Yandex",
        {"YandexBrowser/Local State", "YandexBrowser/*/Login Data", "YandexBrowser/*/Cookies",
         "YandexBrowser/*/Web Data"},
        {}}},
      {"exodus",
       {"exodus", "your Exodus wallet", "wallet", as + "/Exodus",
        {"exodus.wallet/seed.seco", "exodus.wallet/passphrase.json", "exodus.wallet/info.seco"}, {}}},
      {"atomic",
       {"atomic", "your Atomic Wallet", "wallet", as + "/atomic",
        {"Local Storage/leveldb/*.log", "Local Storage/leveldb/CURRENT"}, {}}},
      {"electrum", {"electrum", "your Electrum wallet", "wallet", "/Users/p/.electrum", {"wallets/default_wallet"}, {}}},
      {"telegram",
       {"telegram", "your Telegram Desktop session", "session", as + "/Telegram Desktop",
        {"tdata/key_datas", "tdata/D877F783D5D3EF8C/maps", "tdata/D877F783D5D3EF8Cs"}, {}}},
      {"discord",
       {"discord", "your Discord token store", "session", as + "/discord",
        {"Local Storage/leveldb/*.ldb", "Local Storage/leveldb/CURRENT"}, {}}},
      {"filezilla",
       {"filezilla", "your FileZilla saved servers", "app", "/Users/p/.config/filezilla",
        {"sitemanager.xml", "recentservers.xml"}, {}}},
      // A single file at the app's own place: the folder around it.
      {"git-credentials",
       {"git-credentials", "your saved git passwords (~/.git-credentials)", "keys", "/Users/p", {".git-credentials"},
        {}}},
  };
  for (const Want& w : wants) {
    auto s = decoyStore(entry(w.id), p, list);
    ASSERT_TRUE(s) << w.id;
    EXPECT_EQ(*s, w.store) << w.id;
  }
  // The browser's own patterns join after the decoy's, each once.
  Store brave = decoyStore(entry("brave"), p, list).value();
  EXPECT_EQ(brave.Root, as + "/BraveSoftware");
  // Four patterns and not six: the two from the list, with "Brave-Browser/" in front, are the same
  // as two of the decoy's.
  EXPECT_EQ(brave.Files, (std::vector<std::string>{"Brave-Browser/Local State", "Brave-Browser/*/Login Data",
                                                   "Brave-Browser/*/Cookies", "Brave-Browser/*/Web Data"}));
  auto full = testList();
  // A pattern that the decoy doesn't have, so it must be added at the end.
  full.Chromium.push_back("*/History");
  EXPECT_EQ(decoyStore(entry("vivaldi"), p, full)->Files.back(), "*/History");

  // With a Variant the LevelDB names vary; the pattern does not.
  UserInfo varied = p;
  varied.Variant = "0123456789abcdef";
  EXPECT_EQ(decoyStore(entry("discord"), varied, list)->Files[0], "Local Storage/leveldb/*.ldb");

  // No store without an app place, for plain files or without a person.
  for (const char* id : {"metamask", "ssh-key", "aws", "home-passwords", "chrome-profile"})
    EXPECT_FALSE(decoyStore(entry(id), p, list)) << id;
  // Without a person the root isn't absolute, and no store may be made from it.
  EXPECT_FALSE(decoyStore(entry("exodus"), UserInfo{}, list));
}

TEST(Build, DecoyPathsBecomePatterns) {
  UserInfo p = personAt("/Users/p");
  p.Variant = "0123456789abcdef";
  const std::string root = "/Users/p/Library/Application Support/Some Browser";
  Spec spec;
  spec.ID = "some";
  // The word "Firefox" in the name is what selects the Firefox patterns of the list.
  spec.Name = "Some Firefox build";
  spec.Category = "Browsers";
  spec.Kind = "decoy";
  spec.Root = [root](const UserInfo&) { return root; };
  const std::string fake = firefoxFolder("firefox-profile", p);
  spec.Files = [root, fake](const UserInfo&) {
    auto file = [](std::string path, bool audit) { return FileSpec{.Path = std::move(path), .Audit = audit}; };
    // Twelve files, of which nine become patterns. The last three drop out: one isn't marked for
    // audit, one leaves the root once its ".." is cleaned, and one lies in "Some Browser2", which
    // merely begins like the root.
    return std::vector<FileSpec>{
        file(root + "/Default/Local Storage/leveldb/000003.log", true),
        file(root + "/Default/Local Storage/leveldb/000005.ldb", true),
        file(root + "/Default/Local Storage/leveldb/00003.log", true),
        file(root + "/Default/Local Storage/leveldb/000003.txt", true),
        file(root + "/Profiles/ab12cd34.default-release/logins.json", true),
        file(root + "/Profiles/ab12cd34.default/key4.db", true),
        file(root + "/Profiles/" + fake + "/cookies.sqlite", true),
        file(root + "/123456.log/x", true),  // only the last part is a LevelDB name
        file(root + "/default/Preferences", true),
        file(root + "/Default/Preferences", false),
        file(root + "/../elsewhere/x", true),
        file("/Users/p/Library/Application Support/Some Browser2/x", true),
    };
  };
  Store s = decoyStore(spec, p, testList()).value();
  const std::vector<std::string> want = {
      "*/Local Storage/leveldb/*.log",
      "*/Local Storage/leveldb/*.ldb",
      "*/Local Storage/leveldb/00003.log",
      "*/Local Storage/leveldb/000003.txt",
      "Profiles/*/logins.json",
      "Profiles/*/key4.db",
      "Profiles/*/cookies.sqlite",
      "123456.log/x",
      "default/Preferences",
  };
  // A Firefox browser: its own patterns go under "Profiles/", where they
  // already are.
  EXPECT_EQ(s.Files, want);

  // Watched files outside the root give nothing, and nothing gives no store.
  spec.Files = [](const UserInfo&) {
    // The first file is marked but lies outside the root; the second lies inside but isn't marked.
    return std::vector<FileSpec>{FileSpec{.Path = "/Users/p/x", .Audit = true},
                                 FileSpec{.Path = "/Users/p/Library/Application Support/Some Browser/y"}};
  };
  // As a browser the store would still get the list's patterns and exist; in another category it
  // is left with no files.
  spec.Category = "Apps";
  EXPECT_FALSE(decoyStore(spec, p, testList()));
}

TEST(Build, StoresAroundAFakeProfile) {
  UserInfo p = personAt("/Users/p");
  // Gives the fake Chrome profile a folder of its own choice, which must turn up as the skipped
  // one. Arc has no entry here, so its expected folder is asked from ProfileFolder.
  p.Embedded = {{"chrome-profile", "Profile 30"}};
  const std::string as = "/Users/p/Library/Application Support";
  const storeList list = testList();
  EXPECT_EQ(insideStore(entry("chrome-profile"), p, list),
            (Store{"chrome-profile", "your Chrome", "browser", as + "/Google/Chrome", list.Chromium, {"Profile 30"}}));
  EXPECT_EQ(insideStore(entry("arc-profile"), p, list)->Skip,
            std::vector<std::string>{ProfileFolder("arc-profile", p)});
  EXPECT_EQ(insideStore(entry("firefox-profile"), p, list),
            (Store{"firefox-profile",
                   "your Firefox",
                   "browser",
                   as + "/Firefox",
                   {"Profiles/*/logins.json", "Profiles/*/key4.db"},
                   {"Profiles/" + firefoxFolder("firefox-profile", p)}}));
  // Without the list's patterns the store is there and matches nothing.
  const Store bare = insideStore(entry("edge-profile"), p, storeList{}).value();
  EXPECT_TRUE(bare.Files.empty());
  EXPECT_FALSE(bare.Matches(as + "/Microsoft Edge/Local State"));
  EXPECT_FALSE(insideStore(entry("exodus"), p, list));
  EXPECT_FALSE(insideStore(entry("chrome-profile"), UserInfo{}, list));
}

TEST(Build, Dedupe) {
  // Has no Skip, so a nested store of the same app that has one may replace it.
  const Store outer{.ID = "a", .Name = "your Vivaldi browser profile", .Kind = "browser", .Root = "/h/AS/Vivaldi"};
  const Store inner{.ID = "b",
                    .Name = "your VIVALDI",
                    .Kind = "browser",
                    .Root = "/h/AS/Vivaldi/Data",
                    .Files = {"x"},
                    .Skip = {"Profile 21"}};
  // This store and the next two each differ from inner, apart from the ID, in one thing that
  // dedupe looks at: the kind, the first word of the name, or the root. One difference must be
  // enough to keep them apart.
  Store otherKind = inner;
  otherKind.ID = "c";
  otherKind.Kind = "wallet";
  Store otherApp = inner;
  otherApp.ID = "d";
  otherApp.Name = "your Vivaldi2";
  Store sibling = inner;
  sibling.ID = "e";
  sibling.Root = "/h/AS/Vivaldi2";
  // The one with a skipped folder takes the first one's place.
  EXPECT_EQ(ids(dedupe({outer, inner})), std::vector<std::string>{"b"});
  // "b" comes first although inner is third in the input: it takes the place of outer, ahead of
  // "c", which was kept in between.
  EXPECT_EQ(ids(dedupe({outer, otherKind, inner, otherApp, sibling})),
            (std::vector<std::string>{"b", "c", "d", "e"}));
  // A kept store with a skipped folder stays; so does the first of two without.
  Store inner2 = inner;
  inner2.ID = "f";
  // inner2 has a Skip as well and outer has none, so neither can replace the store kept first.
  EXPECT_EQ(ids(dedupe({inner, inner2, outer})), std::vector<std::string>{"b"});
  Store outer2 = outer;
  outer2.ID = "g";
  EXPECT_EQ(ids(dedupe({outer, outer2})), std::vector<std::string>{"a"});
  // A root that differs only in case is another folder here.
  Store twin = inner;
  twin.ID = "h";
  twin.Root = "/h/as/vivaldi/Data";
  EXPECT_EQ(ids(dedupe({outer, twin})), (std::vector<std::string>{"a", "h"}));
}

TEST(Build, RealStores) {
  const UserInfo p = personAt("/Users/p");
  const std::string as = "/Users/p/Library/Application Support";
  storeList list = testList();
  // The "linux" row must make no store. The "telegram-beta" root lies inside the catalog's
  // Telegram folder and the first words differ only in case, so the two fold together; neither has
  // a Skip and the catalog's stays. Once the catalog's decoy is planted, that store is gone and
  // "telegram-beta" stands alone.
  list.Extras = {
      {"darwin", "ssh", "keys", "profile", ".ssh", {"id_rsa"}, {}, "your SSH keys"},
      {"linux", "ssh-linux", "keys", "profile", ".ssh", {"id_rsa"}, {}, "your SSH keys"},
      {"darwin", "telegram-beta", "session", "roaming", "Telegram Desktop/beta", {"tdata/*"}, {}, "your telegram"},
  };
  // Catalog order first; the fake browsers fold into the real browsers'
  // stores around a fake profile, which skip it; the extra store of Telegram
  // folds into the catalog's.
  EXPECT_EQ(ids(realStoresFrom({}, p, list)),
            (std::vector<std::string>{"vivaldi-profile", "yandex", "brave-profile", "chrome-profile", "edge-profile",
                                      "arc-profile", "firefox-profile", "exodus", "atomic", "electrum", "telegram",
                                      "discord", "filezilla", "git-credentials", "ssh"}));
  // A planted decoy (not retired) stands where the app's data would be.
  EXPECT_EQ(ids(realStoresFrom({"vivaldi", "yandex", "brave", "exodus", "atomic", "electrum", "telegram", "discord",
                                "filezilla", "git-credentials", "chrome-profile"},
                               p, list)),
            (std::vector<std::string>{"chrome-profile", "brave-profile", "edge-profile", "vivaldi-profile",
                                      "arc-profile", "firefox-profile", "ssh", "telegram-beta"}));

  const auto stores = byID(realStoresFrom({}, p, list));
  // The decoy's own root is the folder above, "BraveSoftware", so this shows that the store around
  // the fake profile replaced the other one whole.
  EXPECT_EQ(stores.at("brave-profile").Root, as + "/BraveSoftware/Brave-Browser");
  EXPECT_EQ(stores.at("ssh").Root, "/Users/p/.ssh");

  // A person without folders has no stores.
  EXPECT_TRUE(realStoresFrom({}, UserInfo{}, list).empty());
  // The program's own list gives the same catalog stores and more.
  EXPECT_GT(RealStores({}, p).size(), realStoresFrom({}, p, list).size());
}

}  // namespace
}  // namespace qvl::baits

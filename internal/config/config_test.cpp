/*
 * Checks the settings file and the rules built on it. The fixture tests redirect the data root to
 * a temporary folder and go through LoadConfig and SaveConfig on real files, covering defaults,
 * damaged input, the exact stored bytes and a save that fails half-way. The plain tests need no
 * folder and call the records' own methods, with fixed times passed in instead of the clock.
 * Several expected texts are compared whole, so a change in wording or key order has to be made
 * here too.
 */
#include "config/config.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/hooks.h"
#include "base/testutil.h"
#include "paths/paths.h"

namespace qvl::config {
namespace {

using testutil::TempDir;

// Gives each test its own empty data root, so no test sees the settings of another or of the
// person running them.
class ConfigFileTest : public ::testing::Test {
 protected:
  TempDir root;
  // Declared after root because the lambda reads it. Members are destroyed in reverse order, so
  // the override ends before the folder goes away.
  Override<decltype(paths::Root)> o{paths::Root, [this] { return root.Path(); }};
  // Writes raw text without going through SaveConfig, which lets the tests store input that
  // SaveConfig would never produce.
  void Write(const std::string& text) { testutil::WriteText(paths::ConfigFile(), text); }
};

// The value of AutoUpdate is the one that differs between loading and Defaults, so both sides are
// checked at the end.
TEST_F(ConfigFileTest, EmptyObjectLoadsTheDefaultsWithUpdatesOff) {
  Write("{}");
  auto c = LoadConfig();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Version, 7);
  EXPECT_EQ(c->Preset, "balanced");
  EXPECT_EQ(c->Responses, (config::Responses{{"critical", {"freeze", "block-program"}}}));
  EXPECT_EQ(c->PhoneMinTier, "warn");
  EXPECT_TRUE(c->CleanRecent);
  EXPECT_TRUE(c->InstantFreeze);
  EXPECT_FALSE(c->AutoUpdate);
  EXPECT_TRUE(Defaults().AutoUpdate);
}

// Covers the four cases LoadConfig tells apart: the key as null, as an empty object, absent, and
// with content.
TEST_F(ConfigFileTest, ResponsesAbsentNullOrEmpty) {
  Write(R"({"responses": null})");
  EXPECT_TRUE(LoadConfig()->Responses.empty());
  Write(R"({"responses": {}})");
  EXPECT_TRUE(LoadConfig()->Responses.empty());
  Write(R"({"preset": "strict"})");
  // The size tells the presets apart: balanced has two critical actions and strict has three, so 2
  // shows that the named preset doesn't fill in missing responses.
  EXPECT_EQ(LoadConfig()->Responses.at("critical").size(), 2u);
  Write(R"({"responses": {"warn": ["kill"]}})");
  EXPECT_EQ(LoadConfig()->Responses, (config::Responses{{"warn", {"kill"}}}));
}

// Nothing has been written when the first load runs, so it meets a missing file and must return
// the sentinel itself, not a parse error.
TEST_F(ConfigFileTest, MissingDamagedAndWrongTypedFiles) {
  auto missing = LoadConfig();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotInstalled));
  EXPECT_EQ(missing.error().Text(), "QVL is not installed (run `qvl install`)");

  // In order: text cut off in the middle, a string where a number belongs, a number where a string
  // belongs, a byte that is not valid UTF-8, and an empty file. An empty file counts as damaged,
  // not as missing.
  for (std::string bad : {std::string(R"({"version": 7,)"), std::string(R"({"version": "7"})"),
                          std::string(R"({"user": {"sid": 501}})"), std::string("\xff"), std::string()}) {
    Write(bad);
    auto c = LoadConfig();
    ASSERT_FALSE(c) << bad;
    EXPECT_TRUE(c.error().Text().starts_with("parse " + paths::ConfigFile() + ": ")) << c.error().Text();
    EXPECT_EQ(testutil::ReadText(paths::ConfigFile()), bad);  // left alone
  }
}

// Pins the stored form byte for byte: two-space indents, keys in table order, empty lists as null,
// zero times written out and no line feed at the end.
TEST_F(ConfigFileTest, SavedFileIsExactlyTheStoredForm) {
  Config c = Defaults();
  c.User.SID = "501";
  c.User.Name = "ann";
  // 250000000 nanoseconds must be written as .25 without trailing zeros, and the 3600-second
  // offset must stay as +01:00 instead of turning into UTC.
  c.InstalledAt = Time::Date(2026, 12, 16, 3, 0, 0, 250000000, 3600);
  ASSERT_TRUE(SaveConfig(c));
  const std::string want = R"({
  "version": 7,
  "user": {
    "sid": "501",
    "name": "ann",
    "profile": "",
    "desktop": "",
    "documents": "",
    "downloads": "",
    "localAppData": "",
    "roamingAppData": ""
  },
  "baits": null,
  "preset": "balanced",
  "responses": {
    "critical": [
      "freeze",
      "block-program"
    ]
  },
  "learningUntil": "0001-01-01T00:00:00Z",
  "ignore": null,
  "phoneMinTier": "warn",
  "cleanRecent": true,
  "canaryEnabled": false,
  "instantFreeze": true,
  "autoUpdate": true,
  "installedAt": "2026-12-16T03:00:00.25+01:00"
})";
  EXPECT_EQ(testutil::ReadText(paths::ConfigFile()), want);
  struct stat st {};
  ASSERT_EQ(stat(paths::ConfigFile().c_str(), &st), 0);
  // The mask 07777 also takes in the set-user-ID, set-group-ID and sticky bits, so those must be
  // clear as well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto back = LoadConfig();
  ASSERT_TRUE(back);
  // Loading and encoding again must give the same text, so a round trip neither loses nor adds a
  // key.
  EXPECT_EQ(MarshalConfig(*back), want);
}

// "User" and "SID" are spelled in a different case from the stored keys on purpose: decoding
// accepts them, and the file is then saved with the usual spelling.
TEST_F(ConfigFileTest, OptionalKeysRoundTripAndUnknownKeysAreIgnored) {
  Write(R"({"User": {"SID": "501", "variant": "00112233aabbccdd", "names": {"pw": "Passwords.txt"}},
            "baits": [{"id": "passwords", "path": "/Users/ann/x.txt"}, {"id": "ssh"}],
            "ignore": [{"path": "/usr/bin/curl", "baits": ["ssh"], "tricks": true, "note": "mine"}],
            "extra": {"z": [1, 2], "a": {"k": "v"}}, "undo": {"on": true, "capPercent": 15},
            "virOzurav": {"allow": ["example.org"]}, "weeklySince": "2026-01-01T00:00:00Z",
            "updateChannel": " Beta ", "somethingNew": 1})");
  auto c = LoadConfig();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->User.SID, "501");
  EXPECT_EQ(c->User.Names.at("pw"), "Passwords.txt");
  ASSERT_EQ(c->Baits.size(), 2u);
  EXPECT_EQ(c->Baits[0].Path, "/Users/ann/x.txt");
  EXPECT_TRUE(c->Ignore.at(0).Tricks);
  // 15 is no longer an offered choice, yet it has to survive both here and in the saved text
  // below.
  EXPECT_EQ(c->Undo.Cap(), 15);
  ASSERT_TRUE(SaveConfig(*c));
  const std::string out = testutil::ReadText(paths::ConfigFile());
  EXPECT_NE(out.find(R"("variant": "00112233aabbccdd",)"), std::string::npos) << out;
  EXPECT_EQ(out.find("decoyBrowser"), std::string::npos);
  // The second bait has no path, so its object must hold the id alone.
  EXPECT_NE(out.find("{\n      \"id\": \"ssh\"\n    }"), std::string::npos) << out;
  // "z" came first in the input but "a" comes first here, because Extra is a sorted map. The
  // compact text kept in it is parsed again and laid out with the file's own indents.
  EXPECT_NE(out.find("\"extra\": {\n    \"a\": {\n      \"k\": \"v\"\n    },\n    \"z\": [\n      1,\n      2\n    ]\n  },"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\"undo\": {\n    \"on\": true,\n    \"capPercent\": 15\n  },"), std::string::npos) << out;
  EXPECT_EQ(out.find("somethingNew"), std::string::npos);
  EXPECT_EQ(out.find("noRecorder"), std::string::npos);
}

// Forces a write to fail part of the way through and checks that the earlier file is untouched.
TEST_F(ConfigFileTest, FailedSaveLeavesTheOldFileWhole) {
  ASSERT_TRUE(SaveConfig(Defaults()));
  const std::string before = testutil::ReadText(paths::ConfigFile());
  // The limit and the ignored signal below apply to a whole process, so they are set in a child
  // and the test run keeps its own.
  pid_t child = fork();
  if (child == 0) {
    // Going past the file size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored the write fails with an error instead, and SaveConfig can report it.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {64, 64};
    setrlimit(RLIMIT_FSIZE, &lim);
    Config big = Defaults();
    // Makes the text far longer than the 64 bytes the limit allows.
    big.User.Name = std::string(4096, 'x');
    // Exit code 0 means the save failed, as wanted. _exit skips destructors and exit handlers, so
    // the child can't remove the temporary folder that the parent still uses.
    _exit(SaveConfig(big) ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(testutil::ReadText(paths::ConfigFile()), before);
  // One entry in the folder is the settings file itself, so the failed save left no partial file
  // beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(paths::DataDir()), {}), 1);
}

// The four persona keys must be missing when empty, while the other person fields are written as
// empty strings.
TEST(Config, PersonRecordKeepsPersonaKeysOutWhenEmpty) {
  Config c;
  ASSERT_TRUE(UnmarshalConfig(R"({"user": {"sid": "501", "name": "ann"}})", c));
  EXPECT_TRUE(c.User.Variant.empty());
  const std::string out = MarshalConfig(c);
  for (const char* k : {"decoyBrowser", "variant", "embedded", "names"}) EXPECT_EQ(out.find(k), std::string::npos) << k;
  for (const char* k : {"\"profile\": \"\"", "\"roamingAppData\": \"\""}) EXPECT_NE(out.find(k), std::string::npos) << k;
  EXPECT_TRUE(IsPersonUID(1000));
  EXPECT_FALSE(IsPersonUID(999));
  EXPECT_FALSE(IsPersonUID(0));
  EXPECT_FALSE(IsPersonUID(65534));
  // One past the largest 32-bit ID, so it has to be refused before any narrowing.
  EXPECT_FALSE(IsPersonUID(1LL << 32));
}

TEST(Config, TiersActionsAndPresets) {
  EXPECT_EQ(Rank("info"), 1);
  EXPECT_EQ(Rank("warn"), 2);
  EXPECT_EQ(Rank("critical"), 3);
  EXPECT_EQ(Rank("Critical"), 0);
  EXPECT_EQ(Rank(""), 0);
  EXPECT_EQ(Describe("isolate"), "Isolate the Mac from the network (QVL alerts still get out)");
  EXPECT_EQ(Verb("disable-adapters"), "turn off the network adapters");
  EXPECT_EQ(Describe("dance"), "dance");

  ASSERT_EQ(Presets().size(), 3u);
  EXPECT_EQ(Presets()[0].ID, "alert");
  EXPECT_TRUE(Presets()[0].Responses.empty());

  Config c = Defaults();
  ASSERT_TRUE(c.ApplyPreset("strict"));
  const Time now = Time::Date(2026, 12, 16, 12, 0, 0);
  // Learning runs for 24 hours from now. Strict's warn response is therefore held back at now and
  // returns at 25 hours, while critical acts throughout.
  c.LearningUntil = now.Add(std::chrono::hours(24));
  EXPECT_TRUE(c.Learning(now));
  EXPECT_TRUE(c.ActionsFor("warn", now).empty());
  EXPECT_EQ(c.ActionsFor("critical", now), (std::vector<Action>{"freeze", "block-program", "isolate"}));
  EXPECT_EQ(c.ActionsFor("warn", now.Add(std::chrono::hours(25))), std::vector<Action>{"freeze"});
  EXPECT_TRUE(c.LearningMatters());
  EXPECT_EQ(c.PresetName(), "Strict");

  ASSERT_TRUE(c.ApplyPreset("balanced"));
  EXPECT_FALSE(c.LearningMatters());
  // Editing the responses by hand leaves the preset's name as it was, because the name depends on
  // the Preset ID alone.
  c.Responses["critical"] = {"kill"};
  EXPECT_EQ(c.PresetName(), "Balanced (recommended)");
  c.Preset = "mine";
  EXPECT_EQ(c.PresetName(), "Custom");

  // A refused preset must leave both the ID and the hand-edited responses in place.
  auto bad = c.ApplyPreset("paranoid");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unknown preset \"paranoid\"");
  EXPECT_EQ(c.Preset, "mine");
  EXPECT_EQ(c.Responses["critical"], std::vector<Action>{"kill"});
  EXPECT_EQ(Presets()[1].Responses.at("critical").size(), 2u);  // the preset itself never changes
  EXPECT_FALSE(Config().Learning(now));
}

// The rows walk through the branches of Done and, for freeze, the shapes of detail it understands.
// "  4 things" shows that only the leading number counts, not the words after it, and the row of
// many nines shows the cap: 1099511627776 less the process itself.
TEST(Config, DoneLines) {
  struct Case {
    std::string action, detail, line;
  } cases[] = {
      {"freeze", "3 process(es) frozen", "Froze it and 2 process(es) it started"},
      {"freeze", "1 process(es) frozen", "Froze it"},
      {"freeze", "", "Froze it"},
      {"freeze", "3 process(es) frozen; with it: a (pid 5)", "Froze it and 1 process(es) it started; with it: a (pid 5)"},
      {"freeze", "2 process(es) frozen; with it: a (pid 5)", "Froze it; with it: a (pid 5)"},
      {"freeze", "  4 things", "Froze it and 3 process(es) it started"},
      {"freeze", "99999999999999999999999 x", "Froze it and 1099511627775 process(es) it started"},
      {"freeze", "the program that put its code in: evil; started by: sh; 3 process(es) frozen, the Chrome itself keeps running",
       "Froze the program that put its code in: evil (started by: sh; 3 process(es) frozen, the Chrome itself keeps running)"},
      {"freeze", "the program that put its code in: evil", "Froze the program that put its code in: evil"},
      {"freeze", "the program that put its code in: evil; ", "Froze the program that put its code in: evil"},
      {"freeze", "2 frozen: curl and sh", "Froze curl and sh"},
      {"kill", "whatever", "Killed it"},
      {"isolate", "x", "Isolated this Mac from the network (QVL's own alerts still get out)"},
      {"put-back", "", "Put back what it changed"},
      {"put-back", "3 files", "Put it back: 3 files"},
      {"left-running", "", "Left it running: it's the browser you're using"},
      {"left-running", "it's Safari", "Left it running: it's Safari"},
      {"block-program", "what started it: /usr/bin/curl, /tmp/x", "Cut the internet of what started it (curl, x)"},
      {"block-program", "also: C:\\x\\a.exe, b", "Also cut the internet of a.exe, b"},
      {"block-program", "", "Cut its internet"},
      {"disable-adapters", "", "Turned off network adapters"},
      {"disable-adapters", "en0", "Turned off network adapters: en0"},
      {"dance", "x", "dance"},
  };
  for (const auto& c : cases) EXPECT_EQ(Done(c.action, c.detail), c.line) << c.action << " / " << c.detail;
}

TEST(Config, TrustRuleIdentity) {
  IgnoreRule r{.Path = "/Applications/Foo.app", .Signer = "Dev", .Dir = "MyDir", .Baits = {"ssh", "chrome"},
               .Tricks = true, .Note = "mine"};
  // A fixed value catches changes that the comparisons below would miss, such as another field
  // order or separator, which would give every existing rule a new ID.
  EXPECT_EQ(r.ID(), "d4a755f06c27");
  IgnoreRule same = r;
  same.Note = "edited";
  // Order and case of the baits, case of the path, and the note all change here, and the ID must
  // not.
  same.Baits = {"CHROME", "ssh"};
  same.Path = "/applications/foo.APP";
  EXPECT_EQ(same.ID(), r.ID());
  IgnoreRule dir = r;
  // The folder name is the one text field whose case counts, both for ID and for SameProgram.
  dir.Dir = "mydir";
  EXPECT_NE(dir.ID(), r.ID());
  EXPECT_FALSE(dir.SameProgram(r));
  EXPECT_TRUE(same.SameProgram(r));
  IgnoreRule other = r;
  other.Tricks = false;
  EXPECT_NE(other.ID(), r.ID());

  EXPECT_TRUE(r.CoversBait("SSH"));
  EXPECT_FALSE(r.CoversBait("wallet"));
  EXPECT_TRUE(IgnoreRule{}.CoversBait("anything"));

  Config c;
  // "/A" and "/a" are equal once lower-cased, so notes 2 and 3 must keep their order and both come
  // before "/b".
  c.Ignore = {{.Path = "/b", .Note = "1"}, {.Path = "/A", .Note = "2"}, {.Path = "/a", .Note = "3"}};
  auto sorted = c.SortedIgnore();
  EXPECT_EQ(sorted[0].Note, "2");
  EXPECT_EQ(sorted[1].Note, "3");
  EXPECT_EQ(sorted[2].Note, "1");
  EXPECT_EQ(c.Ignore[0].Note, "1");
}

TEST(Config, FeatureSettings) {
  const Time now = Time::Date(2026, 12, 16, 12, 0, 0);
  VirOzurav v;
  EXPECT_FALSE(v.Paused(now));
  v.PausedUntil = now.Add(std::chrono::minutes(1));
  EXPECT_TRUE(v.Paused(now));
  EXPECT_FALSE(v.Paused(now.Add(std::chrono::minutes(2))));

  // Three stored numbers, then the values they should give. In {3, 2, 15} the hours and days are
  // not offered and fall back to 4 and 3, while 15 is kept. In {-8, 30, 11} all three fall back.
  struct Case {
    int every, keep, cap;
    int want_every_h, want_keep_d, want_cap;
  } cases[] = {
      {0, 0, 0, 4, 3, 3}, {3, 2, 15, 4, 3, 15}, {24, 7, 5, 24, 7, 5}, {2, 1, 20, 2, 1, 20}, {-8, 30, 11, 4, 3, 3},
  };
  for (const auto& c : cases) {
    Undo u{.EveryHours = c.every, .KeepDays = c.keep, .CapPercent = c.cap};
    EXPECT_EQ(u.Every(), std::chrono::hours(c.want_every_h));
    EXPECT_EQ(u.Keep(), std::chrono::hours(24 * c.want_keep_d));
    EXPECT_EQ(u.Cap(), c.want_cap);
  }
  // The setting is stored the other way round, as TrayOff, so a record without the key has the
  // tray on.
  Config c;
  EXPECT_TRUE(c.TrayOn());
  c.TrayOff = true;
  EXPECT_FALSE(c.TrayOn());
}

}  // namespace
}  // namespace qvl::config

/*
 * Exercises how alert records are named, encoded, stored, found and merged. The tests that touch
 * the disk run on a fixture that points the data root at a fresh temporary folder, so paths built
 * from that root lead there. They write through Save, SaveFromService or Update, or plant raw
 * files by hand, and then check the result through Load, List, IDs or the file's exact text. The
 * remaining tests work on records in memory only. Random bytes, the clock and the root are
 * replaced by scoped overrides, which lets the expected IDs, times and waits be written out as
 * fixed values.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "alerts/alerts.h"
#include "base/hooks.h"
#include "base/jsonf.h"
#include "base/testutil.h"
#include "config/state.h"
#include "paths/paths.h"

namespace qvl::alerts {
namespace {

namespace fs = std::filesystem;
using testutil::ReadText;
using testutil::TempDir;
using testutil::WriteText;

using testutil::FakeClock;

// Gives each test its own empty store. Nothing creates the alerts folder up front, and some tests
// rely on that: one lists a folder that doesn't exist, another checks that a refused save leaves
// none behind.
class StoreTest : public ::testing::Test {
 protected:
  TempDir root;
  // The lambda reads root through this, so r has to stay declared after root: members are
  // destroyed in reverse order, and the override must go before the folder it names.
  Override<decltype(paths::Root)> r{paths::Root, [this] { return root.Path(); }};

  static std::string FileOf(const std::string& id) { return paths::AlertsDir() + "/" + id + ".json"; }
  // Builds a record with fixed contents, so two calls with the same arguments encode to the same
  // text and whole files can be compared. The ID is taken as given, including the malformed ones
  // some tests pass on purpose.
  static Alert Make(const std::string& id, const std::string& status = "open") {
    Alert a;
    a.ID = id;
    a.Time = Time::Date(2026, 3, 5, 14, 7, 9);
    a.Kind = "read";
    a.Tier = "critical";
    a.Title = "A program opened a decoy";
    a.Status = status;
    a.Process = Process{.PID = 812, .Image = "/tmp/evil"};
    return a;
  }
  // Holds the alerts lock the way another process would: its own open file
  // description of the lock file.
  struct ForeignLock {
    // The descriptor is the lock: flock ties it to the open file description, so a second open of
    // the same file conflicts even within one process. That is what lets a single test process
    // play both sides.
    int fd;
    ForeignLock() {
      // open with O_CREAT makes the file but not its parent folder, and this may run before
      // anything has been saved.
      fs::create_directories(paths::DataDir());
      fd = open((paths::DataDir() + "/.alerts.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      // LOCK_NB turns an unexpected holder into a failed check instead of a test that hangs.
      EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    }
    // Closing the only descriptor of this open file description also releases the flock, so no
    // explicit LOCK_UN is needed.
    ~ForeignLock() { close(fd); }
  };
};

TEST(AlertID, NewIDPadsEveryPartInItsOwnZone) {
  // Fills whatever length is asked for with ab, 0c, ab and so on. The second byte is below 0x10 on
  // purpose: without zero padding the suffix would come out as "abc" instead of "ab0c".
  Override rnd(hooks::RandomBytes, [](std::span<uint8_t> out) {
    const uint8_t b[] = {0xab, 0x0c};
    for (size_t i = 0; i < out.size(); ++i) out[i] = b[i % 2];
  });
  // 14:07:09 on the 5th of March, two hours east of UTC (12:07:09 UTC).
  const Time t = Time::Date(2026, 3, 5, 14, 7, 9, 0, 2 * 3600);
  // The ID carries the wall clock of the time's own zone: 14:07:09 at two hours east gives 140709,
  // where a conversion to UTC would give 120709.
  const std::string id = NewID(t);
  EXPECT_EQ(id, "20260305-140709-ab0c");
  // A three-digit year is padded to four, 987 to 0987. Fixed widths matter because IDs are ordered
  // as text, and a shorter year would shift every digit after it.
  EXPECT_EQ(NewID(Time::Date(987, 1, 2, 3, 4, 5)), "09870102-030405-ab0c");
  EXPECT_EQ(ShortID(id), "ab0c");
}

TEST(AlertID, RealRandomnessGivesFourHexDigits) {
  const std::string id = NewID(Time::Date(2026, 1, 1, 0, 0, 0));
  // Eight date digits, a hyphen, six time digits, a hyphen and four hex digits make 20. The random
  // part therefore starts at index 16, where the next check begins its search.
  ASSERT_EQ(id.size(), 20u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 16), std::string::npos) << id;
}

TEST(AlertID, ShortID) {
  const struct {
    // The cut is after the last hyphen, so the full ID yields "ab0c" and not "140709-ab0c". A
    // hyphen at index 0 doesn't count, which leaves "-lead" whole, while one at the very end
    // yields an empty short ID.
    std::string id, want;
  } cases[] = {
      {"20260305-140709-ab0c", "ab0c"}, {"plain", "plain"}, {"-lead", "-lead"}, {"a-b", "b"}, {"end-", ""}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortID(c.id), c.want) << c.id;
}

TEST_F(StoreTest, SaveWritesTheStoredFormAtomically) {
  const Alert a = Make("20260305-140709-ab0c");
  ASSERT_TRUE(Save(a));
  const std::string path = FileOf(a.ID);
  EXPECT_EQ(ReadText(path), MarshalAlert(a));
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and put straight back. The value
  // belongs to the whole process: a file created by another thread between the two calls would get
  // the wrong mode.
  const mode_t mask = umask(0);
  umask(mask);
  // The expected mode follows the mask of whoever runs the test: 0644 under a mask of 022, but
  // 0600 under 077.
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);

  // A stray temporary file of an interrupted write is never read, and the
  // next save replaces it.
  WriteText(path + ".tmp", "{\"id\":");
  auto ids = IDs();
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, std::vector<std::string>{a.ID});
  Alert b = a;
  b.Note = "second";
  ASSERT_TRUE(Save(b));
  EXPECT_EQ(Load(a.ID)->Note, "second");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST_F(StoreTest, StoredFormKeysAndOmissions) {
  Alert a;
  a.ID = "x";
  // A record with only an ID pins down which keys are written even when empty, and that empty
  // baits, actions, note and the like are left out. Unset times appear as year 1, and an empty
  // list of reasons is null, not [].
  EXPECT_EQ(MarshalAlert(a), R"({
  "id": "x",
  "time": "0001-01-01T00:00:00Z",
  "kind": "",
  "tier": "",
  "title": "",
  "verdict": {
    "tier": "",
    "reasons": null
  },
  "status": ""
})");

  a = Make("20260305-140709-ab0c");
  // Half a second and a zone one hour east check two things at once: the fraction is written
  // without trailing zeros, as .5, and the offset is kept as +01:00 instead of being converted to
  // UTC.
  a.Time = Time::Date(2026, 3, 5, 14, 7, 9, 500000000, 3600);
  a.Baits = {{.ID = "ssh", .Name = "SSH key", .Path = "/home/a/.ssh/id_rsa", .Access = "read"}};
  a.Process->Signature = {.Signed = true, .Valid = true, .Signer = "Dev"};
  a.Process->TreePIDs = {812, 813};
  a.Actions = {{.Action = "freeze", .OK = true, .Time = Time::Date(2026, 3, 5, 13, 7, 10)}};
  a.LatencyMS = 12;
  a.Autopsy = alerts::Autopsy{.Answer = "read"};
  // An empty Mine still counts as present. It is written as {}, so a reader can tell it from a
  // record that has none.
  a.Mine = alerts::Mine{};
  a.Takedowns = {{.Kind = "discord-webhook", .Value = "https://x"}};
  const auto j = jsonf::Parse(MarshalAlert(a));
  ASSERT_TRUE(j);
  // Collects the keys in the order they were written, which is part of the stored form. The
  // expected list isn't alphabetical, so the check depends on the parser keeping that order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : j->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "time", "kind", "tier", "title", "baits", "process", "verdict",
                                            "actions", "latencyMs", "status", "autopsy", "mine", "takedowns"}));
  EXPECT_EQ((*j)["time"], "2026-03-05T14:07:09.5+01:00");
  EXPECT_EQ(jsonf::Dump((*j)["process"], -1),
            R"({"pid":812,"image":"/tmp/evil","signature":{"signed":true,"valid":true,"signer":"Dev"},)"
            R"("treePids":[812,813]})");
  EXPECT_EQ(
      jsonf::Dump((*j)["baits"][0], -1),
      R"({"id":"ssh","name":"SSH key","path":"/home/a/.ssh/id_rsa","access":"read","time":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(jsonf::Dump((*j)["autopsy"], -1), R"({"finished":"0001-01-01T00:00:00Z","answer":"read"})");
  EXPECT_EQ(jsonf::Dump((*j)["mine"], -1), "{}");
  EXPECT_EQ(jsonf::Dump((*j)["takedowns"], -1),
            R"([{"kind":"discord-webhook","value":"https://x","state":"","words":"","time":"0001-01-01T00:00:00Z"}])");

  // Round trip, keys matched without regard to case on reading.
  Alert back;
  ASSERT_TRUE(UnmarshalAlert(MarshalAlert(a), back));
  EXPECT_EQ(MarshalAlert(back), MarshalAlert(a));
  Alert folded;
  ASSERT_TRUE(UnmarshalAlert(R"({"ID":"y","Status":"open","LATENCYMS":3})", folded));
  EXPECT_EQ(folded.ID, "y");
  EXPECT_EQ(folded.Status, "open");
  EXPECT_EQ(folded.LatencyMS, 3);
  // A number where text belongs is reported as a type error, distinct from the syntax error that
  // broken JSON gives.
  auto bad = UnmarshalAlert(R"({"id":7})", folded);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), jsonf::ErrType));
}

// The autopsy and the takedowns belong to other code: the members this store
// has no field for come back exactly as they were written.
TEST_F(StoreTest, ForeignMembersSurviveUnchanged) {
  // Written compactly, because the dump is later compared with this text character by character.
  // Known fields such as finished and evidence are mixed with members like futureKey, so the check
  // also covers where each member lands, not only that it survives.
  const std::string autopsy =
      R"({"started":"2026-03-05T14:07:10Z","finished":"2026-03-05T14:08:00Z","answer":"read","headline":"It read your data.",)"
      R"("summary":["a"],"steps":["Change passwords"],"sent":"nothing","reads":[{"store":"chrome","at":"2026-03-05T14:07:11Z"}],)"
      R"("memoryScanned":1048576,"evidence":"/ev/x","memoryImage":true,"notes":["n"],)"
      R"("clients":[{"client":"Discord","path":"/p","found":"stock","restored":false,"time":"2026-03-05T14:07:12Z"}],)"
      R"("futureKey":{"nested":[1,2,{"deep":null}]}})";
  const std::string takedown =
      R"({"kind":"discord-webhook","value":"https://x","state":"rate-limited","words":"wait","time":"2026-03-05T14:09:00Z",)"
      R"("retryAt":"2026-03-05T14:10:00Z","attempts":3})";
  const std::string text = R"({"id":"k","autopsy":)" + autopsy + R"(,"takedowns":[)" + takedown + "]}";
  Alert a;
  ASSERT_TRUE(UnmarshalAlert(text, a));
  ASSERT_TRUE(a.Autopsy);
  EXPECT_EQ(a.Autopsy->Answer, "read");
  EXPECT_EQ(a.Autopsy->Evidence, "/ev/x");
  EXPECT_TRUE(a.Autopsy->MemoryImage);
  EXPECT_EQ(a.Autopsy->Steps, std::vector<std::string>{"Change passwords"});
  EXPECT_EQ(a.Autopsy->Finished, Time::Date(2026, 3, 5, 14, 8, 0));
  ASSERT_EQ(a.Takedowns.size(), 1u);
  EXPECT_EQ(a.Takedowns[0].RetryAt, Time::Date(2026, 3, 5, 14, 10, 0));

  const auto j = jsonf::Parse(MarshalAlert(a));
  ASSERT_TRUE(j);
  EXPECT_EQ(jsonf::Dump((*j)["autopsy"], -1), autopsy);
  EXPECT_EQ(jsonf::Dump((*j)["takedowns"][0], -1), takedown);

  // Changing a field keeps its place among the foreign members.
  a.Autopsy->Evidence = "/ev/y";
  // An emptied list drops its key altogether, so the 14 original keys become 13. The changed
  // evidence stays between memoryScanned and memoryImage instead of moving to the front or the
  // end.
  a.Autopsy->Steps.clear();
  const auto k = jsonf::Parse(MarshalAlert(a));
  std::vector<std::string> keys;
  for (const auto& [key, v] : (*k)["autopsy"].items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"started", "finished", "answer", "headline", "summary", "sent", "reads",
                                      "memoryScanned", "evidence", "memoryImage", "notes", "clients", "futureKey"}));
  EXPECT_EQ((*k)["autopsy"]["evidence"], "/ev/y");
}

TEST_F(StoreTest, SaveRefusesIDsThatEscapeTheFolder) {
  // The last entry is built with an explicit length of 5 so that the zero byte and the x after it
  // are part of the string. From a plain literal the ID would end at "nul" and be an ordinary
  // name.
  for (const std::string& id :
       std::vector<std::string>{"", ".", "..", "../escaped", "a/b", "/abs", std::string("nul\0x", 5)}) {
    Alert a = Make(id);
    auto s = Save(a);
    ASSERT_FALSE(s) << id;
    EXPECT_TRUE(Is(s.error(), ErrBadID)) << s.error().Text();
  }
  EXPECT_FALSE(fs::exists(paths::DataDir() + "/escaped.json"));
  // The folder itself is still missing, which shows that the ID is checked before Save creates
  // anything on disk.
  EXPECT_FALSE(fs::exists(paths::AlertsDir()));
}

TEST_F(StoreTest, FailedWriteKeepsTheOldFile) {
  const Alert a = Make("20260305-140709-ab0c");
  ASSERT_TRUE(Save(a));
  const std::string before = ReadText(FileOf(a.ID));
  fs::create_directories(FileOf(a.ID) + ".tmp");  // the temporary name can't be opened as a file
  Alert b = a;
  b.Status = "resolved";
  // The save fails while opening the temporary file, before the rename that would replace the
  // record. The old contents must therefore still be there byte for byte.
  auto s = Save(b);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Text().starts_with("open " + FileOf(a.ID) + ".tmp: ")) << s.error().Text();
  EXPECT_EQ(ReadText(FileOf(a.ID)), before);
}

TEST_F(StoreTest, LoadByIDOrUnambiguousFragment) {
  ASSERT_TRUE(Save(Make("20260305-140709-ab0c")));
  ASSERT_TRUE(Save(Make("20260305-150000-ab0d")));
  ASSERT_TRUE(Save(Make("20260306-090000-77ff")));
  // Each row sets either want or err. The text is matched against the stored IDs and has to single
  // out one: "20260305" begins two of the three, and the empty text fits all three, so both are
  // refused with the count instead of one being picked.
  const struct {
    std::string text, want, err;
  } cases[] = {
      {"20260305-140709-ab0c", "20260305-140709-ab0c", ""},
      {"77ff", "20260306-090000-77ff", ""},       // short ID
      {"20260306", "20260306-090000-77ff", ""},   // beginning
      {"0000-ab0d", "20260305-150000-ab0d", ""},  // ending
      {"20260305", "", R"("20260305" matches 2 alerts; be more specific)"},
      {"", "", R"("" matches 3 alerts; be more specific)"},
      {"beef", "", R"(no alert "beef")"},
      {"../config", "", R"(no alert "../config")"},
  };
  WriteText(paths::DataDir() + "/config.json", MarshalAlert(Make("config")));  // must never be reached
  for (const auto& c : cases) {
    auto a = Load(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(a) << c.text << ": " << a.error().Text();
      EXPECT_EQ(a->ID, c.want);
    } else {
      ASSERT_FALSE(a) << c.text;
      EXPECT_EQ(a.error().Text(), c.err);
    }
  }
}

TEST_F(StoreTest, LoadWithEmptyTextAndOneAlert) {
  // The empty text follows the same rule as any other fragment: it fits every ID, so the outcome
  // depends on how many there are. None gives "no alert", exactly one is found, and more are
  // ambiguous.
  auto none = Load("");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), R"(no alert "")");
  ASSERT_TRUE(Save(Make("20260305-140709-ab0c")));
  auto one = Load("");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->ID, "20260305-140709-ab0c");
}

TEST_F(StoreTest, ListNewestFirstSkippingWhatDoesNotRead) {
  // Saved out of date order, so that a listing in order of creation would fail the check below.
  for (const char* id : {"20260101-000000-0001", "20260301-000000-0003", "20260201-000000-0002"})
    ASSERT_TRUE(Save(Make(id)));
  const std::string dir = paths::AlertsDir();
  WriteText(dir + "/notes.json", "not json");                      // a word: listed first, fails to decode
  WriteText(dir + "/20260401-000000-0004.json", "");               // empty
  WriteText(dir + "/20260402-000000-0005.json", R"({"id":"x",)");  // truncated
  WriteText(dir + "/big.txt", std::string(kMaxAlertFile + 1, ' '));
  fs::create_symlink(dir + "/big.txt", dir + "/20260501-000000-0006.json");            // a link is not followed
  fs::create_directories(dir + "/20260601-000000-0007.json");                          // nor a folder read
  WriteText(dir + "/20260701-000000-0008.json", std::string(kMaxAlertFile + 1, ' '));  // too big
  WriteText(dir + "/readme.txt", "ignored");

  // IDs goes by names alone and opens nothing, so the empty, truncated, linked, oversized and
  // folder entries all appear, while the .txt files don't. The order is descending text, which is
  // newest first for dated names and puts "notes" on top because letters sort after digits.
  auto ids = IDs();
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"notes", "20260701-000000-0008", "20260601-000000-0007",
                                            "20260501-000000-0006", "20260402-000000-0005", "20260401-000000-0004",
                                            "20260301-000000-0003", "20260201-000000-0002", "20260101-000000-0001"}));
  // A limit of 0 means no limit. Six of the nine names can't be read, and List passes over them
  // without failing.
  auto all = List(0);
  ASSERT_TRUE(all);
  std::vector<std::string> got;
  for (const auto& a : *all) got.push_back(a.ID);
  EXPECT_EQ(got, (std::vector<std::string>{"20260301-000000-0003", "20260201-000000-0002", "20260101-000000-0001"}));
  // The limit counts alerts that were read, not names that were tried. Six unreadable names come
  // first here, so counting those would have returned nothing.
  auto two = List(2);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].ID, "20260201-000000-0002");

  // Load, unlike List, reports why the one record asked for can't be read: a syntax error for the
  // truncated file, the size limit for the oversized one, and a failure for the link.
  auto damaged = Load("0005");
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(Is(damaged.error(), jsonf::ErrSyntax)) << damaged.error().Text();
  auto big = Load("0008");
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().Text().find("larger than"), std::string::npos) << big.error().Text();
  EXPECT_FALSE(Load("0006"));
}

TEST_F(StoreTest, ListOfMissingFolderIsEmpty) {
  // A folder that was never created counts as a store with no alerts, so the result is a success
  // with an empty list and not an error.
  auto all = List(0);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
}

TEST(AlertMerge, KeepsWhatOnlyTheCommandLineChanges) {
  // Plays the copy on disk after a person has acted on it. The record called in is the older view
  // that lacks those changes, and Merge has to bring the two together without losing either side's
  // additions.
  Alert stored;
  stored.ID = "20260305-140709-ab0c";
  stored.Status = "resolved";
  stored.Note = "killed";
  stored.Undone = Time::Date(2026, 3, 6, 0, 0, 0);
  stored.Ticks = {"aaaaaaaaaaaa"};
  stored.Takedowns = {{.Value = "https://x", .State = "deleted"}};
  const Time t1 = Time::Date(2026, 3, 5, 14, 7, 10);
  stored.Actions = {{.Action = "freeze", .OK = true, .Time = t1}, {.Action = "kill", .OK = true, .Time = t1}};
  stored.Baits = {{.Path = "/Users/A/.ssh/ID_RSA", .Access = "read"}, {.Path = "/other", .Access = "read"}};
  stored.Autopsy = Autopsy{.Steps = {"old"}, .Evidence = "/ev", .MemoryImage = true};

  Alert in = stored;
  in.Status = "open";
  in.Note = "";
  in.Undone = Time();
  in.Ticks.clear();
  in.Takedowns.clear();
  // The same freeze written in another zone, and one new result.
  in.Actions = {{.Action = "freeze", .OK = true, .Time = t1.In(3600)},
                {.Action = "isolate", .OK = false, .Detail = "pf", .Time = t1}};
  in.Baits = {{.Path = "/users/a/.ssh/id_rsa", .Access = "read"}, {.Path = "/other", .Access = "write"}};
  in.Autopsy = Autopsy{.Finished = t1, .Steps = {"new"}, .Answer = "read", .Other = R"({"headline":"h"})"};

  // Actions come out as the incoming ones followed by stored ones not already there. The two
  // freezes name the same instant in different zones and count as one, so the result is freeze,
  // isolate, kill: three entries, not four.
  const Alert m = Merge(&stored, in);
  EXPECT_EQ(m.Status, "resolved");
  EXPECT_EQ(m.Note, "killed");
  EXPECT_EQ(m.Undone, stored.Undone);
  EXPECT_EQ(m.Ticks, stored.Ticks);
  ASSERT_EQ(m.Takedowns.size(), 1u);
  ASSERT_EQ(m.Actions.size(), 3u);
  EXPECT_EQ(m.Actions[0].Action, "freeze");
  EXPECT_EQ(m.Actions[1].Action, "isolate");
  EXPECT_EQ(m.Actions[2].Action, "kill");
  // A hit on a file whose name differs only in case is a hit on another file.
  ASSERT_EQ(m.Baits.size(), 4u);
  EXPECT_EQ(m.Baits[0].Path, "/users/a/.ssh/id_rsa");
  EXPECT_EQ(m.Baits[2].Path, "/Users/A/.ssh/ID_RSA");
  EXPECT_EQ(m.Baits[3].Path, "/other");
  EXPECT_EQ(m.Baits[3].Access, "read");
  in.Baits = stored.Baits;
  in.Baits[0].Path = "/Users/A/.ssh/./ID_RSA";
  EXPECT_EQ(Merge(&stored, in).Baits.size(), 2u) << "the same file, written another way, is listed once";
  ASSERT_TRUE(m.Autopsy);
  EXPECT_EQ(m.Autopsy->Steps, std::vector<std::string>{"new"});
  EXPECT_EQ(m.Autopsy->Other, R"({"headline":"h"})");
  // The incoming autopsy wins as a whole, but it names no evidence folder, so Evidence and
  // MemoryImage are both filled from the stored one.
  EXPECT_EQ(m.Autopsy->Evidence, "/ev");
  EXPECT_TRUE(m.Autopsy->MemoryImage);
  // Neither input changed.
  EXPECT_EQ(in.Status, "open");
  EXPECT_TRUE(in.Autopsy->Evidence.empty());
  EXPECT_EQ(stored.Actions.size(), 2u);

  // The incoming note wins when it has one; an incoming evidence folder wins.
  in.Note = "service note";
  in.Status = "resolved";
  in.Autopsy->Evidence = "/ev2";
  const Alert m2 = Merge(&stored, in);
  EXPECT_EQ(m2.Note, "service note");
  EXPECT_EQ(m2.Autopsy->Evidence, "/ev2");
  // The two fields travel as a pair. With its own folder "/ev2" the incoming autopsy also keeps
  // its own MemoryImage, because the stored true describes "/ev" and would be wrong for another
  // folder.
  EXPECT_FALSE(m2.Autopsy->MemoryImage);

  // No incoming autopsy: the stored one; no stored record: the incoming one.
  in.Autopsy.reset();
  EXPECT_EQ(Merge(&stored, in).Autopsy->Steps, std::vector<std::string>{"old"});
  // Compared in encoded form, which covers every stored field of the record at once.
  EXPECT_EQ(MarshalAlert(Merge(nullptr, in)), MarshalAlert(in));
}

TEST_F(StoreTest, SaveFromServiceMergesWithTheStoredCopy) {
  Alert a = Make("20260305-140709-ab0c");
  ASSERT_TRUE(SaveFromService(a));  // no stored copy yet
  // Stands in for a person's command: the alert is found by its short ID, changed by the callback
  // and saved. The variable a keeps its old contents, which makes the next service save a stale
  // one.
  auto u = Update("ab0c", [](Alert& x) {
    x.Status = "resolved";
    x.Note = "killed";
    x.SetTick("0123456789ab", true);
  });
  ASSERT_TRUE(u) << u.error().Text();
  ASSERT_TRUE(SaveFromService(a));  // the service's copy is still "open" with no note
  auto got = Load(a.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Status, "resolved");
  EXPECT_EQ(got->Note, "killed");
  EXPECT_EQ(got->Ticks, std::vector<std::string>{"0123456789ab"});

  // A stored file that doesn't decode is replaced by the service's copy.
  WriteText(FileOf(a.ID), "{broken");
  ASSERT_TRUE(SaveFromService(a));
  EXPECT_EQ(ReadText(FileOf(a.ID)), MarshalAlert(a));
}

TEST_F(StoreTest, ServiceSavesWithoutTheLockAfterItsWait) {
  const Alert a = Make("20260305-140709-ab0c");
  // Held until the end of the test, so both the service's save and the later Update meet a lock
  // that never comes free.
  ForeignLock held;
  FakeClock clock(Time::Date(2026, 1, 1, 12, 0, 0));
  ASSERT_TRUE(SaveFromService(a));
  EXPECT_EQ(ReadText(FileOf(a.ID)), MarshalAlert(a));
  EXPECT_GE(clock.now.Sub(Time::Date(2026, 1, 1, 12, 0, 0)), std::chrono::seconds(30));
  // The sleeps move the fake clock, so the wait takes no real time. About 2000 sleeps over 30
  // seconds means 15 ms between tries; the tolerance of 5 allows for tries at either end.
  EXPECT_NEAR(clock.sleeps, 2000, 5);

  // A command's change fails on the lock and writes nothing.
  bool ran = false;
  // Without the lock, a read followed by a write could overwrite someone else's change. Update
  // therefore gives up before it calls the callback, whereas the service would sooner save
  // unlocked than lose an alert.
  auto u = Update(a.ID, [&](Alert& x) {
    ran = true;
    x.Status = "resolved";
  });
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Text(), "alerts lock: timed out");
  EXPECT_FALSE(ran);
  EXPECT_EQ(ReadText(FileOf(a.ID)), MarshalAlert(a));
}

TEST_F(StoreTest, UpdateWritesTheRecordsOwnIDOnly) {
  auto missing = Update("beef", [](Alert&) {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), R"(no alert "beef")");

  // A file whose record carries a crafted ID is not written outside the folder.
  Alert crafted = Make("../../escaped");
  WriteText(FileOf("20260305-140709-0bad"), MarshalAlert(crafted));
  // The record is found by its file name, but it is saved under the ID inside it. That ID passes
  // through the same check as in Save, so "../../escaped" is refused even though the lookup
  // worked.
  auto u = Update("0bad", [](Alert& x) { x.Status = "resolved"; });
  ASSERT_FALSE(u);
  EXPECT_TRUE(Is(u.error(), ErrBadID));
  EXPECT_FALSE(fs::exists(root.Path() + "/escaped.json"));
  EXPECT_FALSE(fs::exists(paths::SupportDir() + "/escaped.json"));
}

TEST(AlertMethods, ActionsTicksAndTakedowns) {
  FakeClock clock(Time::Date(2026, 3, 5, 14, 7, 9));
  Alert a;
  // A null error marks the action as done. With an error, the detail and the error text are joined
  // by one space, so "pf rules " with its own trailing space ends up with two; an empty detail
  // leaves just the error text.
  a.AddAction("freeze", nullptr, "3 processes");
  const Error err = Error::New("operation not permitted");
  a.AddAction("kill", &err, "");
  a.AddAction("isolate", &err, "pf rules ");
  ASSERT_EQ(a.Actions.size(), 3u);
  EXPECT_EQ(a.Actions[0], (ActionResult{.Action = "freeze", .OK = true, .Detail = "3 processes", .Time = clock.now}));
  EXPECT_EQ(a.Actions[1].Detail, "operation not permitted");
  EXPECT_FALSE(a.Actions[1].OK);
  EXPECT_EQ(a.Actions[2].Detail, "pf rules  operation not permitted");
  EXPECT_TRUE(a.Did("freeze"));
  // Did asks whether the action succeeded, not whether it was tried: kill is on record, but as a
  // failure.
  EXPECT_FALSE(a.Did("kill"));
  EXPECT_FALSE(a.Did("resume"));

  a.SetTick("k1", true);
  a.SetTick("k2", true);
  // Ticking a key again moves it to the end instead of adding a second entry, so k1, k2, k1 leaves
  // k2, k1.
  a.SetTick("k1", true);
  EXPECT_EQ(a.Ticks, (std::vector<std::string>{"k2", "k1"}));
  a.SetTick("k2", false);
  EXPECT_TRUE(a.Ticked("k1"));
  EXPECT_FALSE(a.Ticked("k2"));

  EXPECT_EQ(a.TakedownOf("u"), nullptr);
  a.SetTakedown({.Value = "u", .State = "rate-limited"});
  a.SetTakedown({.Value = "v", .State = "failed"});
  // Takedowns are keyed by their value: the second entry for "u" replaces the first, so three
  // calls leave two records. Both "deleted" and "already-gone" count as done; "failed" doesn't.
  a.SetTakedown({.Value = "u", .State = "deleted"});
  ASSERT_EQ(a.Takedowns.size(), 2u);
  ASSERT_NE(a.TakedownOf("u"), nullptr);
  EXPECT_TRUE(a.TakedownOf("u")->Done());
  EXPECT_FALSE(a.TakedownOf("v")->Done());
  EXPECT_TRUE((Takedown{.State = "already-gone"}.Done()));
}

TEST(AlertMethods, HostedFile) {
  // The baseline that passes: a kind that lives on disk, plus a path. Nearly all the cases below
  // keep a path and spoil one thing, so a failure points at a single condition.
  const Hosted file{.Kind = "dll", .Path = "/x.dylib"};
  EXPECT_TRUE(file.File());
  const struct {
    Hosted h;
    const char* why;
  } cases[] = {
      {{.Kind = "dll"}, "no path"},
      {{.Kind = "url", .Path = "/x"}, "url"},
      {{.Kind = "code", .Path = "/x"}, "code"},
      {{.Kind = "script", .Path = "/x", .Remote = true}, "remote"},
      {{.Kind = "script", .Path = "/x", .Missing = true}, "missing"},
      {{.Kind = "script", .Path = "/x", .Bait = "ssh"}, "bait"},
      {{.Kind = "script", .Path = "/x", .Skip = "too big"}, "skip"},
      {{.Kind = "script", .Path = "/x", .Unchecked = true}, "unchecked"},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.h.File()) << c.why;
}

}  // namespace
}  // namespace qvl::alerts

/*
 * Exercises the state file through its public calls: changes go in with UpdateState, come back
 * with LoadState or loadState, and the bytes, names and modes on disk are then compared. Most
 * cases run on a fixture that points the data folder at a temporary one and replaces the clock or
 * the hooks where time or notices matter. Forked children stand in for other processes, for a
 * writer that hits a size limit and for a lock holder that gets killed. Threads that queue behind
 * a deliberately held write show how waiting changes are batched. Lookups on the record and the
 * stored text are tested without any files.
 */
#include "config/state.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/hooks.h"
#include "base/testutil.h"
#include "paths/paths.h"

namespace qvl::config {
namespace {

namespace fs = std::filesystem;
using testutil::ReadText;
using testutil::TempDir;
using testutil::WriteText;

using testutil::FakeClock;

// Member order matters here. The root override captures this and reads the temporary folder, so
// the folder has to be constructed first; members are destroyed in reverse, so the overrides go
// before the folder they point into.
class StateTest : public ::testing::Test {
 protected:
  TempDir root;
  Override<decltype(paths::Root)> r{paths::Root, [this] { return root.Path(); }};
  // Both hooks start out empty, so a test sees a notice only when it installs a hook of its own on
  // top.
  Override<decltype(OnStateRecovered)> rec{OnStateRecovered, nullptr};
  Override<decltype(OnSlowStateLock)> slow{OnSlowStateLock, nullptr};

  // Worked out anew on each call instead of being kept in a member, because some tests override
  // the root a second time inside a loop and expect these paths to follow.
  std::string StatePath() const { return paths::StateFile(); }
  std::string BackupPath() const { return paths::StateFile() + ".bak"; }
  // Names in the data folder, sorted.
  std::set<std::string> Listing() const {
    std::set<std::string> out;
    std::error_code ec;
    // With the error code overload a missing data folder yields an end iterator instead of an
    // exception, so the listing is simply empty. Tests compare it as a whole set, which also
    // catches stray files nobody named.
    for (const auto& e : fs::directory_iterator(paths::DataDir(), ec)) out.insert(e.path().filename().string());
    return out;
  }
  static State WithBait(const std::string& id) {
    State s;
    s.Baits[id] = BaitState{.ID = id, .Name = id, .Kind = "passwords", .Status = "ok"};
    return s;
  }
};

// Sets nothing but the ID, creating the entry if needed. It returns a Status so that a change step
// can end with it.
Status AddBait(State& s, const std::string& id) {
  s.Baits[id].ID = id;
  return Ok();
}

// Waits for a forked child and answers its exit code (-1 when it died by a
// signal).
int Reap(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  // An exit code is meaningful only after a normal exit. A child killed by a signal gives -1,
  // which no exit code can equal, as those run from 0 to 255.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StateRecord, StoredForm) {
  // These four fields are written even when nothing is set: an empty map appears as {} and an
  // unset time as year 1. Every other field of an empty state is left out.
  EXPECT_EQ(MarshalState(State{}), R"({
  "baits": {},
  "heartbeat": "0001-01-01T00:00:00Z",
  "learningNotice": "0001-01-01T00:00:00Z",
  "appNewsSince": "0001-01-01T00:00:00Z"
})");

  // The last argument is the zone offset in seconds: 7200 is two hours, so the stored text must
  // read 09:30:00+02:00 and not the same moment in UTC.
  const Time t = Time::Date(2026, 5, 1, 9, 30, 0, 0, 7200);
  State s;
  s.Baits["ssh"] = BaitState{.ID = "ssh", .Name = "SSH key", .Kind = "ssh", .Status = "ok", .CreatedAt = t};
  s.Baits["pw"] = BaitState{.ID = "pw", .Files = {{.Path = "/Users/ann/pw.txt", .Audit = true, .Size = 12, .ModTime = t}},
                            .Status = "retired", .Owner = "502"};
  s.AuditOriginal = 0;  // present, even as zero
  s.Bookmark = "b";
  s.Isolation = config::Isolation{.Since = t, .AlertID = "a1", .Method = "wfp"};
  s.Blocked = {{.Path = "/tmp/x", .AlertID = "a1", .Since = t}};
  // 4000000000 is above the signed 32-bit limit of 2147483647 but fits an unsigned one, and the
  // start time is negative. A wrong integer type on either field would change the written number.
  s.Frozen = {{.PID = 4000000000u, .CreateTime = -5, .Image = "/tmp/x", .AlertID = "a1", .Since = t}};
  // Copied before the control groups are added, so the two lists differ in just that field and the
  // checks below can tell an empty list from a filled one.
  s.Pending = s.Frozen;
  s.Pending[0].HomeGroups = {"0::/user.slice/app.scope"};  // older records have none: left out
  s.DisabledAdapters = {"en0"};
  s.DialCache = {{"ntfy.sh", {"1.2.3.4"}}};
  s.Heartbeat = t;
  s.ServiceVersion = "1.2.3";
  s.Health = {{.Name = "watch", .OK = true}};
  s.Persona = {{"first", "Ann"}};
  s.Update = UpdateStatus{.Latest = "1.2.4"};
  s.RecorderDirs = {"/r"};
  s.ClientDirs = {{.Path = "/c"}};
  s.BaitOwners = {{"502", UserInfo{.SID = "502"}}};
  s.FormerFileIDs = {{"k", "v"}};
  s.Protected = "501";
  s.AppNews = "owed";
  s.AppRefreshed = "1.2.3";
  s.WhatsNewBase = "1.2.0";
  s.Weekly.Tries = 2;
  s.Undo = UndoState{.Disks = {{.Volume = "/", .Total = 10, .Free = 5, .At = t}}, .Baselines = {{"/", 7}}};
  s.Waiting = {{"wallet", WaitingBait{.Name = "Wallet", .Since = t, .Tried = t}}};
  const std::string out = MarshalState(s);

  // The expected order of the top-level keys. The stored name need not match the field: ClientDirs
  // is written as "clientRules", and renaming it would make existing files lose the entry.
  const char* keys[] = {"baits", "auditOriginal", "registryAuditOriginal", "bookmark", "isolation", "blocked",
                        "frozen", "pending", "disabledAdapters", "dialCache", "heartbeat", "serviceVersion",
                        "health", "persona", "update", "learningNotice", "recorderDirs", "clientRules",
                        "baitOwners", "formerFileIds", "protected", "appNews", "appNewsSince", "appRefreshed",
                        "whatsNewBase", "weekly", "undo", "waiting"};
  size_t last = 0;
  for (const char* k : keys) {
    // The line break and exactly two blanks restrict the match to top-level keys, since nested
    // ones are indented further. The first key is found at offset 1, just after the opening brace,
    // which is why starting from 0 works with a strict greater-than.
    const size_t at = out.find("\n  \"" + std::string(k) + "\": ");
    if (std::string_view(k) == "registryAuditOriginal") {
      EXPECT_EQ(at, std::string::npos);  // absent optional: left out
      continue;
    }
    ASSERT_NE(at, std::string::npos) << k << "\n" << out;
    EXPECT_GT(at, last) << k;
    last = at;
  }
  // Fragments that reach past a closing bracket into the next key also prove where a value sits:
  // the control groups must belong to the last entry before "disabledAdapters", which is the
  // pending one.
  for (const char* snippet : {
           "\"auditOriginal\": 0,",
           "\"files\": null,",  // an empty list of files is still written
           "\"retiredAt\": \"0001-01-01T00:00:00Z\",",
           "\"createdAt\": \"2026-05-01T09:30:00+02:00\",",
           "\"pid\": 4000000000,\n      \"createTime\": -5,",
           "\"homeGroups\": [\n        \"0::/user.slice/app.scope\"\n      ]\n    }\n  ],\n  \"disabledAdapters\"",
           "\"update\": {\n    \"lastCheck\": \"0001-01-01T00:00:00Z\",\n    \"latest\": \"1.2.4\",\n    "
           "\"updatedAt\": \"0001-01-01T00:00:00Z\"\n  },",
           "\"weekly\": {\n    \"tries\": 2\n  },",
           "\"clientRules\": [\n    {\n      \"path\": \"/c\"\n    }\n  ],",
           "\"waiting\": {\n    \"wallet\": {\n      \"name\": \"Wallet\",\n      \"since\"",
       })
    EXPECT_NE(out.find(snippet), std::string::npos) << snippet << "\n" << out;
  // Empty strings, empty lists, false flags and unset times inside these records leave no key
  // behind. The quotes around "sent" matter too: the news field holds "owed" here, as the value
  // "sent" would match.
  for (const char* absent : {"statusNote", "createdDirs", "\"text\"", "\"detail\"", "\"copies\"", "\"wasOn\"", "\"sent\""})
    EXPECT_EQ(out.find(absent), std::string::npos) << absent;
  EXPECT_EQ(out.find("homeGroups"), out.rfind("homeGroups"));  // the frozen entry, without any, has none written

  State back;
  ASSERT_TRUE(UnmarshalState(out, back));
  // Encoding the decoded record again and comparing texts checks all written fields at once,
  // without needing equality on the record types.
  EXPECT_EQ(MarshalState(back), out);
  ASSERT_TRUE(back.AuditOriginal.has_value());
  EXPECT_FALSE(back.RegistryAuditOriginal.has_value());

  // Keys match without regard to case; null leaves a field as it was.
  State loose;
  // The unknown key "x" must not make decoding fail either, so a file holding keys this program
  // doesn't know can still be read.
  ASSERT_TRUE(UnmarshalState(R"({"BAITS": null, "DialCache": {"h": ["a"]}, "isolation": null, "x": 1})", loose));
  EXPECT_TRUE(loose.Baits.empty());
  EXPECT_EQ(loose.DialCache.at("h"), std::vector<std::string>{"a"});
  EXPECT_FALSE(loose.Isolation.has_value());
}

TEST_F(StateTest, NoFileReadsEmptyAndTheFirstChangeWritesStateAndBackup) {
  auto s = LoadState();
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(s->Baits.empty());
  EXPECT_FALSE(fs::exists(paths::DataDir()));  // reading creates nothing

  ASSERT_TRUE(UpdateState([](State& st) { return AddBait(st, "ssh"); }));
  const std::string written = ReadText(StatePath());
  EXPECT_NE(written.find("\"ssh\""), std::string::npos);
  EXPECT_EQ(ReadText(BackupPath()), written);
  struct stat st {};
  ASSERT_EQ(stat(StatePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // An exact match: besides the two copies only the lock file may remain, so a temporary file left
  // over from writing would fail here.
  EXPECT_EQ(Listing(), (std::set<std::string>{".state.lock", "state.json", "state.json.bak"}));

  // Each change sees the one before.
  ASSERT_TRUE(UpdateState([](State& st) {
    EXPECT_EQ(st.Baits.count("ssh"), 1u);
    return AddBait(st, "pw");
  }));
  EXPECT_EQ(LoadState()->Baits.size(), 2u);
}

TEST_F(StateTest, DamagedFilesAreRecoveredFromTheBackupOrStartFresh) {
  // None of these is well-formed JSON: text cut short, nothing at all, plain words, and a complete
  // object followed by one brace too many. With three kinds of backup this makes 15 rounds.
  const std::string damaged_inputs[] = {"{", "", "{\"baits\": {\"ssh\": {\"id\"", "not json at all", "{\"baits\": {}}}"};
  for (const std::string& bad : damaged_inputs)
    for (const std::string& backup : {std::string("good"), std::string("none"), std::string("damaged")}) {
      SCOPED_TRACE("state.json=" + bad + " backup=" + backup);
      TempDir dir;
      // Each round gets a root of its own on top of the fixture's, so files moved aside in one
      // round can't show up in the listing of the next.
      Override<decltype(paths::Root)> rr{paths::Root, [&] { return dir.Path(); }};
      WriteText(StatePath(), bad);
      if (backup == "good") WriteText(BackupPath(), MarshalState(WithBait("good")));
      if (backup == "damaged") WriteText(BackupPath(), "{\"baits\":");
      // Taken before the first look and with no lock file in it, so the comparison after loading
      // also proves that readers don't create one.
      const std::set<std::string> before = Listing();
      const std::string suffix = backup == "good" ? "; read the backup copy instead"
                                                  : "; no usable backup copy, started fresh";

      auto loaded = loadState();
      ASSERT_TRUE(loaded) << loaded.error().Text();
      EXPECT_TRUE(loaded->note.starts_with("parse state: ")) << loaded->note;
      EXPECT_TRUE(loaded->note.ends_with(suffix)) << loaded->note;
      EXPECT_EQ(LoadState()->Baits.count("good"), backup == "good" ? 1u : 0u);
      EXPECT_EQ(Listing(), before);  // readers move nothing
      EXPECT_EQ(ReadText(StatePath()), bad);

      // 2026-03-04 05:06:07 at +01:00 is 04:06:07 UTC.
      FakeClock clock(Time::Date(2026, 3, 4, 5, 6, 7, 0, 3600));
      std::vector<std::string> notes;
      Override<decltype(OnStateRecovered)> hook{OnStateRecovered, [&](const std::string& n) { notes.push_back(n); }};
      ASSERT_TRUE(UpdateState([](State& st) { return AddBait(st, "new"); }));
      ASSERT_EQ(notes.size(), 1u);
      // The hook must get the same words a plain look reports, so the reason for a recovery reads
      // alike from both paths.
      EXPECT_EQ(notes[0], loaded->note);
      const std::string aside = StatePath() + ".damaged-20260304-040607";
      EXPECT_EQ(ReadText(aside), bad);
      auto now = loadState();
      ASSERT_TRUE(now);
      EXPECT_EQ(now->note, "");
      EXPECT_EQ(now->state.Baits.count("good"), backup == "good" ? 1u : 0u);
      EXPECT_EQ(now->state.Baits.count("new"), 1u);
      // The backup copy is usable again after a recovery.
      EXPECT_EQ(ReadText(BackupPath()), ReadText(StatePath()));

      // The next change finds nothing wrong.
      ASSERT_TRUE(UpdateState([](State& st) { return AddBait(st, "later"); }));
      // Still one note: the recovery left a whole file behind, so the second change has nothing to
      // report.
      EXPECT_EQ(notes.size(), 1u);
    }
}

// Well-formed JSON with a value of the wrong kind is an error, not damage. Even with a good backup
// beside it the file is neither replaced nor moved, no change runs and no recovery is told.
// Falling back here would silently drop the contents of a file that can still be read as JSON.
TEST_F(StateTest, AWrongTypeIsNotDamage) {
  for (const std::string& bad : {std::string(R"({"baits": 5})"), std::string(R"({"frozen": [{"pid": -1}]})"),
                                std::string(R"({"heartbeat": "yesterday"})"), std::string("[]")}) {
    SCOPED_TRACE(bad);
    WriteText(StatePath(), bad);
    WriteText(BackupPath(), MarshalState(WithBait("good")));
    auto loaded = LoadState();
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().Text().starts_with("parse state: ")) << loaded.error().Text();
    bool ran = false;
    bool told = false;
    Override<decltype(OnStateRecovered)> hook{OnStateRecovered, [&](const std::string&) { told = true; }};
    // Asking twice shows that the first refusal left nothing behind, such as a moved file or a
    // remembered empty state, that would let the second one through.
    for (int i = 0; i < 2; ++i) {
      auto s = UpdateState([&](State&) {
        ran = true;
        return Ok();
      });
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().Text().starts_with("parse state: ")) << s.error().Text();
    }
    EXPECT_FALSE(ran);
    EXPECT_FALSE(told);
    EXPECT_EQ(ReadText(StatePath()), bad);
    EXPECT_EQ(Listing(), (std::set<std::string>{".state.lock", "state.json", "state.json.bak"}));
  }
}

TEST_F(StateTest, AChangeStepErrorWritesNothing) {
  ASSERT_TRUE(UpdateState([](State& st) { return AddBait(st, "ssh"); }));
  const std::string before = ReadText(StatePath());
  const std::string backup = ReadText(BackupPath());
  const Error read_only = Error::Sentinel("read only");
  auto s = UpdateState([&](State& st) -> Status {
    // The record is altered before the step fails, so the test would notice if the half-changed
    // record were written or handed to the next change.
    st.Baits.clear();
    return Fail(read_only);
  });
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), read_only));
  EXPECT_EQ(ReadText(StatePath()), before);
  EXPECT_EQ(ReadText(BackupPath()), backup);
  // Nor does one that throws after changing; the next change starts from
  // the file as it is.
  EXPECT_THROW((void)UpdateState([](State& st) -> Status {
                 st.Baits.clear();
                 throw std::runtime_error("boom");
               }),
               std::runtime_error);
  ASSERT_TRUE(UpdateState([](State& st) {
    EXPECT_EQ(st.Baits.count("ssh"), 1u);
    return AddBait(st, "pw");
  }));
  EXPECT_EQ(LoadState()->Baits.size(), 2u);
}

// The state file changed behind the writer's back (by hand, in place, to a
// text of the same length) is read again by the next change and the next look.
TEST_F(StateTest, AFileChangedBehindTheWritersBackIsReadAgain) {
  ASSERT_TRUE(UpdateState([](State& st) { return AddBait(st, "ssh"); }));
  // This look comes before the edit, so a result remembered from it would show up below as a stale
  // "ssh".
  ASSERT_EQ(LoadState()->Baits.count("ssh"), 1u);
  std::string text = ReadText(StatePath());
  // With its quotes each name is five characters, so the file keeps its length and size alone
  // can't give the edit away. Both the map key and the ID are replaced, and the loop ends because
  // the new text no longer contains the old one.
  for (size_t at; (at = text.find("\"ssh\"")) != std::string::npos;) text.replace(at, 5, "\"key\"");
  WriteText(StatePath(), text);
  auto looked = LoadState();
  ASSERT_TRUE(looked);
  EXPECT_EQ(looked->Baits.count("ssh"), 0u);
  EXPECT_EQ(looked->Baits.count("key"), 1u);
  ASSERT_TRUE(UpdateState([](State& st) {
    EXPECT_EQ(st.Baits.count("ssh"), 0u);
    EXPECT_EQ(st.Baits.count("key"), 1u);
    return AddBait(st, "pw");
  }));
  EXPECT_EQ(LoadState()->Baits.size(), 2u);
}

// A damaged file moved aside must never take the recovered state with it: not
// when the change step declines, and not when the write of the change fails.
TEST_F(StateTest, ARecoveredStateOutlivesAFailedChangeOrWrite) {
  const Error read_only = Error::Sentinel("read only");
  for (bool with_backup : {true, false}) {
    SCOPED_TRACE(with_backup ? "backup" : "no backup");
    TempDir dir;
    Override<decltype(paths::Root)> rr{paths::Root, [&] { return dir.Path(); }};
    WriteText(StatePath(), "{\"baits\": {");
    if (with_backup) WriteText(BackupPath(), MarshalState(WithBait("good")));
    // The step sees the recovered record and then refuses. By then the damaged file has been moved
    // aside, so the recovered state must be on disk by itself, whatever the step returns.
    auto s = UpdateState([&](State& st) -> Status {
      EXPECT_EQ(st.Baits.count("good"), with_backup ? 1u : 0u);
      return Fail(read_only);
    });
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), read_only));
    auto after = loadState();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->note, "");  // state.json is whole again
    EXPECT_EQ(after->state.Baits.count("good"), with_backup ? 1u : 0u);
    if (with_backup) {
      EXPECT_EQ(ReadText(BackupPath()), MarshalState(WithBait("good")));
    }
  }

  // The write of the change fails (the file would outgrow the limit); the
  // recovered state, small enough, is what stays.
  WriteText(StatePath(), "{");
  WriteText(BackupPath(), MarshalState(WithBait("good")));
  // The size limit holds for the whole process, so it is set in a child. Ignoring SIGXFSZ turns
  // the overrun into a failed write where the signal would otherwise kill the child. At 4096 bytes
  // the one-decoy state fits, while 100000 characters of persona do not.
  pid_t child = fork();
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &lim);
    auto s = UpdateState([](State& st) {
      st.Persona["big"] = std::string(100000, 'x');
      return Ok();
    });
    // Exit code 0 means that the change failed, as wanted here. _exit leaves without running the
    // test program's own exit handlers in the child.
    _exit(s ? 1 : 0);
  }
  ASSERT_EQ(Reap(child), 0);
  auto after = loadState();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->note, "");
  EXPECT_EQ(after->state.Baits.count("good"), 1u);
  EXPECT_TRUE(after->state.Persona.empty());
  // One file moved aside in total: the failed write must not cause a second recovery or treat the
  // restored state as damaged.
  size_t damaged = 0;
  for (const auto& n : Listing()) damaged += n.starts_with("state.json.damaged-");
  EXPECT_EQ(damaged, 1u);
}

TEST_F(StateTest, TheBackupFollowsUndoKeyChangesAndTenMinutes) {
  FakeClock clock(Time::Date(2026, 1, 1, 12, 0, 0));
  auto beat = [&](int minute) {
    clock.now = Time::Date(2026, 1, 1, 12, minute, 0);
    ASSERT_TRUE(UpdateState([&](State& st) {
      st.Heartbeat = clock.now;
      return Ok();
    }));
  };
  auto backup_beat = [&] {
    State b;
    EXPECT_TRUE(UnmarshalState(ReadText(BackupPath()), b));
    // Whole minutes since the epoch modulo 60 give the minute of the hour, so 12:11:00 comes out
    // as 11 and can be compared with the argument of beat.
    return b.Heartbeat.UnixSec() / 60 % 60;
  };
  beat(0);
  EXPECT_EQ(backup_beat(), 0);
  beat(1);
  EXPECT_EQ(backup_beat(), 0);  // only the heartbeat changed
  clock.now = Time::Date(2026, 1, 1, 12, 2, 0);
  ASSERT_TRUE(UpdateState([](State& st) {
    st.Frozen.push_back({.PID = 42, .AlertID = "a"});
    return Ok();
  }));
  State b;
  ASSERT_TRUE(UnmarshalState(ReadText(BackupPath()), b));
  EXPECT_TRUE(b.IsFrozen("a"));  // at once
  // The copy made at 12:02 for the new frozen entry still carried the heartbeat of 12:01, because
  // that change didn't touch it. The backup therefore shows minute 1 from here until the next
  // copy.
  beat(3);
  EXPECT_EQ(backup_beat(), 1);
  beat(11);
  EXPECT_EQ(backup_beat(), 1);  // 9 minutes since the last backup
  // Exactly ten minutes after the copy of 12:02, so the interval counts as over when it is
  // reached, not only once it is passed.
  beat(12);
  EXPECT_EQ(backup_beat(), 12);
}

TEST_F(StateTest, ALongHeldLockIsReportedOnceWithTheCaller) {
  // The change steps push this clock forward themselves, so the time the lock was held is exact
  // and the test doesn't really wait.
  FakeClock clock(Time::Date(2026, 1, 1, 12, 0, 0));
  std::vector<std::pair<std::chrono::nanoseconds, std::string>> calls;
  Override<decltype(OnSlowStateLock)> hook{
      OnSlowStateLock, [&](std::chrono::nanoseconds d, const std::string& where) { calls.emplace_back(d, where); }};
  auto wait = [&](std::chrono::milliseconds d) {
    // The returned step outlives this call, so the duration is captured by value; the clock
    // belongs to the test and may be captured by reference.
    return [&clock, d](State&) {
      clock.now = clock.now.Add(d);
      return Ok();
    };
  };
  // Exactly two seconds is not yet slow; only a longer hold is reported.
  ASSERT_TRUE(UpdateState(wait(std::chrono::milliseconds(2000))));
  EXPECT_TRUE(calls.empty());
  // The number must be that of the UpdateState call, which the default source location argument
  // records where the call is written. Keep the two lines adjacent: anything put between them,
  // even a comment, makes the expected number wrong.
  const int line = __LINE__ + 1;
  auto s = UpdateState(wait(std::chrono::milliseconds(3500)));
  ASSERT_TRUE(s);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, std::chrono::milliseconds(3500));
  EXPECT_EQ(calls[0].second, "state_test.cpp:" + std::to_string(line));

  // A slow change step that fails is reported too.
  ASSERT_FALSE(UpdateState([&](State&) -> Status {
    clock.now = clock.now.Add(std::chrono::seconds(3));
    return Fail("no");
  }));
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(StateTest, ManyProcessesLoseNoUpdate) {
  constexpr int kProcs = 8, kThreads = 2, kEach = 25;  // per thread
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      // Two tasks per process: the in-process mutex and the file lock both
      // take part.
      std::atomic<int> failed = 0;
      std::vector<std::thread> tasks;
      for (int t = 0; t < kThreads; ++t)
        tasks.emplace_back([&] {
          for (int i = 0; i < kEach; ++i)
            failed += !UpdateState([](State& st) {
              st.Weekly.Tries++;
              st.Persona[std::to_string(getpid())] = std::to_string(st.Weekly.Tries);
              return Ok();
            });
        });
      for (auto& t : tasks) t.join();
      _exit(failed == 0 ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    kids.push_back(pid);
  }
  for (pid_t k : kids) EXPECT_EQ(Reap(k), 0);
  auto s = LoadState();
  ASSERT_TRUE(s);
  // 8 processes with 2 threads of 25 changes each make 400, and the persona ends with 8 entries,
  // one per process.
  EXPECT_EQ(s->Weekly.Tries, kProcs * kThreads * kEach);
  EXPECT_EQ(s->Persona.size(), static_cast<size_t>(kProcs));
}

// A change that sets Persona "first" and keeps the state's writer busy, on
// a thread of its own, until released: what comes meanwhile waits in line.
class HeldWrite {
 public:
  // Returns only once the change is running, so whatever the test starts afterwards is sure to
  // find the writer busy.
  HeldWrite()
      : t_([this] {
          EXPECT_TRUE(UpdateState([&](State& st) {
            st.Persona["first"] = "1";
            writing_ = true;
            while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return Ok();
          }));
        }) {
    while (!writing_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Must be called exactly once: destroying a thread that was not joined ends the program, and
  // joining it a second time throws. After it returns the first change has been written.
  void Release() {
    release_ = true;
    t_.join();
  }

 private:
  // Declared before the thread so that both flags are initialised before the thread, started by
  // the constructor, reads them.
  std::atomic<bool> writing_ = false, release_ = false;
  std::thread t_;
};

// Changes that come while one is written go in together: each keeps its own
// outcome, a failing or throwing one leaves no trace and hurts no other.
TEST_F(StateTest, ChangesThatWaitAreWrittenTogetherEachOnItsOwn) {
  HeldWrite first;
  const Error no = Error::Sentinel("no");
  constexpr int kWaiting = 12;
  std::atomic<int> started = 0, elsewhere = 0;
  std::vector<std::thread> waiting;
  std::vector<std::string> outcome(kWaiting);
  for (int i = 0; i < kWaiting; ++i)
    waiting.emplace_back([&, i] {
      const auto me = std::this_thread::get_id();
      auto change = [&](State& st) -> Status {
        // Counts the steps that run on a thread other than their caller's, which is how the test
        // learns that batching took place.
        elsewhere += std::this_thread::get_id() != me;
        st.Persona[std::to_string(i)] = "x";  // kept only when the change succeeds
        if (i % 4 == 1) return Fail(no);
        if (i % 4 == 2) throw std::runtime_error("thrown");
        return Ok();
      };
      // Counted before the call, so reaching the full number doesn't prove that the threads are in
      // the queue yet; that is what the pause after the loop is for.
      ++started;
      try {
        const Status s = UpdateState(change);
        outcome[i] = s ? "ok" : Is(s.error(), no) ? "no" : s.error().Text();
      } catch (const std::runtime_error& e) {
        // A step may have thrown on another caller's thread, yet the exception has to come out of
        // the UpdateState call that handed it in.
        outcome[i] = e.what();
      }
    });
  while (started < kWaiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let them queue up behind the first
  first.Release();
  for (auto& t : waiting) t.join();

  auto s = LoadState();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Persona.contains("first"));
  // Of the numbers 0 to 11, the steps 1, 5 and 9 fail and 2, 6 and 10 throw. The entries of 0, 3,
  // 4, 7, 8 and 11 must remain, although failing neighbours in the same batch had set theirs
  // first.
  for (int i = 0; i < kWaiting; ++i) {
    EXPECT_EQ(outcome[i], i % 4 == 1 ? "no" : i % 4 == 2 ? "thrown" : "ok") << i;
    EXPECT_EQ(s->Persona.contains(std::to_string(i)), i % 4 == 0 || i % 4 == 3) << i;
  }
  EXPECT_GT(elsewhere, 0);  // some ran in another caller's write
}

// A look at the state (a change that fails on purpose) waits for no one's
// write: every look queued behind a write returns before the change after it
// in the same batch has even run, and changes that alter nothing leave the
// file untouched.
TEST_F(StateTest, LooksReturnBeforeTheirBatchIsWrittenAndChangesThatAlterNothingWriteNothing) {
  ASSERT_TRUE(UpdateState([](State& st) { return AddBait(st, "ssh"); }));
  auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(stat(StatePath().c_str(), &st), 0);
    return st.st_ino;
  };
  const ino_t was = inode();
  const Error look = Error::Sentinel("look");
  EXPECT_FALSE(UpdateState([&](State&) -> Status { return Fail(look); }));
  // Succeeds, unlike the look before it, but adds and removes the same entry. The resulting text
  // equals the file's, so the write is skipped.
  EXPECT_TRUE(UpdateState([](State& st) {
    st.Persona["x"] = "1";
    st.Persona.erase("x");
    return Ok();
  }));
  EXPECT_EQ(inode(), was);  // a write would have put a new file in place, made while this one still was

  HeldWrite first;
  constexpr int kLooks = 3;
  std::atomic<int> queued = 0;
  std::vector<std::thread::id> lookers(kLooks);
  std::atomic<bool> returned[kLooks] = {};
  std::vector<std::thread> looks;
  for (int i = 0; i < kLooks; ++i)
    looks.emplace_back([&, i] {
      // Stored before the counter goes up, and the main thread starts the last change only after
      // seeing the full count. That change can therefore read the IDs without a race.
      lookers[i] = std::this_thread::get_id();
      ++queued;
      EXPECT_FALSE(UpdateState([&](State& st) -> Status {
        // The looks were queued while the first change was still being held, yet they must see its
        // result.
        EXPECT_EQ(st.Persona["first"], "1");
        return Fail(look);
      }));
      returned[i] = true;
    });
  while (queued < kLooks) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // queued before the change below
  bool waitedForNone = false;
  std::thread after([&] {
    EXPECT_TRUE(UpdateState([&](State& st) {
      // Run by whichever caller writes the batch: a look made by that very
      // caller can't return before it, every other one must have.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      auto others = [&] {
        for (int i = 0; i < kLooks; ++i)
          if (lookers[i] != std::this_thread::get_id() && !returned[i]) return false;
        return true;
      };
      // Blocks the batch before its write until the other looks have returned. The ten-second
      // limit turns a look stuck behind the write into a failed check instead of a test that
      // hangs.
      while (!others() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      waitedForNone = others();
      st.Persona["after"] = "1";
      return Ok();
    }));
  });
  // Gives the last change time to join the queue behind the looks before the first write is let
  // go.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  first.Release();
  for (auto& t : looks) t.join();
  after.join();
  EXPECT_TRUE(waitedForNone);
  auto s = LoadState();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Persona["after"], "1");
}

TEST_F(StateTest, ALockHeldElsewhereTimesOutAndADeadHolderFreesItAtOnce) {
  ASSERT_TRUE(UpdateState([](State& st) { return AddBait(st, "ssh"); }));
  const std::string before = ReadText(StatePath());
  // Two pipes: on the first the child reports that it holds both locks; nobody writes to the
  // second, so reading from it keeps the child in the middle of its change.
  int ready[2], never[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(never), 0);
  pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    close(never[1]);
    auto alerts = LockAlerts();
    // Holds both locks in the middle of a change until it is killed.
    (void)UpdateState([&](State& st) {
      st.Baits.clear();
      (void)!write(ready[1], "x", 1);
      char c;
      (void)!read(never[0], &c, 1);
      return Ok();
    });
    _exit(3);
  }
  // Without the parent's copy of the writing end, a child that dies early gives end of file and a
  // failed check, not an endless wait.
  close(ready[1]);
  close(never[0]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);

  {
    FakeClock clock(Time::Date(2026, 1, 1, 12, 0, 0));
    bool ran = false;
    auto s = UpdateState([&](State&) {
      ran = true;
      return Ok();
    });
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "state lock: timed out");
    EXPECT_FALSE(ran);
    // The waiting runs on the fake clock: 2000 sleeps of 15 ms are the 30 seconds after which the
    // lock gives up, and the change step must not have run at all.
    EXPECT_GE(clock.now.Sub(Time::Date(2026, 1, 1, 12, 0, 0)), std::chrono::seconds(30));
    EXPECT_NEAR(clock.sleeps, 2000, 5);  // every 15 ms for 30 s
    auto a = LockAlerts();
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Text(), "alerts lock: timed out");
  }

  // SIGKILL can't be caught, so none of the child's own release code runs. Reap both waits until
  // the process is gone and confirms with -1 that a signal ended it.
  kill(child, SIGKILL);
  EXPECT_EQ(Reap(child), -1);
  FakeClock clock(Time::Date(2026, 1, 1, 12, 0, 0));
  auto alerts = LockAlerts();  // held here: the state lock is another lock
  ASSERT_TRUE(alerts);
  ASSERT_TRUE(UpdateState([&](State& st) {
    EXPECT_EQ(st.Baits.count("ssh"), 1u);  // the killed change wrote nothing
    return Ok();
  }));
  // No sleep at all: both locks were taken at the first try, so neither a dead holder nor the
  // alert lock held here delays the state lock.
  EXPECT_EQ(clock.sleeps, 0);
  EXPECT_EQ(ReadText(StatePath()), before);
  close(ready[0]);
  close(never[1]);
}

TEST_F(StateTest, LockErrorsNameTheLock) {
  // An ordinary file in the folder's place makes creating the folder fail, so the error arises
  // before there is any lock to wait for.
  WriteText(paths::SupportDir(), "a file where the folder should be");
  auto s = UpdateState([](State&) { return Ok(); });
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Text().starts_with("state lock: mkdir ")) << s.error().Text();
  auto a = LockAlerts();
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Text().starts_with("alerts lock: ")) << a.error().Text();
}

TEST(StateLookups, FormerIDsStayBounded) {
  State s;
  s.KeepFormerID("a", "1");
  EXPECT_EQ(s.FormerFileIDs.at("a"), "1");
  // Written straight into the map, past the limit: with "a" that makes 301 entries. Adding "new"
  // would make 302, so that single call has to drop 46 to come down to 256.
  for (int i = 0; i < 300; ++i) s.FormerFileIDs["k" + std::to_string(i)] = "v";
  s.KeepFormerID("new", "2");
  EXPECT_EQ(s.FormerFileIDs.size(), 256u);
  EXPECT_EQ(s.FormerFileIDs.at("new"), "2");
  s.KeepFormerID("new", "3");
  // The bound is loose on purpose: replacing a key that is already there may or may not push out
  // another entry, but the new value has to be kept.
  EXPECT_LE(s.FormerFileIDs.size(), 256u);
  EXPECT_EQ(s.FormerFileIDs.at("new"), "3");
}

TEST(StateLookups, FrozenBlockedAndOwners) {
  State s;
  s.Frozen = {{.PID = 9, .AlertID = "20260101-120000-ab12"}};
  s.Blocked = {{.Path = "/Applications/Evil.app/Contents/MacOS/evil"}};
  EXPECT_TRUE(s.IsFrozen("20260101-120000-ab12"));
  // Alert IDs are compared whole; the tail of an ID doesn't match.
  EXPECT_FALSE(s.IsFrozen("ab12"));
  EXPECT_TRUE(s.IsBlocked("/Applications/Evil.app/Contents/MacOS/./evil"));
  EXPECT_FALSE(s.IsBlocked("/applications/evil.app/Contents/MacOS/evil"));  // names compare exactly
  EXPECT_FALSE(s.IsBlocked("/Applications/Evil.app"));

  UserInfo person{.SID = "501", .Name = "ann", .DecoyBrowser = "brave", .Variant = "00aa",
                  .Embedded = {{"chrome", "Profile 9"}}, .Names = {{"pw", "p.txt"}}};
  UserInfo bob{.SID = "502", .Name = "bob"};
  s.Baits["mine"] = BaitState{.ID = "mine"};
  s.Baits["ann"] = BaitState{.ID = "ann", .Owner = "501"};
  s.Baits["bob"] = BaitState{.ID = "bob", .Status = "retired", .Owner = "502"};
  s.Baits["carl"] = BaitState{.ID = "carl", .Owner = "503"};
  s.BaitOwners = {{"503", UserInfo{.SID = "999"}}};  // filed under the wrong key

  // Three ways to the protected person: no decoy at all, a decoy without an owner, and one that
  // names the person's own ID.
  EXPECT_EQ(s.OwnerOf(nullptr, person).Name, "ann");
  EXPECT_EQ(s.OwnerOf(&s.Baits["mine"], person).Name, "ann");
  EXPECT_EQ(s.OwnerOf(&s.Baits["ann"], person).Name, "ann");
  // The record filed under 503 carries the ID 999, so it doesn't count as that owner's. The answer
  // has the ID the decoy names, no account name, and the four persona fields taken from the
  // person.
  UserInfo carl = s.OwnerOf(&s.Baits["carl"], person);
  EXPECT_EQ(carl.SID, "503");
  EXPECT_EQ(carl.Name, "");
  EXPECT_EQ(carl.Variant, "00aa");
  EXPECT_EQ(carl.DecoyBrowser, "brave");
  EXPECT_EQ(carl.Embedded, person.Embedded);
  EXPECT_EQ(carl.Names, person.Names);

  s.RecordOwner(UserInfo{});  // no ID: nothing happens
  EXPECT_EQ(s.BaitOwners.size(), 1u);
  // Filing an account also tidies the map by key: 777 goes because no decoy names it, while 503
  // stays for "carl" even though the record under it carries another ID.
  s.BaitOwners["777"] = UserInfo{.SID = "777"};  // nobody's owner
  s.RecordOwner(bob);
  EXPECT_EQ(s.OwnerOf(&s.Baits["bob"], person).Name, "bob");
  EXPECT_EQ(s.BaitOwners.count("777"), 0u);
  EXPECT_EQ(s.BaitOwners.count("503"), 1u);  // a decoy still names it
  s.RecordOwner(UserInfo{.SID = "600", .Name = "new"});
  EXPECT_EQ(s.BaitOwners.count("600"), 1u);  // the one just filed stays
  EXPECT_EQ(s.BaitOwners.count("502"), 1u);  // retired decoys count
}

TEST_F(StateTest, DataFolderModes) {
  const std::string data = paths::DataDir();
  TempDir outside;
  const std::string target = outside / "target.txt";
  WriteText(target, "x");
  // LockDataDir sets no such mode anywhere, so finding 0646 again afterwards proves the file
  // behind the link was left alone. The other starting modes are wrong in both directions, too
  // open and too tight.
  chmod(target.c_str(), 0646);
  WriteText(data + "/config.json", "{}");
  chmod((data + "/config.json").c_str(), 0644);
  WriteText(paths::PublicStatusFile(), "{}");
  chmod(paths::PublicStatusFile().c_str(), 0600);
  WriteText(data + "/evidence/a/b.bin", "x");
  chmod((data + "/evidence/a").c_str(), 0777);
  ASSERT_EQ(symlink(target.c_str(), (data + "/link").c_str()), 0);
  // Following this link would treat the outside folder as public, giving it 0755 and its file
  // 0644; following the one above would give the file 0600.
  ASSERT_EQ(symlink(outside.Path().c_str(), (data + "/public/dirlink").c_str()), 0);
  // Giving a file to another account takes root, so ownership is checked only then and an ordinary
  // run covers just the modes.
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown((data + "/config.json").c_str(), 1234, 1234), 0);
    ASSERT_EQ(chown(target.c_str(), 1234, 1234), 0);
  }

  ASSERT_TRUE(LockDataDir());
  auto mode = [](const std::string& p) {
    // lstat reports on the path itself, so a folder or file replaced by a link would not pass with
    // the mode of its target.
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(data), 0711u);
  EXPECT_EQ(mode(paths::PublicDir()), 0755u);
  EXPECT_EQ(mode(paths::PublicStatusFile()), 0644u);
  EXPECT_EQ(mode(data + "/config.json"), 0600u);
  // The test never made this folder, so its presence shows that LockDataDir creates missing ones
  // as well as correcting modes.
  EXPECT_EQ(mode(paths::AlertsDir()), 0700u);
  EXPECT_EQ(mode(data + "/evidence/a"), 0700u);
  EXPECT_EQ(mode(data + "/evidence/a/b.bin"), 0600u);
  EXPECT_EQ(mode(target), 0646u);  // links are never followed
  EXPECT_EQ(mode(outside.Path()), 0700u);
  EXPECT_TRUE(fs::is_symlink(data + "/link"));
  if (root) {
    struct stat st {};
    ASSERT_EQ(stat((data + "/config.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
  }
}

TEST_F(StateTest, MovedAsideFolders) {
  EXPECT_TRUE(MovedAside().empty());
  const std::string data = paths::DataDir();
  fs::create_directories(data + ".moved-aside-20260101");
  // The bare prefix with nothing after it counts as well. The folder with another suffix and the
  // plain file with a matching name must not, and the result comes back sorted, not in the order
  // of creation.
  fs::create_directories(data + ".moved-aside-");
  fs::create_directories(data + ".other");
  WriteText(data + ".moved-aside-file", "x");
  EXPECT_EQ(MovedAside(), (std::vector<std::string>{data + ".moved-aside-", data + ".moved-aside-20260101"}));
}

}  // namespace
}  // namespace qvl::config

// The journal, the lock, and the copies kept in the real state file: taking,
// pruning, vanishing, holding, switching off.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "base/hooks.h"
#include "base/text.h"
#include "config/state.h"
#include "undo/internal.h"
#include "paths/paths.h"
#include "undo/testing.h"

namespace qvl::undo {
namespace {

using namespace std::chrono_literals;
using testing::DataRoot;
using testing::FakeSys;

// Runs the journal, the lock and the pruning code against a data folder made for each test and a
// FakeSys whose fields script what the system lists and which calls fail. A copy can be known in
// three places: the system's list (sys.Copies), the state file (SetCopies, read back with Copies)
// and the journal (detail::note, read back with detail::journaled). A test seeds some of these,
// makes its calls and compares what is left. DataRoot comes first in every test, before anything
// touches the journal or the state.
const Time kNoon = Time::Date(2024, 3, 7, 12, 0, 0);

// The zero Time and the empty list at the end mean that no alert holds the copy, so pruning may
// take it.
config::UndoCopy Own(std::string id, Time t) { return {std::move(id), "/", "", t, Time(), {}}; }

// Replaces the whole undo section, so whatever an earlier step left there, such as LastSkip or
// Vanished, goes as well. A failed ASSERT in here ends only this helper, not the test that called
// it.
void SetCopies(const std::vector<config::UndoCopy>& cs) {
  ASSERT_TRUE(config::UpdateState([&](config::State& s) -> qvl::Status {
    s.Undo = config::UndoState{};
    s.Undo->Copies = cs;
    return Ok();
  }));
}

std::vector<std::string> IDs(const std::vector<config::UndoCopy>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.ID);
  return out;
}

config::Config Person(const std::string& home) {
  config::Config cfg;
  cfg.User.SID = std::to_string(getuid());
  cfg.User.Profile = home;
  cfg.Undo = {true, 4, 3, 3, Time()};
  return cfg;
}

TEST(Journal, ReadsWritesAndCompacts) {
  DataRoot root;
  detail::note("made", Own("2024-03-07-100000", kNoon));
  detail::note("made", Own("2024-03-07-110000", kNoon));
  // Entries cancel by ID: two made and one deleted leave only 110000.
  detail::note("deleted", Own("2024-03-07-100000", kNoon));
  auto j = detail::journaled();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j.begin()->second.ID, "2024-03-07-110000");
  struct stat st {};
  ASSERT_EQ(stat(journalFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Letter case of IDs does not matter; garbage lines are skipped.
  std::ofstream(journalFile(), std::ios::app) << "not json\n{\"op\":\"gone\",\"copy\":{\"id\":\"2024-03-07-110000\"}}\n";
  EXPECT_TRUE(detail::journaled().empty());

  // Past 1000 lines it is rewritten; at 1000 it stays.
  auto fill = [](int lines) {
    // One real entry and lines - 1 of junk: fill(1001) writes 1001 lines, and the rewrite keeps
    // just the one live entry.
    std::ofstream f(journalFile(), std::ios::trunc);
    f << "{\"op\":\"made\",\"copy\":{\"id\":\"2024-03-07-120000\",\"volume\":\"/\"},\"at\":\"2024-03-07T12:00:00Z\"}\n";
    for (int i = 1; i < lines; ++i) f << "junk\n";
  };
  fill(1000);
  EXPECT_EQ(detail::journaled().size(), 1u);
  EXPECT_EQ(CountOf(testutil::ReadText(journalFile()), "\n"), 1000u);
  fill(1001);
  EXPECT_EQ(detail::journaled().size(), 1u);
  EXPECT_EQ(CountOf(testutil::ReadText(journalFile()), "\n"), 1u);
  // Oversized: empty, and left as it is.
  {
    std::ofstream f(journalFile(), std::ios::trunc);
    f << "{\"op\":\"made\",\"copy\":{\"id\":\"2024-03-07-120000\"}}\n";
    // tellp() is the length of the entry already written, so the padding brings the file to
    // exactly 8388609 bytes. That first entry is valid, so an empty result shows that the file
    // isn't read in part.
    f << std::string((8 << 20) + 1 - f.tellp(), 'x');
  }
  EXPECT_TRUE(detail::journaled().empty());
  ASSERT_EQ(stat(journalFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, (8 << 20) + 1);
}

TEST(Journal, TwoProcessesAppend) {
  DataRoot root;
  pid_t kids[2];
  for (int k = 0; k < 2; ++k) {
    kids[k] = fork();
    if (kids[k] == 0) {
      // The day in the ID differs per child (01 and 02), so 2 x 300 notes give 600 distinct
      // copies; an entry lost or torn by the other writer would lower the count.
      for (int i = 0; i < 300; ++i) detail::note("made", Own(fmt::format("2024-03-0{}-{:06}", k + 1, i), kNoon));
      // _exit runs no destructors, so a child can't clean up the DataRoot its parent still uses.
      _exit(0);
    }
  }
  for (pid_t k : kids) waitpid(k, nullptr, 0);
  EXPECT_EQ(detail::journaled().size(), 600u);
  // 600 lines are below the 1000 past which reading rewrites the journal, so jq sees the lines as
  // the children appended them.
  if (access("/usr/bin/jq", X_OK) == 0) {
    auto out = qvl::Run(Command{{"/usr/bin/jq", "-c", ".op", journalFile()}});
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->Success()) << out->err;
    EXPECT_EQ(CountOf(out->out, "\"made\"\n"), 600u);
  }
}

TEST(Journal, LockIsBusyAtOnce) {
  DataRoot root;
  auto first = Lock(0ms);
  ASSERT_TRUE(first);
  auto second = Lock(0ms);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrBusy));
  EXPECT_EQ(second.error().Text(),
            "QVL is busy with its copies (a copy is being taken, or a restore is running): try again in a minute");
  (*first)();
  {
    auto again = Lock(0ms);
    ASSERT_TRUE(again);
  }  // dropped: let go
  // Another process holding it with flock(1): busy at once, with the clock
  // never waited on.
  if (access("/usr/bin/flock", X_OK) != 0) GTEST_SKIP() << "needs flock";
  const std::string lock = detail::undoDir() + "/.lock";
  const std::string ready = root.root / "ready";
  pid_t kid = fork();
  if (kid == 0) {
    // A process group of its own lets kill(-kid) reach flock, sh and sleep together. Killing flock
    // alone would leave sh with the inherited descriptor, and so with the lock.
    setpgid(0, 0);
    execl("/usr/bin/flock", "flock", "-n", lock.c_str(), "sh", "-c", ("touch '" + ready + "'; sleep 5").c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // Waits up to 500 x 10 ms of real time for the ready file, which sh creates only once flock has
  // the lock.
  for (int i = 0; i < 500 && access(ready.c_str(), F_OK) != 0; ++i) usleep(10000);
  testutil::FakeClock clock(kNoon);
  auto busy = Lock(1s);
  EXPECT_FALSE(busy);
  EXPECT_EQ(clock.sleeps, 5);  // every 200 ms up to the limit
  kill(-kid, SIGKILL);
  waitpid(kid, nullptr, 0);
}

TEST(Journal, ReconcilePutsBackOnlyWhatIsListed) {
  DataRoot root;
  FakeSys sys;
  sys.Copies = {{"2024-03-07-100000", "/", "", kNoon}};
  detail::note("made", Own("2024-03-07-100000", kNoon));
  detail::note("made", Own("2024-03-07-110000", kNoon));
  // A list that fails says nothing about which copies exist, so nothing is put back; the journal
  // keeps its entries, and the next call still finds 100000.
  sys.FailList = true;
  EXPECT_TRUE(Reconcile(sys).empty());
  sys.FailList = false;
  std::vector<std::string> logged;
  Override log(Logf, [&](const std::string& l) { logged.push_back(l); });
  EXPECT_EQ(Reconcile(sys), std::vector<std::string>{"2024-03-07-100000"});
  EXPECT_EQ(IDs(Copies()), std::vector<std::string>{"2024-03-07-100000"});
  EXPECT_EQ(logged.back(), "ransomware undo: back on QVL's record (from its journal): 2024-03-07-100000");
  // Of the two journaled copies the system lists only 100000, so the other is closed with a gone
  // line and isn't tried again.
  EXPECT_NE(testutil::ReadText(journalFile()).find("{\"op\":\"gone\""), std::string::npos);
  EXPECT_TRUE(Reconcile(sys).empty());
}

TEST(Copies, TakeSkipsAndRecords) {
  DataRoot root;
  FakeSys sys;
  sys.next = kNoon;
  auto cfg = Person(root.root.Path());
  config::Config nobody;
  auto t = Take(sys, nobody, kNoon);
  ASSERT_TRUE(t.Err);
  EXPECT_EQ(t.Err->Text(), "QVL doesn't know whose files to protect");

  t = Take(sys, cfg, kNoon);
  ASSERT_FALSE(t.Err);
  ASSERT_EQ(t.Made.size(), 1u);
  EXPECT_EQ(IDs(Copies()), std::vector<std::string>{t.Made[0].ID});
  EXPECT_EQ(detail::journaled().size(), 1u);

  // 80 of 1000 is 8%, under the 10% limit. A skip is kept in LastSkip and is no error, so
  // LastError stays empty.
  sys.Room = Space{1000, 80};
  t = Take(sys, cfg, kNoon);
  EXPECT_FALSE(t.Err);
  EXPECT_EQ(t.Skips, std::vector<std::string>{"less than 10% of the disk is free"});
  auto st = config::LoadState();
  EXPECT_EQ(st->Undo->LastSkip, "less than 10% of the disk is free");
  EXPECT_EQ(st->Undo->LastError, "");

  std::vector<config::UndoCopy> full;
  for (int i = 0; i < 32; ++i) full.push_back(Own(fmt::format("2024-03-06-{:06}", i), kNoon));
  SetCopies(full);
  // Half the disk is free again, so only the number of copies can cause this skip.
  sys.Room = Space{1000, 500};
  t = Take(sys, cfg, kNoon);
  EXPECT_EQ(t.Skips, std::vector<std::string>{"QVL already has 32 copies of this disk"});

  // The state can't be written: the new snapshot is deleted again.
  SetCopies({});
  int writes = 0;
  testutil::FakeClock clock(kNoon);
  // Tries each update on a scratch state first to see whether it would record a copy. Those fail
  // as if the disk were full, while the others reach the real state file, so Take can still note
  // its error.
  Override upd(UpdateState, [&](const std::function<qvl::Status(config::State&)>& f) -> qvl::Status {
    config::State s;
    s.Undo = config::UndoState{};
    (void)f(s);
    if (!s.Undo->Copies.empty()) {
      ++writes;
      return Fail("write state.json: disk full");
    }
    return config::UpdateState(f);
  });
  const int before = sys.deletes;
  t = Take(sys, cfg, kNoon);
  ASSERT_TRUE(t.Err);
  EXPECT_EQ(t.Err->Text(), "recording it: write state.json: disk full");
  // Recording is tried five times before Take gives up and deletes the snapshot it made.
  EXPECT_EQ(writes, 5);
  EXPECT_EQ(sys.deletes, before + 1);
  EXPECT_TRUE(sys.Copies.size() == 1u);  // only the first copy remains on the system
}

TEST(Copies, PruneNowPutsBackAndRespectsNewHolds) {
  DataRoot root;
  FakeSys sys;
  auto cfg = Person(root.root.Path());
  // The copies are 48 and 47 hours old by now, so both are past the one-day limit and only a hold
  // can keep one.
  const Time now = kNoon.Add(48h);
  sys.Copies = {{"2024-03-07-100000", "/", "", kNoon}, {"2024-03-07-110000", "/", "", kNoon.Add(1h)}};
  SetCopies({Own("2024-03-07-100000", kNoon), Own("2024-03-07-110000", kNoon.Add(1h))});

  // A failed delete: the copy comes back on record (at the end), nothing journaled.
  sys.FailDelete = true;
  auto p = PruneNow(sys, cfg, now);
  ASSERT_TRUE(p.Err);
  EXPECT_EQ(p.Deleted.size(), 0u);
  EXPECT_EQ(IDs(Copies()).size(), 2u);
  EXPECT_EQ(testutil::ReadText(journalFile()).find("deleted"), std::string::npos);

  // A hold that arrives after PruneNow read the copies keeps that copy.
  sys.FailDelete = false;
  auto alert = alerts::Alert{};
  alert.ID = "20240309-120000-ab12";
  alert.Time = kNoon.Add(90min);
  // The hook runs in the middle of PruneNow, when it asks for the free space, and clears itself so
  // that it fires once. The alert is at 13:30, so the hold goes to the 13:00 copy, the newest one
  // before it.
  sys.OnSpace = [&] {
    HoldCopies(alert, now);
    sys.OnSpace = nullptr;
  };
  p = PruneNow(sys, cfg, now);
  ASSERT_EQ(p.Deleted.size(), 1u);
  EXPECT_EQ(p.Deleted[0].Copy.ID, "2024-03-07-100000");
  EXPECT_EQ(p.Deleted[0].Why, "older than a day");
  auto left = Copies();
  ASSERT_EQ(IDs(left), std::vector<std::string>{"2024-03-07-110000"});
  EXPECT_EQ(left[0].HeldFor, std::vector<std::string>{alert.ID});
  EXPECT_EQ(sys.Copies.size(), 1u);

  // Released, it ages out at the next pass.
  ReleaseFor(alert.ID);
  EXPECT_TRUE(Copies()[0].Held.IsZero());
  EXPECT_EQ(PruneNow(sys, cfg, now).Deleted.size(), 1u);
}

TEST(Copies, VanishedAndTurnOff) {
  DataRoot root;
  FakeSys sys;
  auto cfg = Person(root.root.Path());
  SetCopies({Own("a", kNoon), Own("b", kNoon.Add(1h)), Own("c", kNoon.Add(2h))});
  // The state lists a, b and c, the system only b and c: a is missing, and it was the oldest.
  sys.Copies = {{"b", "/", "", kNoon.Add(1h)}, {"c", "/", "", kNoon.Add(2h)}};
  auto v = Vanished(sys, cfg);
  EXPECT_EQ(IDs(v.Copies), std::vector<std::string>{"a"});
  EXPECT_TRUE(v.Evicted);  // the oldest went: the system made room
  // An eviction is reported to the caller but not kept in the state's Vanished list, unlike the
  // loss of c below.
  EXPECT_TRUE(config::LoadState()->Undo->Vanished.empty());
  sys.Copies = {{"c", "/", "", kNoon.Add(2h)}, {"x", "/", "", kNoon}};
  SetCopies({Own("b", kNoon.Add(1h)), Own("c", kNoon.Add(2h)), Own("d", kNoon.Add(3h))});
  sys.Copies.push_back({"d", "/", "", kNoon.Add(3h)});
  // The system now has x, d and b. Only c is on record and missing; x was never on record, so it
  // plays no part.
  std::erase_if(sys.Copies, [](const Copy& c) { return c.ID == "c"; });
  sys.Copies.push_back({"b", "/", "", kNoon.Add(1h)});
  v = Vanished(sys, cfg);  // the middle one: the backend decides (here: not evicted)
  EXPECT_EQ(IDs(v.Copies), std::vector<std::string>{"c"});
  EXPECT_FALSE(v.Evicted);
  EXPECT_EQ(IDs(config::LoadState()->Undo->Vanished), std::vector<std::string>{"c"});
  // A failed list must not read as if every copy had vanished.
  sys.FailList = true;
  EXPECT_TRUE(Vanished(sys, cfg).Copies.empty());

  sys.FailList = false;
  // Two, because c left the record when it was found missing; b and d remain.
  EXPECT_EQ(Off(sys), std::vector<std::string>{"QVL's 2 copies stay until they age out"});
  sys.Copies = {{"b", "/", "", kNoon.Add(1h)}, {"d", "/", "", kNoon.Add(3h)}};
  // Fails for d alone, so that one TurnOff has both a success and a failure to report.
  struct OneFails : FakeSys {
    qvl::Status Delete(const Copy& c) override {
      if (c.ID == "d") return Fail("tmutil deletelocalsnapshots d: busy");
      return FakeSys::Delete(c);
    }
  } sys2;
  sys2.Copies = sys.Copies;
  auto off = TurnOff(sys2);
  EXPECT_EQ(off.Lines, std::vector<std::string>{"deleted QVL's 1 copy"});
  ASSERT_TRUE(off.Err);
  EXPECT_EQ(off.Err->Text(), "tmutil deletelocalsnapshots d: busy");
  // The copy that couldn't be deleted stays on record, so QVL still knows it as its own.
  EXPECT_EQ(IDs(Copies()), std::vector<std::string>{"d"});
}

TEST(Copies, TurnOffWithoutTheStateLockSaysSoAndDeletesNothing) {
  DataRoot root;
  FakeSys sys;
  sys.Copies = {{"a", "/", "", kNoon}};
  SetCopies({Own("a", kNoon)});
  // Another process holds the state's lock past every wait; time passes as
  // fast as the waits ask.
  const int fd = open((paths::DataDir() + "/.state.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  Time now = kNoon;
  Override clock(qvl::hooks::Now, [&] { return now; });
  // Each sleep moves the fake clock by the time asked for, so the lock's time limit is reached
  // without real waiting.
  Override sleep(qvl::hooks::Sleep, [&](std::chrono::nanoseconds d) { now = now.Add(d); });
  auto off = TurnOff(sys);
  close(fd);
  EXPECT_TRUE(off.Lines.empty()) << JoinStrings(off.Lines, "; ");
  ASSERT_TRUE(off.Err);
  EXPECT_EQ(off.Err->Text(), "QVL's copies weren't deleted: state lock: timed out");
  // The order matters: without the state lock no copy may be deleted, or the record would list
  // copies that are gone.
  EXPECT_EQ(sys.deletes, 0);
  EXPECT_EQ(IDs(Copies()), std::vector<std::string>{"a"});
}

TEST(Copies, TurnOffWithNothing) {
  DataRoot root;
  FakeSys sys;
  EXPECT_EQ(TurnOff(sys).Lines, std::vector<std::string>{"there were none"});
  EXPECT_TRUE(Off(sys).empty());
}

}  // namespace
}  // namespace qvl::undo

// The watcher against a stand-in logger written by each test: a shell script
// that records its arguments, prints the lines of one run and ends or holds.
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/hooks.h"
#include "base/task.h"
#include "base/files.h"
#include "base/testutil.h"
#include "recorder/recorder.h"
#include "base/text.h"
#include "eswatch/casetable_test.h"
#include "eswatch/eswatch.h"
#include "eswatch/internal.h"
#include "paths/paths.h"
#include "platform/platform.h"

namespace qvl::eswatch {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// D1 and D2 serve as decoys in most of these tests. Decoy paths are compared exactly, case
// included, so the capitals matter: the lower-cased form of D1 must not match.
const std::string D1 = "/Users/Alice/Wallets/Seed.txt";
const std::string D2 = "/Users/Alice/Wallets/Keys.json";
const std::string kStore = "/Users/Alice/Library/Keychains/";
constexpr uint32_t kThief = 4242;
// The watcher runs inside the test process, so this is the same PID it takes for its own. Open
// lines carrying it are dropped after parsing, while exec lines are handed on before that check is
// reached.
const uint32_t kSelf = static_cast<uint32_t>(getpid());
// The test clock starts here, and Line stamps its events 1.5 s later by default. A decoy synced at
// T is therefore older than such an event, and the holding back of fresh decoys doesn't apply.
const Time T = Time::Date(2024, 5, 1, 10, 0, 0);

// ---- The stand-in logger ------------------------------------------------------

// Run N of the script prints err<N> to standard error and out<N> to standard
// output, then holds (hold<N>), kills itself (kill<N>) or exits with code<N>.
class FakeLogger {
 public:
  FakeLogger() : guard_(platform::Programs, table(dir_ / "eslogger")) {
    // The script counts its runs in a file and writes the new count before it prints anything, so
    // a handler or a wait already sees the current run. For a hold, exec lets sleep take over the
    // shell's own process: a signal to the logger's PID then ends it and closes the output pipe. A
    // sleep started as a child could keep that pipe open, and the watcher reads until its end.
    testutil::WriteText(dir_ / "eslogger", "#!/bin/sh\nd='" + dir_.Path() + R"('
printf '%s\n' "$@" > "$d/args"
n=$(( $(cat "$d/runs" 2>/dev/null || echo 0) + 1 ))
echo $n > "$d/runs"
[ -f "$d/err$n" ] && cat "$d/err$n" >&2
[ -f "$d/out$n" ] && cat "$d/out$n"
[ -f "$d/hold$n" ] && exec sleep 1000
[ -f "$d/kill$n" ] && kill -KILL $$
exit $(cat "$d/code$n" 2>/dev/null || echo 0)
)");
    // The watcher starts the script as a program of its own, so it needs the execute bit.
    chmod((dir_ / "eslogger").c_str(), 0755);
  }
  // Lines are joined with one newline after each, which is how the watcher's splitter tells them
  // apart. A newline inside a line would make two of it.
  void Out(int run, const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    testutil::WriteText(dir_ / ("out" + std::to_string(run)), text);
  }
  // Written as given, with no newline added, so a test can also leave the last line of standard
  // error unfinished.
  void Err(int run, const std::string& text) { testutil::WriteText(dir_ / ("err" + std::to_string(run)), text); }
  void Code(int run, int code) { testutil::WriteText(dir_ / ("code" + std::to_string(run)), std::to_string(code)); }
  // The script tests for the file's presence, so it may be empty. A hold is looked at before a
  // kill or an exit code and wins over both.
  void Hold(int run) { testutil::WriteText(dir_ / ("hold" + std::to_string(run)), ""); }
  void Kill(int run) { testutil::WriteText(dir_ / ("kill" + std::to_string(run)), ""); }
  int Runs() const { return std::atoi(testutil::ReadText(dir_ / "runs").c_str()); }
  std::string Args() const { return testutil::ReadText(dir_ / "args"); }

 private:
  // Copies the present program table and replaces the logger's entry, so other programs keep the
  // paths they had.
  static std::map<std::string, std::string, std::less<>> table(const std::string& path) {
    auto t = platform::Programs;
    t["/usr/bin/eslogger"] = path;
    return t;
  }
  // Must stay declared before guard_: members are built in this order, and the table given to
  // guard_ already needs the folder's path.
  testutil::TempDir dir_;
  Override<std::map<std::string, std::string, std::less<>>> guard_;
};

// ---- Lines in the logger's format ---------------------------------------------

json P(const std::string& path) { return {{"path", path}}; }

// A process as the logger describes it. The null team must be read as an empty string, and the
// terminal path also becomes the standard input reported for a started program.
json Proc(uint32_t pid, const std::string& image = "/usr/local/bin/thief") {
  return {{"audit_token", {{"pid", pid}, {"euid", 501}}},
          {"ppid", 77},
          {"executable", P(image)},
          {"signing_id", "thief"},
          {"team_id", nullptr},
          {"codesigning_flags", 570425345},
          {"is_platform_binary", false},
          {"start_time", "2024-05-01T09:59:00.25Z"},
          {"tty", P("/dev/ttys003")}};
}

// Builds one complete line. Every kind but exec gets the same event_type, so the kind a test sees
// in its events has to come from the key inside "event". A process passed in replaces the default
// one whole, and pid is then ignored.
std::string Line(const std::string& kind, const json& body, uint32_t pid = kThief,
                 const std::string& time = "2024-05-01T10:00:01.5Z", const json& proc = nullptr) {
  return json{{"schema_version", 1},
              {"time", time},
              {"event_type", kind == "exec" ? 9 : 10},
              {"process", proc.is_null() ? Proc(pid) : proc},
              {"event", {{kind, body}}}}
      .dump();
}

// In fflag, 1 stands for reading and 2 for writing. With both set, as in 3, the event is reported
// as a read.
std::string Open(const std::string& path, int fflag, uint32_t pid = kThief) {
  return Line("open", {{"fflag", fflag}, {"file", P(path)}}, pid);
}

// The search goes on behind the inserted text, so a replacement may contain what it replaces. With
// "/" turned into "\/", the slash found at 0 moves to 1 and the search resumes at 2; resuming at 0
// would never end. The searched text must not be empty.
std::string Replaced(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

// Gives an event as one comparable string, with the operation as its number: 1 read, 2 delete, 3
// link, 4 write. An event without an alias ends in a space, which the expected strings must have
// too.
std::string Show(const Event& e) {
  return fmt::format("{} {} {} {}", static_cast<int>(e.Op), e.Kind, e.Path, e.Alias);
}

// ---- Running the watcher ---------------------------------------------------------

class Clock {
 public:
  Time Get() {
    std::lock_guard g(mu_);
    return t_;
  }
  void Set(Time t) {
    std::lock_guard g(mu_);
    t_ = t;
  }
  void Add(std::chrono::nanoseconds d) {
    std::lock_guard g(mu_);
    t_ = t_.Add(d);
  }

 private:
  // Guards one read or change at a time. No method calls out while it holds the lock, so a handler
  // can move the clock in the middle of a run.
  std::mutex mu_;
  Time t_ = T;
};

// A watcher whose clock and sleep are the test's. Run goes on the test's own
// task; the wait after run `stop_after` closes the watcher. Its handlers
// record what they get, through onEvent and onExec, which a test may replace
// before Run.
class Harness {
 public:
  // The sleep hook takes the place of real waiting: it books the slice under the number of the run
  // before it, moves the clock on by as much, and closes the watcher once enough runs are done.
  explicit Harness(FakeLogger& fake)
      : fake_(fake),
        now_(hooks::Now, [this] { return clock.Get(); }),
        sleep_(hooks::Sleep, [this](std::chrono::nanoseconds d) {
          const int runs = fake_.Runs();
          // The watcher sleeps in slices of 50 ms, so a wait of 3 s arrives here as 60 calls and
          // has to be summed.
          waits[runs] += d;
          clock.Add(d);
          // Close also sends the wake-up, and the watcher looks for that before its next slice.
          // The wait after the last run therefore ends after one slice, and its sum says nothing
          // about the back-off.
          if (runs >= stop_after) w.Close();
        }) {}

  // Runs until the watcher is closed; a stuck run is closed after 20 s and
  // fails the test.
  void Run(int runs) {
    // Set before the watcher starts, since the sleep hook compares against it. A test that closes
    // the watcher from a handler passes a number it never reaches.
    stop_after = runs;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Task watchdog("watchdog", [&](std::stop_token) {
      std::unique_lock l(mu);
      // Waits in real time, not on the test clock. The predicate is checked before waiting too, so
      // a run that ended before the watchdog got here is not missed.
      if (!cv.wait_for(l, 20s, [&] { return done; })) {
        ADD_FAILURE() << "the watcher did not stop";
        w.Close();
      }
    });
    // The logger's output is read and the handlers are called on this thread, so the recording
    // vectors need no lock.
    w.Run();
    {
      // The flag changes under the mutex the watchdog's predicate is checked with; otherwise the
      // notification could fall between its check and its wait.
      std::lock_guard l(mu);
      done = true;
    }
    cv.notify_one();
    // The watchdog uses mu, cv and done by reference, so it must have ended before this function
    // returns.
    watchdog.Join();
  }

  std::vector<std::string> Shown() const {
    std::vector<std::string> out;
    for (const Event& e : events) out.push_back(Show(e));
    return out;
  }

  Clock clock;
  int stop_after = 1;
  std::map<int, std::chrono::nanoseconds> waits;  // run count -> time slept after it
  std::vector<Event> events, stores;
  std::vector<Exec> execs;
  std::vector<std::string> logs;
  // The watcher's handler looks this member up at each call, so a test can assign another function
  // after the watcher has been built.
  std::function<void(Event)> onEvent = [this](Event e) { events.push_back(std::move(e)); };
  std::function<void(Exec)> onExec = [this](Exec e) { execs.push_back(std::move(e)); };
  std::function<void(Time, Time, std::string)> onLost = [](Time, Time, std::string) {};
  // Declared after the vectors and functions its handlers use, because the watcher's constructor
  // already builds a prefilter and may log. Logf formats at once: the arguments refer to values of
  // the caller and are not to be kept.
  Watcher w{{
      .OnEvent = [this](Event e) { onEvent(std::move(e)); },
      .OnExec = [this](Exec e) { onExec(std::move(e)); },
      .OnStoreOpen = [this](Event e) { stores.push_back(std::move(e)); },
      .OnLost = [this](Time from, Time to, std::string why) { onLost(from, to, std::move(why)); },
      .Logf = [this](fmt::string_view f, fmt::format_args a) { logs.push_back(fmt::vformat(f, a)); },
  }};

 private:
  FakeLogger& fake_;
  // The two hooks come last among the members, so they are built after clock, waits and the
  // watcher they use, and destroyed before them.
  Override<std::function<Time()>> now_;
  Override<std::function<void(std::chrono::nanoseconds)>> sleep_;
};

// ---- Tests --------------------------------------------------------------------------

TEST(Watcher, RunsTheLoggerAndHandsOnWhatConcernsTheWatchedFiles) {
  FakeLogger fake;
  const std::string aliasDir = "/Users/Alice/Hidden/";
  std::string badImage = Line("open", {{"fflag", 1}, {"file", P(D1)}}, kThief, "2024-05-01T10:00:01.5Z",
                              Proc(kThief, "/tmp/badXX"));
  // The invalid bytes are put in after the line has been serialized, since dump() throws on a
  // string that isn't valid UTF-8.
  badImage = Replaced(badImage, "badXX", "bad\xff\xfe");
  json huge = json::parse(Open(D1, 1));
  // The padding alone is 5 MiB, above the 4 MiB the watcher accepts for a line. The splitter drops
  // the line whole, so it isn't counted in Lines either, although it names D1.
  huge["pad"] = std::string(5 << 20, 'a');

  // The order of these lines matters. The link has to come before the open through its second
  // name, and the rename of that name before the open that must no longer be reported. Of the 34
  // lines, all but the oversized one reach the line handler.
  fake.Out(1, {
                  Open(D1, 1),
                  Open(D1, 3),  // read and write: a read
                  Open(D1, 2),
                  Open(D1, 0),
                  Replaced(Open(D1, 1), "/", "\\/"),
                  Line("clone", {{"source", P(D1)}, {"target_dir", P("/tmp")}, {"target_name", "c"}}),
                  Line("copyfile", {{"source", P(D2)}, {"target_file", nullptr}}),
                  Line("rename", {{"source", P(D1)}, {"destination_type", 0}, {"destination", {{"existing_file", P("/tmp/x")}}}}),
                  Line("rename", {{"source", P(D2)},
                                  {"destination_type", 1},
                                  {"destination", {{"new_path", {{"dir", P("/tmp/")}, {"filename", "y"}}}}}}),
                  Line("unlink", {{"target", P(D1)}, {"parent_dir", P("/Users/Alice/Wallets")}}),
                  Line("exchangedata", {{"file1", P(D1)}, {"file2", P(D2)}}),
                  Line("exchangedata", {{"file1", P("/tmp/z")}, {"file2", P(D2)}}),
                  Line("link", {{"source", P(D1)}, {"target_dir", P(aliasDir)}, {"target_filename", "l"}}),
                  Open(aliasDir + "l", 1),  // through the second name
                  Line("rename", {{"source", P(aliasDir + "l")},
                                  {"destination", {{"new_path", {{"dir", P("/tmp")}, {"filename", "l2"}}}}}}),
                  Open(aliasDir + "l", 1),  // that name is no longer watched
                  Open(D1, 1, kSelf),       // the service's own doing
                  Open("/tmp/other", 1),
                  Line("open", {{"fflag", 1}, {"file", P("/tmp/other")}}, kThief, "2024-05-01T10:00:01.5Z",
                       Proc(kThief, D1)),  // the decoy named only by another field
                  Line("open", {{"fflag", 1}, {"file", P(ToLower(D1))}}, kThief, "2024-05-01T10:00:01.5Z",
                       Proc(kThief, D1)),  // a name that differs only in case is another file here
                  R"({"event_type":10,"event":{"open":{"fflag":1,"file":{"path":")" + D1 + "\"}}",
                  json{{"note", D1}, {"event", {{"open", 5}}}}.dump(),
                  Line("write", {{"target", P(D1)}}),
                  badImage,
                  huge.dump(),
                  Line("open", {{"fflag", 1}, {"file", P(D2)}}, kThief, "not a time"),
                  // Real stores.
                  Open(kStore + "login.keychain-db", 1),
                  Open(kStore + "login.keychain-db", 2),
                  Open(ToLower(kStore) + "x", 1),
                  Open(kStore + "y", 1, kSelf),
                  Line("clone", {{"source", P(kStore + "z")}}),
                  // Program starts.
                  Line("exec",
                       {{"target", Proc(5555, "/bin/zsh")},
                        {"args", json::array({"zsh", "-c", D1})},
                        {"cwd", P("/Users/Alice")},
                        {"fds", json::array({{{"fd", 0}, {"fdtype", 1}}, {{"fd", 1}, {"fdtype", 1}}})}},
                       kSelf),
                  Line("exec", {{"target", Proc(5556, "/bin/cat")},
                                {"args", json::array({"cat"})},
                                {"fds", json::array({json{{"fd", 0}, {"fdtype", 2}}})}}),
                  R"({"event_type":9,"event":{"exec":null}})",
              });

  Harness h(fake);
  // The two syncs can come in either order: each replaces its own list of needles and leaves the
  // other's as it was.
  h.w.Sync({D1, D2});
  h.w.SyncStores({kStore});
  h.onEvent = [&](Event e) {
    if (e.Op == Op::Link) {
      // For a link, Path is the decoy and Alias the new name. The watcher calls handlers without
      // holding its lock, so AddAlias may be called here, and the name is known before the next
      // line is handled.
      EXPECT_TRUE(h.w.AddAlias(e.Alias, e.Path));  // as the service does
    }
    h.events.push_back(std::move(e));
  };
  h.Run(1);

  // The script prints one argument per line, so this pins the event kinds subscribed to and their
  // order.
  EXPECT_EQ(fake.Args(), "open\nclone\ncopyfile\nrename\nlink\nunlink\nexchangedata\nexec\n");
  // An exchange of two decoys gives one event for each of them, with the other as its alias. An
  // exchange with an ordinary file gives one.
  EXPECT_THAT(h.Shown(), ElementsAreArray({
                             "1 open " + D1 + " ",
                             "1 open " + D1 + " ",
                             "4 open " + D1 + " ",
                             "1 open " + D1 + " ",
                             "1 clone " + D1 + " ",
                             "1 copyfile " + D2 + " ",
                             "2 rename " + D1 + " /tmp/x",
                             "2 rename " + D2 + " /tmp/y",
                             "2 unlink " + D1 + " ",
                             "1 exchangedata " + D1 + " " + D2,
                             "1 exchangedata " + D2 + " " + D1,
                             "1 exchangedata " + D2 + " /tmp/z",
                             "3 link " + D1 + " " + aliasDir + "l",
                             "1 open " + D1 + " " + aliasDir + "l",
                             "1 open " + D1 + " ",  // invalid UTF-8 elsewhere in the line
                             "1 open " + D2 + " ",  // time that doesn't parse
                         }));
  ASSERT_EQ(h.events.size(), 16u);
  // An alias alone doesn't make SecondName true: the renames and exchanges also carry a second
  // path, but there the decoy was reached by its own name.
  for (size_t i = 0; i < h.events.size(); ++i)
    EXPECT_EQ(h.events[i].SecondName, i == 12 || i == 13) << "only the link and the read through it: " << i;
  const Process& p = h.events[0].Proc;
  EXPECT_EQ(p.PID, kThief);
  EXPECT_EQ(p.PPID, 77u);
  EXPECT_EQ(p.UID, 501u);
  EXPECT_EQ(p.Image, "/usr/local/bin/thief");
  EXPECT_FALSE(p.Platform);
  EXPECT_EQ(p.TeamID, "");
  EXPECT_EQ(p.SigningID, "thief");
  EXPECT_EQ(p.CSFlags, 570425345u);
  EXPECT_EQ(p.TTY, "/dev/ttys003");
  EXPECT_EQ(p.Started.RFC3339(), "2024-05-01T09:59:00.25Z");
  // At is the logger's time and Got the watcher's clock, which still stands at T because nothing
  // moved it during the run.
  EXPECT_EQ(h.events[0].At.RFC3339(), "2024-05-01T10:00:01.5Z");
  EXPECT_EQ(h.events[0].Got, T);
  EXPECT_EQ(h.events[14].Proc.Image, "/tmp/bad\uFFFD\uFFFD");
  // When the logger's time can't be parsed, the time of receipt stands in for it, so the event is
  // kept.
  EXPECT_EQ(h.events[15].At, T);

  std::vector<std::string> stores;
  for (const Event& e : h.stores) stores.push_back(Show(e));
  // Store events are handed on for reads, and a clone counts as one. The write, the lower-case
  // path and the read by this process don't appear.
  EXPECT_THAT(stores, ElementsAre("1 open " + kStore + "login.keychain-db ", "1 clone " + kStore + "z "));

  // The first start was made by this process and is still reported. The exec line with a null body
  // has nothing to hand on and gives no third entry.
  ASSERT_EQ(h.execs.size(), 2u);
  EXPECT_EQ(h.execs[0].Proc.PID, 5555u);
  EXPECT_EQ(h.execs[0].Proc.Image, "/bin/zsh");
  EXPECT_THAT(h.execs[0].Args, ElementsAre("zsh", "-c", D1));
  EXPECT_EQ(h.execs[0].Cwd, "/Users/Alice");
  // Descriptor 0 has type 1 here and is given the started program's terminal. The second program
  // has type 2 there, and its standard input stays empty.
  EXPECT_EQ(h.execs[0].Stdin, "/dev/ttys003");
  EXPECT_EQ(h.execs[1].Stdin, "");
  EXPECT_EQ(h.execs[1].Cwd, "");

  EXPECT_EQ(h.w.Lines.load(), 33u);  // every line but the one over 4 MiB
  EXPECT_EQ(h.w.Matched.load(), 16u);
  // Counted before the operation is looked at, so the write to the keychain is in: one read, one
  // write and one clone. The line of this process is dropped before the count.
  EXPECT_EQ(h.w.StoreLines.load(), 3u);
}

// The same table pins the engine's decoy test: both compare decoy paths
// exactly.
TEST(Watcher, ComparesDecoyPathsWithTheirCase) {
  FakeLogger fake;
  std::vector<std::string> lines, want;
  // Every row is sent as an open, but an event is expected for the decoy rows alone, so a missing
  // match fails as well as one too many.
  for (const auto& row : casetable::kCaseTable) {
    lines.push_back(Open(row.path, 1));
    if (row.decoy) want.push_back("1 open " + row.path + " ");
  }
  fake.Out(1, lines);
  Harness h(fake);
  h.w.Sync(casetable::kCaseDecoys);
  h.Run(1);
  EXPECT_THAT(h.Shown(), ElementsAreArray(want));
}

// An event is held back if it is stamped before the file was first watched by at most 5 s and
// received no more than 10 s after that moment. The lines sit on both sides of each limit: 5 s
// against 6 s before, and 1 s against 11 s after.
TEST(Watcher, HoldsBackTheDecoysOwnPlanting) {
  FakeLogger fake;
  const auto at = [](std::chrono::seconds before) { return T.Add(-before).UTC().RFC3339(); };
  const auto read = [](const std::string& path, const std::string& time) {
    return Line("open", {{"fflag", 1}, {"file", P(path)}}, kThief, time);
  };
  fake.Out(1, {
                  read(D1, at(5s)),  // received 1 s after D1 was first watched: held back
                  read(D1, at(6s)),  // handed on; its callback moves the clock to T + 11 s
                  read(D1, at(5s)),  // received 11 s after: handed on
                  read(D2, T.Add(2s).UTC().RFC3339()),  // 1 s before D2 was first watched: held back
              });
  Harness h(fake);
  h.w.Sync({D1});
  // D2 is first watched at T + 3 s, so its line stamped T + 2 s lies 1 s before that. It is
  // received at T + 11 s, 8 s after, and is still held back.
  h.clock.Set(T.Add(3s));
  h.w.Sync({D1, D2});  // D1 keeps its first-watched time
  // Set back once both syncs are done, so that the first line arrives 1 s after D1 was first
  // watched.
  h.clock.Set(T.Add(1s));
  h.onEvent = [&](Event e) {
    // The watcher takes the time of receipt before it handles a line, so this change counts from
    // the next line on.
    h.clock.Set(T.Add(11s));
    h.events.push_back(std::move(e));
  };
  h.Run(1);
  ASSERT_EQ(h.events.size(), 2u);
  EXPECT_EQ(h.events[0].At, T.Add(-6s));
  EXPECT_EQ(h.events[0].Path, D1);
  EXPECT_EQ(h.events[1].At, T.Add(-5s));
}

// The reason is built from the first line of standard error and the exit status, in that order of
// preference. A refusal of disk access comes before both and is the one reason that isn't logged.
TEST(Watcher, SaysWhyTheLoggerStopped) {
  testutil::TempDir root;
  Override rootGuard(paths::Root, [&] { return root.Path(); });
  const struct {
    std::string name;
    std::function<void(FakeLogger&)> setup;
    std::string err;
    bool logged;
  } cases[] = {
      {"refused", [](FakeLogger& f) {
         // The whole text is searched for the refusal, so the blank first line does no harm, and
         // the exit status no longer matters once it is found.
         f.Err(1, "\neslogger: Operation not permitted\n");
         f.Code(1, 1);
       },
       ErrNoDiskAccess.Text(), false},
      {"NOT_PERMITTED", [](FakeLogger& f) { f.Err(1, "ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED"); }, ErrNoDiskAccess.Text(),
       false},
      {"message", [](FakeLogger& f) {
         // The text is trimmed first and its first line again, so "  boom " becomes "boom". The
         // second line is left out of the reason.
         f.Err(1, "  boom \nsecond line\n");
         f.Code(1, 3);
       }, "boom (exit status 3)", true},
      {"message, clean exit", [](FakeLogger& f) { f.Err(1, "just a warning"); }, "just a warning (eslogger exited)",
       true},
      {"exit status", [](FakeLogger& f) { f.Code(1, 2); }, "exit status 2", true},
      {"signal", [](FakeLogger& f) { f.Kill(1); }, "signal: killed", true},
      {"clean exit", [](FakeLogger&) {}, "eslogger exited", true},
  };
  for (const auto& c : cases) {
    // A fresh script folder for each case, so its run count starts at 1 again.
    FakeLogger fake;
    c.setup(fake);
    Harness h(fake);
    h.Run(1);
    const auto st = h.w.Status();
    EXPECT_FALSE(st.Running) << c.name;
    // The error is kept because the watcher is closed in the wait, after the error was stored. Had
    // Close come during the run, Run would have returned without storing it.
    ASSERT_TRUE(st.LastErr) << c.name;
    EXPECT_EQ(st.LastErr->Text(), c.err) << c.name;
    EXPECT_EQ(Is(*st.LastErr, ErrNoDiskAccess), !c.logged) << c.name;
    const std::vector<std::string> logged{"eslogger stopped: " + c.err + "; starting it again in 1s"};
    EXPECT_EQ(h.logs, c.logged ? logged : std::vector<std::string>{}) << c.name;
    EXPECT_EQ(fake.Runs(), 1) << c.name;
  }

  // A logger that isn't there.
  Override programs(platform::Programs, std::map<std::string, std::string, std::less<>>{
                                            {"/usr/bin/eslogger", root / "missing/eslogger"}});
  // A watcher without handlers: it has to test each one before calling it, the log included.
  Watcher w;
  Override sleep(hooks::Sleep, [&](std::chrono::nanoseconds) { w.Close(); });
  w.Run();
  ASSERT_TRUE(w.Status().LastErr);
  // A failed start is an ordinary end of a run: the watcher stores the error and waits to try
  // again. The "start eslogger" prefix is added when the failing step was fork/exec.
  EXPECT_EQ(w.Status().LastErr->Text(),
            "start eslogger: fork/exec " + root / "missing/eslogger" + ": no such file or directory");
}

// The wait doubles while it is below 30 s, so 16 becomes 32 and 32 stays. Run 4 lasts 61 s, more
// than the minute that counts as a good run, and puts the wait back to 1 s.
TEST(Watcher, BacksOffBetweenRestarts) {
  FakeLogger fake;
  for (int run = 1; run <= 11; ++run) fake.Code(run, 1);
  // Run 4 lasts a minute and more: the exec it prints moves the clock.
  fake.Out(4, {Line("exec", {{"target", Proc(5555)}})});
  Harness h(fake);
  h.onExec = [&](Exec) { h.clock.Add(61s); };
  h.Run(10);

  std::vector<std::string> expected;
  for (int s : {1, 2, 4, 1, 2, 4, 8, 16, 32, 32})
    expected.push_back("eslogger stopped: exit status 1; starting it again in " + std::to_string(s) + "s");
  EXPECT_THAT(h.logs, ElementsAreArray(expected));
  // The tenth wait is left out, since the watcher is closed in its first slice and its sum is 50
  // ms, not 32 s.
  for (int run = 1; run <= 9; ++run) {
    const auto wait = std::chrono::duration_cast<std::chrono::seconds>(h.waits[run]).count();
    // The expected number is taken from the log text: the part after the last space, such as
    // "16s", of which stoi reads the digits.
    EXPECT_EQ(wait, std::stoi(expected[run - 1].substr(expected[run - 1].rfind(' ') + 1))) << "after run " << run;
  }
  EXPECT_EQ(fake.Runs(), 10) << "closing during the wait ends it without another run";
}

// A refusal sets the wait to 3 s each time and doesn't double it. When run 4 then fails for
// another reason, it starts from those 3 s, as it was too short to reset the wait; it is also the
// one run that is logged.
TEST(Watcher, RetriesEveryThreeSecondsWithoutDiskAccess) {
  testutil::TempDir root;
  Override rootGuard(paths::Root, [&] { return root.Path(); });
  FakeLogger fake;
  for (int run = 1; run <= 3; ++run) fake.Err(run, "eslogger: Operation not permitted\n");
  fake.Code(4, 1);
  Harness h(fake);
  h.Run(4);
  EXPECT_EQ(h.waits[1], 3s);
  EXPECT_EQ(h.waits[2], 3s);
  EXPECT_EQ(h.waits[3], 3s);
  EXPECT_THAT(h.logs, ElementsAre("eslogger stopped: exit status 1; starting it again in 3s"));
}

// Files count as watched once the logger has been running for longer than kUpAfter; before that,
// and after it has stopped, the count is 0 while the total stays.
TEST(Watcher, CountsWatchedFilesOnceTheLoggerIsUp) {
  FakeLogger fake;
  fake.Out(1, {Line("exec", {{"target", Proc(5555)}})});
  // Without the hold, the script would end right after its line, and the watcher would go on to a
  // restart wait.
  fake.Hold(1);
  Harness h(fake);
  h.w.Sync({D1, D2});
  const auto counts = [&] {
    const WatchCounts c = h.w.Counts();
    return std::pair(c.Watched, c.Total);
  };
  EXPECT_EQ(counts(), std::pair(0, 2));
  // Called from within the read loop, so the logger is still running here. Status and Counts take
  // the watcher's lock, which isn't held during a handler.
  h.onExec = [&](Exec) {
    const auto st = h.w.Status();
    EXPECT_TRUE(st.Running);
    EXPECT_EQ(st.Since, T);
    EXPECT_FALSE(st.LastErr);
    EXPECT_EQ(counts(), std::pair(0, 2));
    // Exactly kUpAfter is not enough, as the comparison is strict; the millisecond added next tips
    // it.
    h.clock.Add(kUpAfter);
    EXPECT_EQ(counts(), std::pair(0, 2));
    h.clock.Add(1ms);
    EXPECT_EQ(counts(), std::pair(2, 2));
    h.w.Close();  // TERM to the holding logger
  };
  // The limit of 99 is never reached. Close in the handler ends the logger, and Run then returns
  // without a wait.
  h.Run(99);
  EXPECT_EQ(fake.Runs(), 1);
  EXPECT_FALSE(h.w.Status().Running);
  EXPECT_EQ(counts(), std::pair(0, 2));

  // Closed is final: Run returns at once.
  h.w.Run();
  EXPECT_EQ(fake.Runs(), 1);
}

// A wait of 1 s would take 20 slices. The nudge in slice 3 ends it before a fourth, the second run
// follows, and the first slice after that closes the watcher: 4 in all.
TEST(Watcher, WakeCutsTheWaitShort) {
  FakeLogger fake;
  auto wake = std::make_shared<Wake>();
  Watcher w({}, wake);
  int slices = 0;
  Override sleep(hooks::Sleep, [&](std::chrono::nanoseconds) {
    if (++slices == 3) wake->Send();  // a nudge from the service
    if (fake.Runs() == 2) w.Close();
  });
  w.Run();
  EXPECT_EQ(fake.Runs(), 2);
  EXPECT_EQ(slices, 3 + 1) << "the first wait ended at the nudge";
}

// Every test program keeps the logger's hint file in a folder of its own.
class LoggerFolder : public ::testing::Environment {
 public:
  void SetUp() override { setenv("QVL_ESLOGGER_DIR", dir_.Path().c_str(), 1); }

 private:
  testutil::TempDir dir_;
};
// Registered while globals are being initialized, so the variable is set before the first test
// runs. GoogleTest takes ownership of the object, so nothing here deletes it.
[[maybe_unused]] const auto* const kLoggerFolder = ::testing::AddGlobalTestEnvironment(new LoggerFolder);

// Which names a watcher still watches, through its prefilter and decoy
// test: one open line for each, read by a fake logger.
std::vector<std::string> Watched(Harness& h, FakeLogger& fake, const std::vector<std::string>& names) {
  std::vector<std::string> lines;
  for (const auto& n : names) lines.push_back(Open(n, 1));
  fake.Out(1, lines);
  // Leaves the watcher closed, so a harness serves for one call of this helper. The second names
  // must have been added before it.
  h.Run(1);
  std::vector<std::string> seen;
  // An event through a second name has the decoy as its Path, so the name that was opened is found
  // in Alias.
  for (const Event& e : h.events) seen.push_back(e.Alias.empty() ? e.Path : e.Alias);
  return seen;
}

// Two limits are at work: each file's share of names, and the total over all files. Each block
// goes past one of them, and age decides which names go.
TEST(Watcher, BoundsSecondNamesDroppingTheOldest) {
  {
    FakeLogger fake;
    Harness h(fake);
    Watcher& w = h.w;
    // Synced before the names are added, because Sync looks each second name up on disk and would
    // drop these, which don't exist.
    w.Sync({D1, D2});
    std::vector<std::string> names;
    // Runs once more than the share allows. At the last name the share is full, so the oldest,
    // /tmp/l0, is dropped before the new one goes in.
    for (size_t i = 0; i <= kMaxAliasesPerFile; ++i) {
      names.push_back("/tmp/l" + std::to_string(i));
      ASSERT_TRUE(w.AddAlias(names.back(), D1));
    }
    EXPECT_TRUE(w.AddAlias("/tmp/other", D2)) << "another file has a share of its own";
    EXPECT_FALSE(w.AddAlias("", D1));
    std::vector<std::string> want(names.begin() + 1, names.end());
    want.push_back("/tmp/other");
    names.push_back("/tmp/other");
    EXPECT_THAT(Watched(h, fake, names), ElementsAreArray(want)) << "the oldest name of D1 went";
  }
  {
    FakeLogger fake;
    Harness h(fake);
    Watcher& w = h.w;
    std::vector<std::string> files, names;
    // One file more than the total has room for when each has its full share. No file goes past
    // its own limit, so what is dropped here is dropped for the total.
    for (size_t f = 0; f <= kMaxAliases / kMaxAliasesPerFile; ++f) files.push_back("/d/f" + std::to_string(f));
    w.Sync(files);
    for (const auto& f : files)
      for (size_t i = 0; i < kMaxAliasesPerFile; ++i) {
        names.push_back(f + "-l" + std::to_string(i));
        ASSERT_TRUE(w.AddAlias(names.back(), f));
      }
    const std::vector<std::string> want(names.end() - kMaxAliases, names.end());
    EXPECT_THAT(Watched(h, fake, names), ElementsAreArray(want)) << "the oldest names of all went";
  }
}

// At Sync, a second name is kept only while it names its decoy file.
TEST(Watcher, SyncDropsSecondNamesThatNoLongerNameTheDecoy) {
  testutil::TempDir dir;
  const std::string decoy = dir / "seed.txt", kept = dir / "kept", gone = dir / "gone", other = dir / "other";
  testutil::WriteText(decoy, "seed");
  ASSERT_EQ(link(decoy.c_str(), kept.c_str()), 0);
  ASSERT_EQ(link(decoy.c_str(), gone.c_str()), 0);
  ASSERT_EQ(link(decoy.c_str(), other.c_str()), 0);
  FakeLogger fake;
  Harness h(fake);
  Watcher& w = h.w;
  w.Sync({decoy});
  for (const auto& n : {kept, gone, other}) ASSERT_TRUE(w.AddAlias(n, decoy));
  ASSERT_EQ(unlink(gone.c_str()), 0);
  // The link has to be removed before the file is written: writing through it would change the
  // decoy itself and leave both names on the same inode.
  ASSERT_EQ(unlink(other.c_str()), 0);
  testutil::WriteText(other, "another file by that name");
  // Compares device and inode of each second name with those of its decoy. "gone" can't be looked
  // up and "other" is now a different file, so both are dropped.
  w.Sync({decoy});
  EXPECT_THAT(Watched(h, fake, {kept, gone, other}), ElementsAre(kept));

  // The logger learns the watched files from its hint file, and the real
  // stores (a folder's prefix ends in "/"; one that is not a path is left
  // out).
  auto hint = ReadFile(platform::WatchHintFile());
  ASSERT_TRUE(hint.has_value());
  // Second names are not written to the hint, so the one that was kept doesn't show up here.
  EXPECT_EQ(platform::ParseWatchHint(*hint), std::vector<std::string>{decoy});
  w.SyncStores({dir / "Chrome/", dir / "wallet.dat", "relative/"});
  hint = ReadFile(platform::WatchHintFile());
  ASSERT_TRUE(hint.has_value());
  // The watcher sorts the decoys and stores together by byte value, which puts "Chrome/" before
  // "seed.txt" and "wallet.dat" last.
  EXPECT_EQ(platform::ParseWatchHint(*hint), (std::vector<std::string>{dir / "Chrome/", decoy, dir / "wallet.dat"}));
  struct stat st{};
  ASSERT_EQ(stat(platform::WatchHintFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A decoy carried away by a rename (its own, or its folder's) is followed to
// its new path: what is done to it there is done to the decoy. Notes the
// logger writes while it runs reach the log and are not taken for why it
// ended.
TEST(Watcher, FollowsAMovedDecoyAndLogsTheLoggersNotes) {
  FakeLogger fake;
  const std::string moved = "/Users/Alice/Moved/wallet.dat";
  // The watcher adds the new path as a second name by itself, without help from the event handler,
  // and does so before it reads the next line. The other file in the same folder stays unwatched.
  fake.Out(1, {Line("rename", {{"source", P(D1)},
                               {"destination_type", 1},
                               {"destination", {{"new_path", {{"dir", P("/Users/Alice/Moved")}, {"filename", "wallet.dat"}}}}}}),
               Open(moved, 1), Open("/Users/Alice/Moved/other", 1)});
  fake.Err(1, "eslogger: note: store /Users/Alice/Library/: more than 2048 folders\n");
  Harness h(fake);
  h.w.Sync({D1, D2});
  h.Run(1);
  EXPECT_THAT(h.Shown(), ElementsAre("2 rename " + D1 + " " + moved, "1 open " + D1 + " " + moved));
  EXPECT_THAT(h.logs, testing::Contains("event logger: store /Users/Alice/Library/: more than 2048 folders"));
  ASSERT_TRUE(h.w.Status().LastErr);
  // The script exits with 0 and its note was kept out of the error text, so no message and no
  // status are left to report.
  EXPECT_EQ(h.w.Status().LastErr->Text(), "eslogger exited");
}

// The logger's word that events were lost becomes one lapse of the flight
// recorder, however many spans it comes in.
TEST(Watcher, LostEventsBecomeALapse) {
  FakeLogger fake;
  const std::string lost1 =
      R"({"events_lost":{"from":"2024-05-01T10:00:00.000000000Z","reason":"the kernel's queue of file events overflowed","to":"2024-05-01T10:00:00.500000000Z"},"time":"2024-05-01T10:00:00.500000000Z"})";
  const std::string lost2 =
      R"({"events_lost":{"from":"2024-05-01T10:00:00.600000000Z","reason":"the kernel's queue of file events overflowed","to":"2024-05-01T10:00:01.000000000Z"},"time":"2024-05-01T10:00:01.000000000Z"})";
  // The last line has the form of a loss report but can't be parsed as one. It must be ignored:
  // neither a second lapse nor an event may come of it.
  fake.Out(1, {lost1, Open(D1, 1), lost2, R"({"events_lost":{"from":"nonsense"}})"});
  recorder::Recorder rec;
  Harness h(fake);
  h.w.Sync({D1});
  h.onLost = [&](Time from, Time to, std::string why) { rec.Lost(from, to, why); };
  h.Run(1);
  EXPECT_EQ(h.events.size(), 1u);
  const auto lapses = rec.Query(recorder::Query{.From = T.Add(-1h), .To = T.Add(1h)}).Lapses;
  // The two spans leave a gap of 0.1 s between them but give the same reason, and the recorder
  // joins them into one lapse from the first start to the last end.
  ASSERT_EQ(lapses.size(), 1u);
  EXPECT_EQ(lapses[0].From, Time::Date(2024, 5, 1, 10, 0, 0));
  EXPECT_EQ(lapses[0].To, Time::Date(2024, 5, 1, 10, 0, 1));
  EXPECT_EQ(lapses[0].Why, "the kernel's queue of file events overflowed");
  EXPECT_THAT(h.logs, testing::Contains(HasSubstr("file events were lost between")));
}

// Renaming, cloning or copying a file onto a decoy replaces its content
// without opening it: a write on the decoy, naming where the content came from.
TEST(Watcher, ReplacingADecoyIsAWriteOnIt) {
  // Takes the place of the watcher's own decoy test, with one decoy and /tmp/l as its second name,
  // so ToEvents can be tried without a watcher or a logger.
  const auto test = [](std::string_view path) -> std::optional<detail::Reached> {
    if (path == D1) return detail::Reached{.file = D1};
    if (path == "/tmp/l") return detail::Reached{.file = D1, .alias = "/tmp/l"};
    return std::nullopt;
  };
  std::vector<std::string> dropped;
  const auto drop = [&](std::string_view name) { dropped.emplace_back(name); };
  const std::string dir = std::string(DirName(D1)), name = std::string(BaseName(D1));
  // One line, the events it must give, and whether they reached the decoy through its second name.
  struct Case {
    std::string line;
    std::vector<std::string> shown;
    bool second;
  };
  const Case cases[] = {
      {Line("rename", {{"source", P("/tmp/new")}, {"destination", {{"existing_file", P(D1)}}}}),
       {"4 rename " + D1 + " /tmp/new"}, false},
      {Line("rename", {{"source", P("/tmp/new")},
                       {"destination", {{"new_path", {{"dir", P(dir + "/")}, {"filename", name}}}}}}),
       {"4 rename " + D1 + " /tmp/new"}, false},
      {Line("clone", {{"source", P("/tmp/new")}, {"target_dir", P(dir)}, {"target_name", name}}),
       {"4 clone " + D1 + " /tmp/new"}, false},
      {Line("copyfile", {{"source", P("/tmp/new")}, {"target_file", P(D1)}}), {"4 copyfile " + D1 + " /tmp/new"},
       false},
      {Line("copyfile", {{"source", P("/tmp/new")}, {"target_file", nullptr}, {"target_dir", P(dir)},
                         {"target_name", name}}),
       {"4 copyfile " + D1 + " /tmp/new"}, false},
      {Line("copyfile", {{"source", P("/tmp/new")}, {"target_file", P("/tmp/l")}}), {"4 copyfile " + D1 + " /tmp/new"},
       true},
      {Line("rename", {{"source", P(D1)}, {"destination", {{"existing_file", P(D1)}}}}),
       {"2 rename " + D1 + " " + D1, "4 rename " + D1 + " " + D1}, false},
      {Line("clone", {{"source", P("/tmp/l")}, {"target_dir", P("/tmp")}, {"target_name", "c"}}),
       {"1 clone " + D1 + " /tmp/l"}, true},
      {Line("rename", {{"source", P("/tmp/new")}, {"destination", {{"existing_file", P("/tmp/elsewhere")}}}}), {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto parsed = detail::ParseLine(c.line);
    ASSERT_TRUE(parsed);
    std::vector<std::string> shown;
    for (const Event& e : detail::ToEvents(*parsed, Now(), test, drop)) {
      shown.push_back(Show(e));
      EXPECT_EQ(e.SecondName, c.second);
    }
    EXPECT_EQ(shown, c.shown);
  }
  // None of the lines above takes a second name away. A copy onto /tmp/l writes into the decoy
  // behind it, and a clone from /tmp/l reads it, so the name stays valid.
  EXPECT_TRUE(dropped.empty());
  // Renaming onto a second name replaces the name, not the decoy.
  auto parsed = detail::ParseLine(Line("rename", {{"source", P("/tmp/new")}, {"destination", {{"existing_file", P("/tmp/l")}}}}));
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(detail::ToEvents(*parsed, Now(), test, drop).empty());
  // The name now belongs to the file that was moved there, so it is handed to the drop function.
  // The decoy's content wasn't touched, and there is no event.
  EXPECT_EQ(dropped, std::vector<std::string>{"/tmp/l"});
}

// Both processes have the same image, so the difference comes from the signing fields alone:
// absent in one, filled in the other.
TEST(Parse, SigningFactsLeftOutAreUnknownNotZero) {
  // The logger leaves out what it couldn't learn in time; zero flags read
  // from that would say "no valid signature" of a file that has one.
  json bare = Proc(kThief, "/usr/bin/python3.11");
  for (const char* k : {"signing_id", "team_id", "codesigning_flags", "is_platform_binary"}) bare.erase(k);
  json platform = Proc(kThief, "/usr/bin/python3.11");
  platform["codesigning_flags"] = 0x4000001;
  platform["is_platform_binary"] = true;
  for (const auto& [proc, known] : {std::pair{bare, false}, std::pair{platform, true}}) {
    auto parsed = detail::ParseLine(Line("open", {{"fflag", 1}, {"file", P("/tmp/x")}}, kThief,
                                         "2024-05-01T10:00:01.5Z", proc));
    ASSERT_TRUE(parsed);
    // SignKnown tells missing facts from real ones. Platform is false in both the missing case and
    // a true "no", so it can't do that alone.
    EXPECT_EQ(parsed->proc.SignKnown, known);
    EXPECT_EQ(parsed->proc.Platform, known);
  }
}

TEST(FullDiskAccess, IsTheLoggersFlagFile) {
  testutil::TempDir dir;
  const char* was = getenv("QVL_ESLOGGER_DIR");
  // Copied into a string because the pointer from getenv may no longer hold after the setenv
  // below.
  const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
  // Restores the variable in a destructor, so it also happens when an ASSERT leaves the test
  // early. Later tests in this program depend on the folder it named before.
  struct Restore {
    const std::optional<std::string>& saved;
    ~Restore() {
      if (saved) setenv("QVL_ESLOGGER_DIR", saved->c_str(), 1);
      else unsetenv("QVL_ESLOGGER_DIR");
    }
  } restore{saved};
  setenv("QVL_ESLOGGER_DIR", dir.Path().c_str(), 1);
  const std::string flag = dir / "full-disk-access";
  EXPECT_EQ(platform::FullDiskAccessFlag(), flag);
  EXPECT_FALSE(HasFullDiskAccess()) << "no flag";
  ASSERT_EQ(mkdir(flag.c_str(), 0700), 0);
  // The check wants a regular file, so the mere existence of something by that name isn't enough.
  EXPECT_FALSE(HasFullDiskAccess()) << "a folder is no grant";
  rmdir(flag.c_str());
  testutil::WriteText(dir / "elsewhere", "");
  // The link points to a regular file, so a check that followed links would accept it. lstat looks
  // at the link itself.
  ASSERT_EQ(symlink((dir / "elsewhere").c_str(), flag.c_str()), 0);
  EXPECT_FALSE(HasFullDiskAccess()) << "a link is no grant";
  unlink(flag.c_str());
  // The file is empty: its presence is what counts, and its content is never read.
  testutil::WriteText(flag, "");
  EXPECT_TRUE(HasFullDiskAccess());
}

}  // namespace
}  // namespace qvl::eswatch

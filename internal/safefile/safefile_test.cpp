/*
 * Drives the bounded looks through real files, jammed pools and stubbed reads, and checks both
 * what the caller gets and what happens to the look it left behind. Tests block looks on a shared
 * gate, watch the process-wide count of looks under way, then open the gate and wait for that
 * count to reach zero. Since pool, log and hooks belong to the process, a test has to drain its
 * looks before it ends. Looks hold gates and counters through shared pointers wherever they may
 * outlast the scope that started them.
 */
#include "safefile/safefile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/hooks.h"
#include "base/testutil.h"
#include "base/text.h"
#include "platform/platform.h"

namespace qvl::safefile {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The digest of zero bytes and, below it, of the three bytes "abc"; fixed values keep the
// expectation independent of the code under test.
const std::string kEmptySum = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kAbcSum = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Holds looks until opened; shared with the looks so it outlives the test.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // The predicate is checked before sleeping, so a look that arrives after Open goes straight
  // through and no wake-up can be missed.
  void Wait() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return open; });
  }
  // Opening is final, as nothing sets `open` back to false. A test that needs a second jam has to
  // put a new Gate in `gate_`.
  void Open() {
    std::lock_guard g(mu);
    open = true;
    cv.notify_all();
  }
};

// What the look log received.
struct Sink {
  // Looks log from their own threads while the test reads, so both sides take this lock.
  std::mutex mu;
  std::vector<std::string> lines;
  // Returns a copy made under the lock, so the caller can compare it while looks go on logging.
  std::vector<std::string> Lines() {
    std::lock_guard g(mu);
    return lines;
  }
};

// Polls about every millisecond and gives up only after a check has failed past the deadline.
// `done` runs at least once, so a condition that already holds succeeds even with a zero limit.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds most = 5s) {
  const auto end = Clock::now() + most;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A look gives its place back as its last step, after logging a panic and destroying its
// procedure. Once this answers true, the log lines are complete and the captures are gone.
bool Idle() {
  return WaitUntil([] { return Underway() == 0; });
}

class SafeFile : public ::testing::Test {
 protected:
  // The pool count is shared by the whole process, so a look left by an earlier test would shift
  // every exact count below.
  void SetUp() override { ASSERT_EQ(Underway(), 0); }
  void TearDown() override {
    // The order matters: looks waiting at the gate can't end until it opens, and the log stays set
    // until they have ended so that their last lines still reach the sink.
    gate_->Open();
    EXPECT_TRUE(Idle()) << Underway() << " looks still under way";
    SetLog(nullptr);
  }

  std::shared_ptr<Sink> Log() {
    auto sink = std::make_shared<Sink>();
    // The closure shares ownership of the sink, because a look may log after the test's own
    // pointer is gone. The text is formatted here since format arguments only refer to values that
    // live as long as the call.
    SetLog([sink](fmt::string_view format, fmt::format_args args) {
      std::lock_guard g(sink->mu);
      sink->lines.push_back(fmt::vformat(format, args));
    });
    return sink;
  }

  // Fills the pool with looks that wait for the gate.
  void Jam() {
    // A place is counted before Go returns, so the exact count holds at once, even for looks whose
    // thread hasn't reached the gate yet.
    for (int i = 0; i < kMaxLooks; ++i) ASSERT_TRUE(Go([gate = gate_] { gate->Wait(); }));
    ASSERT_EQ(Underway(), kMaxLooks);
  }

  std::string NewFile(const std::string& name, const std::string& text) {
    const std::string p = dir_ / name;
    testutil::WriteText(p, text);
    return p;
  }

  // A read hook that waits for the gate before every read.
  std::function<ssize_t(int, std::span<char>)> Silent() {
    // Copies the pointer to the gate current at this call; replacing `gate_` later doesn't
    // redirect a hook that already exists.
    return [gate = gate_](int fd, std::span<char> buf) {
      gate->Wait();
      return RealRead(fd, buf);
    };
  }

  // Each waiting look holds its own reference, so a test may replace this pointer once the old
  // looks have ended.
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  testutil::TempDir dir_;
};

TEST_F(SafeFile, FullPoolRefusesAtOnceAndLogsOnceAMinute) {
  // The time of the last logged refusal outlives the test. Moving the clock one more day per run
  // keeps a repeated run in the same process clear of the previous run's quiet minute.
  static int runs = 0;
  Time now = RealNow().Add(std::chrono::hours(24) * ++runs);
  Override clock(hooks::Now, [&] { return now; });
  auto log = Log();
  Jam();

  std::atomic<bool> ran{false};
  const auto start = Clock::now();
  // Capturing `ran` by reference is fine here only because a refused procedure never runs.
  EXPECT_FALSE(Go([&] { ran = true; }));
  EXPECT_EQ(BoundedWhy(5s, [] { return 1; }), (Looked<int>{0, std::string(kBusy)}));
  EXPECT_EQ(Bounded(5s, [] { return 1; }), std::nullopt);
  EXPECT_EQ(Fingerprint(NewFile("f", "abc"), 5s, 10), (Looked<std::string>{"", std::string(kBusy)}));
  EXPECT_EQ(Signature(dir_ / "f", 5s),
            (provenance::Result{.Error = "not checked: QVL had too many other files to look at just then",
                                .Unknown = true,
                                .Unchecked = "busy"}));
  // The bounded calls above allow 5 s each, so waiting out even one limit would break this bound:
  // a refusal must not wait.
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(Underway(), kMaxLooks);

  const std::string taken =
      "QVL's file looks are all taken (32 under way, some stuck: a file that never answers): new ones are refused "
      "until they end";
  // Five refusals at the same clock value give one line: the first records the time, the others
  // find 0 seconds elapsed, less than 60.
  EXPECT_EQ(log->Lines(), std::vector<std::string>{taken});
  // 59 seconds after the logged refusal is still inside the quiet minute; one more second makes
  // 60, which is no longer less than 60, and the second line appears.
  now = now.Add(59s);
  EXPECT_FALSE(Go([] {}));
  EXPECT_EQ(log->Lines().size(), 1u);
  now = now.Add(1s);
  EXPECT_FALSE(Go([] {}));
  EXPECT_EQ(log->Lines(), (std::vector<std::string>{taken, taken}));

  gate_->Open();
  ASSERT_TRUE(Idle());
  // Still false after the pool has drained: a refused procedure is dropped, not queued for a free
  // place.
  EXPECT_FALSE(ran);
  EXPECT_EQ(Bounded(5s, [] { return 1; }), 1);
}

TEST_F(SafeFile, LateValuesAndPanicsNeverReachTheCaller) {
  auto log = Log();
  EXPECT_EQ(BoundedWhy(5s, [] { return std::string("x"); }), (Looked<std::string>{"x", ""}));

  // A value after the time limit: the caller has its answer and the look
  // keeps its place until it ends.
  auto sent = std::make_shared<std::atomic<bool>>(false);
  auto start = Clock::now();
  // The captures are by value because the look goes on after BoundedWhy has returned.
  EXPECT_EQ(BoundedWhy(20ms, [gate = gate_, sent] {
              gate->Wait();
              *sent = true;
              return 7;
            }),
            (Looked<int>{0, std::string(kSlow)}));
  EXPECT_GE(Clock::now() - start, 20ms);
  EXPECT_EQ(Underway(), 1);
  gate_->Open();
  ASSERT_TRUE(Idle());
  EXPECT_TRUE(*sent);

  // A panic is logged and the caller waits out its limit.
  start = Clock::now();
  // The exception skips both the storing of the value and the notification, so nothing wakes the
  // caller before its time limit and the reason is the slow one.
  EXPECT_EQ(BoundedWhy(30ms, []() -> int { throw std::runtime_error("boom"); }),
            (Looked<int>{0, std::string(kSlow)}));
  EXPECT_GE(Clock::now() - start, 30ms);
  // An int isn't a std::exception, so this takes the catch-all branch and gives the "unknown
  // exception" text.
  EXPECT_TRUE(Go([] { throw 42; }));
  ASSERT_TRUE(Idle());
  EXPECT_EQ(log->Lines(), (std::vector<std::string>{"PANIC in a file look: boom",
                                                     "PANIC in a file look: unknown exception"}));

  // With no log, panics are silent; a log that throws loses the line only.
  SetLog(nullptr);
  EXPECT_TRUE(Go([] { throw std::runtime_error("unheard"); }));
  ASSERT_TRUE(Idle());
  // The log is called from inside runLook's handlers; were its exception not swallowed, the pool
  // place would not be given back and Idle would fail.
  SetLog([](fmt::string_view, fmt::format_args) { throw std::runtime_error("log down"); });
  EXPECT_TRUE(Go([] { throw std::runtime_error("lost"); }));
  ASSERT_TRUE(Idle());
  EXPECT_EQ(log->Lines().size(), 2u);
}

TEST_F(SafeFile, FingerprintOfRealFiles) {
  const std::string abc = NewFile("abc", "abc"), empty = NewFile("empty", "");
  const std::string fifo = dir_ / "fifo", huge = dir_ / "huge", sparse = dir_ / "sparse";
  // No writer ever opens this pipe, so an ordinary blocking open for reading would hang on it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Both files are extended without writing data: 1 TiB, refused by its size alone, and 3 MiB,
  // which fills the 64 KiB read buffer many times over.
  for (auto [path, size] : {std::pair{huge, int64_t{1} << 40}, std::pair{sparse, int64_t{3} << 20}}) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
  }
  std::filesystem::create_symlink(abc, dir_ / "to-abc");
  std::filesystem::create_symlink("/dev/zero", dir_ / "to-zero");
  std::filesystem::create_symlink(fifo, dir_ / "to-fifo");
  std::filesystem::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  // A separate program computes the expected digest; its output starts with the 64 hexadecimal
  // digits, before the file name.
  auto peer = RealRun({.argv = {"/usr/bin/sha256sum", sparse}});
  ASSERT_TRUE(peer && peer->Success());
  const std::string sparseSum = peer->out.substr(0, 64);

  struct Case {
    std::string path;
    int64_t largest;
    std::string sum, why;
  };
  // The first two cases show that the limit is inclusive: 3 bytes pass a limit of 3 and fail a
  // limit of 2. Linux reports /proc/self/status as a regular file, so its refusal can't rest on
  // the file type alone.
  const std::vector<Case> cases = {
      {abc, 3, kAbcSum, ""},
      {abc, 2, "", std::string(kTooBig)},
      {empty, 0, kEmptySum, ""},
      {dir_ / "to-abc", kFingerprintMax, kAbcSum, ""},
      {sparse, kFingerprintMax, sparseSum, ""},
      {huge, kFingerprintMax, "", std::string(kTooBig)},
      {dir_.Path(), kFingerprintMax, "", std::string(kNotPlain)},
      {fifo, kFingerprintMax, "", std::string(kNotPlain)},
      {dir_ / "to-fifo", kFingerprintMax, "", std::string(kNotPlain)},
      {"/dev/zero", kFingerprintMax, "", std::string(kNotPlain)},
      {dir_ / "to-zero", kFingerprintMax, "", std::string(kNotPlain)},
      {"/proc/self/mem", kFingerprintMax, "", std::string(kNotPlain)},
      {"/proc/self/status", kFingerprintMax, "", std::string(kNotPlain)},
      {dir_ / "dangling", kFingerprintMax, "", std::string(kCantOpen)},
      {dir_ / "missing", kFingerprintMax, "", std::string(kCantOpen)},
  };
  const auto start = Clock::now();
  for (const Case& c : cases)
    EXPECT_EQ(Fingerprint(c.path, 5s, c.largest), (Looked<std::string>{c.sum, c.why})) << c.path << " " << c.largest;
  // Nothing waited for a writer or read a huge file.
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST_F(SafeFile, FingerprintOfAFileThatGrowsWhileRead) {
  const std::string path = NewFile("growing", "0123456789");
  // The hook runs after the size check, which saw 10 bytes and let the file pass. It appends 4,
  // then the read asks for at most 10 + 1 = 11 bytes and gets them all; 11 is over the limit of
  // 10, so the file is too big.
  Override grow(ReadHook, [path](int fd, std::span<char> buf) {
    std::ofstream(path, std::ios::app) << "more";
    return RealRead(fd, buf);
  });
  EXPECT_EQ(Fingerprint(path, 5s, 10), (Looked<std::string>{"", std::string(kTooBig)}));
}

TEST_F(SafeFile, SlowFileIsLeftAtItsNextAnswer) {
  const std::string path = NewFile("slow", std::string(10000, 'x'));
  auto reads = std::make_shared<std::atomic<int>>(0);
  {
    // A share that answers one byte every 10 ms: 100 s for the whole file.
    Override slow(ReadHook, [reads](int fd, std::span<char> buf) {
      ++*reads;
      std::this_thread::sleep_for(10ms);
      // One byte is always available in the buffer, since the fingerprint reads only while at
      // least one byte is still wanted.
      return RealRead(fd, buf.first(1));
    });
    EXPECT_EQ(Fingerprint(path, 50ms, kFingerprintMax), (Looked<std::string>{"", std::string(kSlow)}));
  }
  // The look took its own copy of the hook, so it stays slow after the override ends; only the
  // stop request can finish it within this second.
  ASSERT_TRUE(WaitUntil([] { return Underway() == 0; }, 1s));
  // About 5 reads fit into 50 ms. The bound leaves room for a busy machine yet is far below the
  // 10000 reads of the whole file.
  EXPECT_LT(reads->load(), 50);
  EXPECT_EQ(Fingerprint(path, 5s, kFingerprintMax).why, "");
}

TEST_F(SafeFile, StopEndsTheLooksThatListenAndKeepsTheStuckOnes) {
  const std::string path = NewFile("slow", std::string(10000, 'x'));
  // A stuck look, blind to stops like a read of a pipe that never answers.
  ASSERT_TRUE(Go([gate = gate_] { gate->Wait(); }));
  // A fingerprint of a share answering a byte every 10 ms, whose caller would
  // wait 100 s: the stop ends it at the file's next answer.
  Looked<std::string> slow;
  std::thread caller;
  {
    Override trickle(ReadHook, [](int fd, std::span<char> buf) {
      std::this_thread::sleep_for(10ms);
      return RealRead(fd, buf.first(1));
    });
    caller = std::thread([&] { slow = Fingerprint(path, 100s, kFingerprintMax); });
    // Fingerprint copies the hook before its look is admitted, so a count of 2 proves the slow
    // reader is in place and the override may end.
    ASSERT_TRUE(WaitUntil([] { return Underway() == 2; }));
  }
  // The stuck look keeps Stop waiting its whole budget.
  EXPECT_EQ(Stop(1s), 1u);
  // The caller's thread writes `slow`, so it must be joined before the result is read.
  caller.join();
  // The caller's 100 s never ran out: the look itself saw the stop and answered with this reason
  // as its value, which Fingerprint passes on.
  EXPECT_EQ(slow, (Looked<std::string>{"", std::string(kSlow)}));
  EXPECT_EQ(Underway(), 1);

  gate_->Open();
  ASSERT_TRUE(Idle());
  EXPECT_EQ(Stop(5s), 0u);
  EXPECT_EQ(Fingerprint(path, 5s, kFingerprintMax).value.size(), 64u);  // looks run again after a stop
}

// How many callers of a crowd got a sum, "slow" and "busy".
struct Tally {
  int sums = 0, slow = 0, busy = 0;
};

TEST_F(SafeFile, CrowdOfCallersWaitingForASilentFile) {
  const std::string path = NewFile("abc", "abc");
  // 32 places and 40 callers, so exactly 8 have to be refused as long as no place comes free.
  constexpr int kCallers = kMaxLooks + 8;
  // More callers than places, all looking at a file that doesn't answer
  // until the gate opens.
  auto crowd = [&](std::chrono::nanoseconds limit, bool openWhenFull) {
    Override silent(ReadHook, Silent());
    std::mutex mu;
    Tally t;
    std::atomic<int> done{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i)
      callers.emplace_back([&] {
        auto [sum, why] = Fingerprint(path, limit, kFingerprintMax);
        std::lock_guard g(mu);
        if (sum == kAbcSum) ++t.sums;
        if (why == kSlow) ++t.slow;
        if (why == kBusy) ++t.busy;
        ++done;
      });
    if (openWhenFull) {
      // The gate opens only once 32 looks are in and the 8 refused callers have returned. Opened
      // earlier, a place could come free for a late caller and lower the busy count.
      EXPECT_TRUE(WaitUntil([&] { return Underway() == kMaxLooks && done == kCallers - kMaxLooks; }));
      gate_->Open();
    }
    // The threads write to `t`, `mu` and `done` on this stack frame, so all must be joined before
    // it returns.
    for (auto& c : callers) c.join();
    return t;
  };

  // The callers give up; the stuck looks keep their places and new looks are
  // refused at once, until the file answers. The limit leaves every admitted
  // look time to start reading even on a crowded machine: a look whose caller
  // gave up before it began gives its place back, which is right but would
  // blur the count.
  Tally t = crowd(1s, false);
  EXPECT_EQ(t.slow, kMaxLooks);
  EXPECT_EQ(t.busy, kCallers - kMaxLooks);
  EXPECT_EQ(Underway(), kMaxLooks);
  const auto start = Clock::now();
  EXPECT_EQ(Fingerprint(path, 5s, kFingerprintMax).why, kBusy);
  EXPECT_LT(Clock::now() - start, 1s);
  gate_->Open();
  ASSERT_TRUE(Idle());
  EXPECT_EQ(Fingerprint(path, 5s, kFingerprintMax).value, kAbcSum);

  // The callers wait long enough: every admitted one gets the sum.
  gate_ = std::make_shared<Gate>();
  t = crowd(10s, true);
  EXPECT_EQ(t.sums, kMaxLooks);
  EXPECT_EQ(t.busy, kCallers - kMaxLooks);
}

class Signatures : public SafeFile {
 protected:
  void SetUp() override {
    SafeFile::SetUp();
    provenance::forgetCache();
    saved_ = platform::Programs;
    platform::Programs[std::string(provenance::kCodesign)] = QVL_CODESIGN_TOOL;
    setenv("QVL_CODESIGN_REGISTRY", (dir_ / "registry").c_str(), 1);
    unsetenv("QVL_CODESIGN_SYSROOT");
  }
  void TearDown() override {
    // The base class opens the gate and waits for the looks first, so no check is still running
    // when the program table and the environment are put back.
    SafeFile::TearDown();
    platform::Programs = saved_;
    unsetenv("QVL_CODESIGN_REGISTRY");
    provenance::forgetCache();
  }

  // Returns void because gtest's ASSERT macros need it; a failure here leaves only this helper,
  // and the test goes on.
  static void Codesign(std::vector<std::string> args) {
    args.insert(args.begin(), QVL_CODESIGN_TOOL);
    auto out = RealRun({.argv = args});
    ASSERT_TRUE(out && out->Success()) << (out ? out->err : out.error().Text());
  }

  std::map<std::string, std::string, std::less<>> saved_;
};

TEST_F(Signatures, VerdictsComeThroughUnchanged) {
  // The literals are split after \x7f because E is a hexadecimal digit and would otherwise be read
  // as part of the escape.
  const std::string dev = NewFile("dev", "\x7f" "ELF dev"), adhoc = NewFile("adhoc", "\x7f" "ELF adhoc"),
                    none = NewFile("none", "\x7f" "ELF none"), bundle = dir_ / "Tool.app";
  testutil::WriteText(bundle + "/Contents/MacOS/Tool", "\x7f" "ELF tool");
  Codesign({"--sign", "Developer ID Application: Jane Roe (ABCDE12345)", "-i", "com.example.dev", dev});
  Codesign({"--sign", "-", adhoc});
  Codesign({"--sign", "-", bundle});
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir_ / "to-zero");

  std::atomic<int> runs{0};
  Override counting(hooks::Run, [&](const Command& c) {
    ++runs;
    return RealRun(c);
  });
  // Not checked, and said so the way the trust and verdict rules understand:
  // unknown, for a reason that is the file's and not the system's limits.
  const provenance::Result notPlain{
      .Error = "not checked: not a plain file", .Unknown = true, .Unchecked = "unsupported"};
  for (const std::string& p : {fifo, std::string("/dev/null"), std::string("/dev/zero"), dir_ / "to-zero",
                               std::string("/proc/self/mem")}) {
    const provenance::Result got = Signature(p, 5s);
    EXPECT_EQ(got, notPlain) << p;
    EXPECT_FALSE(got.NotItsDoing()) << p;
  }
  // The file kind is judged before any command is run; the link is covered too, because its path
  // is resolved to /dev/zero first.
  EXPECT_EQ(runs, 0);

  // The missing path can't be resolved, so it is passed on to the check, whose own verdict must
  // come back.
  for (const std::string& p : {dev, adhoc, none, bundle, dir_ / "gone"}) {
    const provenance::Result got = Signature(p, 10s);
    // Clears the cache so that the direct check below works out its verdict afresh instead of
    // reusing the one just obtained.
    provenance::forgetCache();
    EXPECT_EQ(got, provenance::Verify(p)) << p;
  }
  EXPECT_TRUE(Signature(dev, 10s).Valid);
  EXPECT_EQ(Signature(adhoc, 10s).Error, provenance::kAdhoc);
  ASSERT_TRUE(Idle());  // before the counting hook goes
}

TEST_F(Signatures, SlowCheckGivesAnUnknownVerdict) {
  const std::string path = NewFile("slow", "\x7f" "ELF slow");
  {
    Override stuck(hooks::Run, [gate = gate_](const Command& c) {
      gate->Wait();
      return RealRun(c);
    });
    const auto start = Clock::now();
    const provenance::Result r = Signature(path, 30ms);
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_EQ(r, (provenance::Result{
                     .Error = "not checked: checking it took too long", .Unknown = true, .Unchecked = "slow"}));
    EXPECT_EQ(r.String(), "no valid signature: not checked: checking it took too long");
    // The opposite of the pipes and devices above: here the time limit stopped the check, not the
    // kind of file.
    EXPECT_TRUE(r.NotItsDoing());
    gate_->Open();
    ASSERT_TRUE(Idle());  // before the hook goes
  }
  // A later check gets the file's own verdict.
  EXPECT_EQ(Signature(path, 10s), provenance::Result{});
}

TEST(Words, ReasonCodesStampsAndOtherPlatformPaths) {
  // Codes match the exact reason text. Signature's reworded "checking it took too long" has none,
  // which is why it derives the code from the original reason.
  for (auto [why, code] : std::vector<std::pair<std::string, std::string>>{
           {std::string(kBusy), "busy"},
           {std::string(kSlow), "slow"},
           {"checking it took too long", ""},
           {std::string(kNotPlain), ""},
           {"", ""}})
    EXPECT_EQ(Unchecked(why), code) << why;

  EXPECT_EQ((Stamp{"", 1, 2, 3}).Ident(), "");
  EXPECT_EQ((Stamp{"", 1, 2, 3}).Key(), "");
  EXPECT_EQ((Stamp{"7:9", 10, -2, 3}).Ident(), "7:9|10|-2|3");
  EXPECT_EQ((Stamp{"7:9", 10, -2, 3}).Key(), "7:9|10|-2|3");
  EXPECT_EQ((Stamp{"7:9", 10, -2, 0}).Ident(), "7:9|10|-2|0");
  // Without a USN there is no key, although the identity itself is still given.
  EXPECT_EQ((Stamp{"7:9", 10, -2, 0}).Key(), "");
  const Facts f{.ID = "a", .Size = 1, .Changed = 2, .USN = 3, .Bait = "b", .Skip = "s"};
  EXPECT_EQ(f.Stamp().Ident(), "a|1|2|3");

  // The file exists and hashing is allowed, yet nothing is examined: both arguments are ignored
  // and only Skip is filled.
  const Facts looked = Look("/bin/sh", {.MaxHash = 1 << 20, .NoSignature = true});
  EXPECT_EQ(looked.Skip, kCantOpen);
  EXPECT_EQ(looked.Stamp().Ident(), "");
  EXPECT_FALSE(looked.Signature.has_value());
  EXPECT_EQ(looked.SHA256, "");

  const std::string remote = "on another computer (or not a plain file): QVL didn't look at it";
  const std::string local = "not on a drive letter, so QVL didn't look at it";
  for (auto [path, isRemote] : std::vector<std::pair<std::string, bool>>{
           {R"(\\?\UNC\server\share\x.exe)", true},
           {R"(\Device\Mup\server\share)", true},
           {R"(\??\unc\server\share)", true},
           {R"(\\server\share\x.exe)", true},
           {R"(\\?\C:\x.exe)", false},
           {R"(\\.\PhysicalDrive0)", false},
           {R"(\??\C:\x.exe)", false},
           {R"(\Device\HarddiskVolume2\x.exe)", false},
           {R"(C:\x.exe)", false},
           {"/usr/bin/x", false},
           {"", false}}) {
    EXPECT_EQ(Remote(path), isRemote) << path;
    EXPECT_EQ(NotLocalWord(path), isRemote ? remote : local) << path;
  }
}

}  // namespace
}  // namespace qvl::safefile

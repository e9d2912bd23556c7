// The after-alert look: a real program file's hash and origin, a look that
// hangs, the merge of what was found, and a look that throws.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include "base/hooks.h"
#include "base/testutil.h"
#include "engine/engine.h"
#include "engine/fakeops_test.h"
#include "engine/internal.h"
#include "engine/peer_test.h"

namespace qvl::engine {
namespace {

using namespace std::chrono_literals;
using testing::FakeOps;

// Members are built in this order and destroyed in reverse, so the fake Ops that the engine refers
// to outlives the engine.
struct Look : ::testing::Test {
  FakeOps ops;
  Engine e{ops, 777};
  EngineTestPeer peer{e};

  void SetUp() override {
    config::State st;
    st.Baits["passwords"] = bait("passwords", "Passwords", "ok", {{"/Users/ann/Documents/Passwords.txt", true}});
    // Configure gives the engine its classifier, without which afterAlert returns false at once.
    // The one decoy makes baitIDs ask Ops.FileID about its path, and the hanging and throwing
    // tests below rely on that call.
    e.Configure(config::Config{}, st);
  }
  std::shared_ptr<alerts::Alert> alert(std::string image) {
    auto a = std::make_shared<alerts::Alert>();
    a->ID = "20260301-120000-abcd";
    a->Process = alerts::Process{.PID = 100, .Image = std::move(image)};
    return a;
  }
  // The whole line has to match, not just a part of it.
  bool logged(std::string_view line) { return std::ranges::find(ops.logs, line) != ops.logs.end(); }
};

std::string Shell(const std::vector<std::string>& argv) {
  auto out = qvl::Run({.argv = argv});
  EXPECT_TRUE(out && out->Success()) << (out ? out->err : out.error().Text());
  return out ? out->out : "";
}

TEST_F(Look, RealProgramFileGetsItsHashAndOrigin) {
  testutil::TempDir dir;
  const std::string prog = dir / "prog";
  std::filesystem::copy_file("/bin/true", prog);
  // The attribute's third field is the name expected below as the origin's Via. A file system
  // without user attributes skips the test.
  auto set = qvl::Run({.argv = {"/usr/bin/setfattr", "-n", "user.com.apple.quarantine", "-v", "0081;00000000;Chrome;", prog}});
  if (!set || !set->Success()) GTEST_SKIP() << "no user attributes on " << dir.Path();

  auto a = alert(prog);
  ASSERT_TRUE(peer->afterAlert(a, false, {}));
  // sha256sum prints the 64 hex digits first and the file name after them.
  const std::string sum = Shell({"/usr/bin/sha256sum", prog}).substr(0, 64);
  EXPECT_EQ(a->Process->SHA256, sum);
  ASSERT_TRUE(a->Process->Origin);
  EXPECT_EQ(a->Process->Origin->Via, "Chrome");
  EXPECT_EQ(a->Process->Origin->File, prog);

  // Nothing to learn about a program that is gone: the alert is left alone.
  auto gone = alert(dir / "gone");
  // No hash, origin, parent or signature is found, so the result is empty and afterAlert returns
  // before the merge.
  EXPECT_FALSE(peer->afterAlert(gone, true, {}));
  EXPECT_EQ(gone->Process->SHA256, "");
}

TEST_F(Look, ALookThatHangsIsLeftOut) {
  // afterAlert waits detailsWait plus one second, so it gives up here after about 1.05 s.
  peer->detailsWait = 50ms;
  peer->stepWait = 20ms;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // This blocks baitIDs, which look calls before its first bounded step, so only the wait on the
  // slot can end afterAlert.
  ops.fileID = [&](const std::string&) -> std::optional<std::string> {
    std::unique_lock g(mu);
    cv.wait(g, [&] { return release; });
    return std::nullopt;
  };
  auto a = alert("/Users/ann/Downloads/stealer");
  EXPECT_FALSE(peer->afterAlert(a, true, {}));
  EXPECT_TRUE(logged("alert 20260301-120000-abcd: looking at what it ran and loaded took too long; left out"));
  {
    std::lock_guard g(mu);
    release = true;
  }
  cv.notify_all();
  // The look has to end before mu, cv and release go out of scope, and before the check that its
  // late result left the alert unchanged.
  EXPECT_EQ(peer->peeks.Stop(10s), 0u);
  EXPECT_EQ(a->Process->SHA256, "") << "a late answer is dropped";
}

// A file step left running by a look that gave up may still be in Ops as
// the engine ends: the end waits for it, and from then on the step reaches
// Ops no more (its decoy look-up finds nothing), so Ops may go once the
// engine is gone.
TEST(LookEnd, AStepLeftRunningEndsBeforeTheEngineAndReachesNoOpsAfter) {
  FakeOps ops;
  auto e = std::make_unique<Engine>(ops, 777);
  e->Configure(config::Config{}, config::State{});
  EngineTestPeer peer{*e};
  peer->detailsWait = 50ms;
  peer->stepWait = 20ms;
  // A share of its own lets the test ask whether Ops can still be reached while the engine is
  // being destroyed.
  const std::shared_ptr<detail::OpsReach> reach = peer->reach;
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::atomic<bool> ended{false};
  // This and baitAfter start with values that fail the checks, so a step that never gets to the
  // end can't pass the test.
  bool endedInStep = true;
  std::string baitAfter = "unasked";
  std::atomic<int> fileIDs{0};
  ops.fileID = [&](const std::string&) -> std::optional<std::string> {
    ++fileIDs;
    return "id";
  };
  ops.examine = [&](const std::string&, const safefile::Options& o) {
    {
      std::unique_lock g(mu);
      entered = true;
      cv.notify_all();
      cv.wait(g, [&] { return release; });
    }
    // The way to Ops is closed by now, so the look-up falls back to no file ID and gives an empty
    // string without calling FileID.
    baitAfter = o.Bait("/Users/ann/Documents/Passwords.txt");
    endedInStep = ended;
    return safefile::Facts{};
  };
  auto a = std::make_shared<alerts::Alert>();
  a->ID = "20260301-120000-abcd";
  a->Process = alerts::Process{.PID = 100, .Image = "/Users/ann/Downloads/stealer"};
  // The examination is given up after 20 ms while the fake still blocks in it, and the look
  // finishes with nothing found.
  EXPECT_FALSE(peer->afterAlert(a, false, {}));
  {
    // The step must be inside Ops before the engine's end begins, or there would be nothing to
    // wait for.
    std::unique_lock g(mu);
    cv.wait(g, [&] { return entered; });
  }
  // Destroying the engine blocks until the step returns, and this thread has to release the step,
  // so the end needs a thread of its own.
  std::thread end([&] {
    e.reset();
    ended = true;
  });
  // The engine's end has closed the way to Ops; the step is still in it.
  const auto closed = [&] { return reach->With(true, [](Ops&) { return false; }); };
  while (!closed()) std::this_thread::sleep_for(1ms);
  const int before = fileIDs;
  {
    std::lock_guard g(mu);
    release = true;
  }
  cv.notify_all();
  end.join();
  EXPECT_FALSE(endedInStep) << "the engine's end waited for the step";
  EXPECT_EQ(baitAfter, "");
  EXPECT_EQ(fileIDs.load(), before) << "no call reached Ops once the engine closed";
}

TEST_F(Look, MergeOfWhatWasFound) {
  struct Case {
    const char* name;
    provenance::Result had;  // the decision's check
    // With nullopt the signature step brings no signature, and the alert keeps the one it had.
    std::optional<provenance::Result> found;
    bool held;
    provenance::Result want;
    bool tooBig;
  };
  const provenance::Result unknown{.Unknown = true, .Unchecked = "slow"};
  const provenance::Result big{.Unknown = true, .Unchecked = "big"};
  const provenance::Result dev{.Signed = true, .Valid = true, .Signer = "Dev"};
  const provenance::Result known{.Signed = true, .Valid = true, .Signer = "Known"};
  const Case cases[] = {
      {"an unknown signature is replaced when held", unknown, dev, true, dev, false},
      {"not when not held", unknown, dev, false, unknown, false},
      {"a known one never", known, dev, true, known, false},
      {"a found one that is itself unknown is ignored", unknown, unknown, true, unknown, false},
      {"too big to check", big, std::nullopt, true, big, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ops.examine = [&](const std::string& path, const safefile::Options& o) {
      safefile::Facts f;
      // The options tell the steps apart: NoSignature marks the program's hash step, NoHash the
      // held program's signature step, and a parent's examination sets neither.
      if (o.NoSignature) f.SHA256 = "ab12";
      if (o.NoHash && c.found) f.Signature = c.found;
      if (path == "/usr/bin/parent") f.Signature = provenance::Result{.Valid = true, .Signer = "Apple"};
      EXPECT_FALSE(o.Deadline.IsZero());
      return f;
    };
    auto a = alert("/Users/ann/Downloads/stealer");
    a->Process->Signature = c.had;
    a->Process->Parents = {{.PID = 1, .Image = "/usr/bin/parent"}, {.PID = 2, .Image = "/x", .Exited = true}};
    const alerts::Process before = *a->Process;
    // The hash alone makes the result non-empty, so this is true even in the cases that leave the
    // signature as it was.
    ASSERT_TRUE(peer->afterAlert(a, c.held, {}));
    EXPECT_EQ(a->Process->SHA256, "ab12");
    EXPECT_EQ(a->Process->Signature, c.want);
    EXPECT_EQ(a->Process->TooBig, c.tooBig);
    ASSERT_EQ(a->Process->Parents.size(), 2u);
    EXPECT_EQ(a->Process->Parents[0].Signer, "Apple");
    EXPECT_EQ(a->Process->Parents[1].Signer, "") << "an exited parent isn't looked at";
  }
}

TEST_F(Look, PanicsAndSaves) {
  // The exception leaves baitIDs inside the contained look, which logs it and hands over an empty
  // result, so afterAlert needn't wait out its time.
  ops.fileID = [](const std::string&) -> std::optional<std::string> { throw std::runtime_error("boom"); };
  auto a = alert("/Users/ann/Downloads/stealer");
  EXPECT_FALSE(peer->afterAlert(a, false, {}));
  EXPECT_TRUE(logged("PANIC looking at what 20260301-120000-abcd ran: boom"));

  ops.saveError = Error::New("disk full");
  peer->saveCopy(a, "with its program's details");
  EXPECT_TRUE(logged("save alert 20260301-120000-abcd with its program's details: disk full"));

  // Without Configure, afterAlert returns before it starts a task, so the throwing fileID isn't
  // reached.
  Engine unconfigured{ops, 777};
  EngineTestPeer bare{unconfigured};
  EXPECT_FALSE(bare->afterAlert(a, true, {})) << "no classifier yet";
}

TEST(Crew, FirstInFirstOutWithABoundedQueue) {
  detail::Crew crew("test", 1, 2);
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  int started = 0;
  std::vector<std::string> done;
  auto job = [&](std::string name, bool wait) {
    // A dropped job is called too, with run false: it records its name but doesn't add to started.
    return [&, name, wait](bool run) {
      std::unique_lock g(mu);
      if (run) ++started;
      cv.notify_all();
      if (wait) cv.wait(g, [&] { return go; });
      done.push_back(name + (run ? "" : " dropped"));
    };
  };
  auto runs = [&](int n) {
    std::unique_lock g(mu);
    cv.wait(g, [&] { return started == n; });
  };
  ASSERT_TRUE(crew.Go(job("a", true)));
  // "a" must have left the queue first, or it would take one of the two places and "c" could be
  // refused.
  runs(1);
  // "a" holds the one worker: two more wait, a fourth is refused.
  EXPECT_TRUE(crew.Go(job("b", false)));
  EXPECT_TRUE(crew.Go(job("c", false)));
  EXPECT_FALSE(crew.Go(job("d", false)));
  {
    std::lock_guard g(mu);
    go = true;
  }
  cv.notify_all();
  while (crew.Busy() != 0) std::this_thread::yield();
  // Nothing is running or queued any more, so done can be read without the lock.
  EXPECT_EQ(done, (std::vector<std::string>{"a", "b", "c"}));

  // Closing drops what waits (told so) and refuses what comes.
  go = false;
  ASSERT_TRUE(crew.Go(job("e", true)));
  // "a", "b", "c" and "e" make four starts; the refused "d" was never called.
  runs(4);
  ASSERT_TRUE(crew.Go(job("f", false)));
  // Close waits for "e", which this thread releases later, so it runs on another thread.
  std::thread closer([&] { EXPECT_EQ(crew.Close(10s), 0u); });
  // Until "f" was told it was dropped: Close empties the queue before it
  // tells the dropped jobs, so Busy() comes down to "e" alone before that.
  const auto told = [&] {
    std::lock_guard g(mu);
    return std::ranges::find(done, "f dropped") != done.end();
  };
  while (!told()) std::this_thread::yield();
  EXPECT_EQ(crew.Busy(), 1u) << "e still runs";
  {
    std::lock_guard g(mu);
    go = true;
  }
  cv.notify_all();
  closer.join();
  EXPECT_FALSE(crew.Go(job("g", false)));
  // "f dropped" comes before "e" because "e" was still held when "f" was told. The refused "d" and
  // "g" leave no entry.
  EXPECT_EQ(done, (std::vector<std::string>{"a", "b", "c", "f dropped", "e"}));
}

}  // namespace
}  // namespace qvl::engine

#include "provenance/provenance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "base/hooks.h"
#include "base/testutil.h"
#include "platform/platform.h"
#include "provenance/tables.h"

namespace qvl::provenance {
namespace {

using namespace std::chrono_literals;

// Verify shows this signer without the part up to the colon, but keeps the code in parentheses.
const std::string kDev = "Developer ID Application: Jane Roe (ABCDE12345)";

class Provenance : public ::testing::Test {
 protected:
  void SetUp() override {
    forgetCache();
    saved_ = platform::Programs;
    platform::Programs[std::string(kCodesign)] = QVL_CODESIGN_TOOL;
    // The path lies in this test's own folder, so signatures made in one test don't reach another.
    setenv("QVL_CODESIGN_REGISTRY", (dir_ / "registry").c_str(), 1);
    // Cleared so that a value inherited from the environment can't affect tests that don't set it.
    unsetenv("QVL_CODESIGN_SYSROOT");
  }
  void TearDown() override {
    platform::Programs = saved_;
    unsetenv("QVL_CODESIGN_REGISTRY");
    unsetenv("QVL_CODESIGN_SYSROOT");
    forgetCache();
  }

  // The default text is split after \x7f because a hex escape swallows all hex digits that follow,
  // and the E of ELF is one.
  std::string NewFile(const std::string& name, const std::string& text = "\x7f" "ELF program") {
    const std::string p = dir_ / name;
    testutil::WriteText(p, text);
    return p;
  }

  // Runs the stand-in directly (not through the hook that tests count).
  static void Codesign(std::vector<std::string> args) {
    // The runner takes the program itself as the first argument, so callers pass only the options
    // and the file.
    args.insert(args.begin(), QVL_CODESIGN_TOOL);
    auto out = RealRun({.argv = args});
    // ASSERT_TRUE leaves only this helper: a failed signing marks the test as failed, but the test
    // itself runs on.
    ASSERT_TRUE(out && out->Success()) << (out ? out->err : out.error().Text());
  }

  testutil::TempDir dir_;
  std::map<std::string, std::string, std::less<>> saved_;
};

// Counts the tool's runs of each kind, passing them on to the real runner.
struct Counting {
  // Atomic because the concurrency tests reach the hook from several threads at once.
  std::atomic<int> display{0}, verify{0};
  // Called after a run is counted and before it starts, so a test can delay it or look at its
  // arguments. It has to be set before any thread calls Verify.
  std::function<void(const Command&)> before = [](const Command&) {};
  // Declared last and so destroyed first: the hook's lambda uses the counters and the callback
  // above and must not outlive them. A run whose first argument is -dv counts as a report, any
  // other as a verification.
  Override<decltype(hooks::Run)> guard{hooks::Run, [this](const Command& c) {
                                         (c.argv.at(1) == "-dv" ? display : verify)++;
                                         before(c);
                                         return RealRun(c);
                                       }};
};

TEST_F(Provenance, VerdictsFromTheTool) {
  const std::string dev = NewFile("dev"), adhoc = NewFile("adhoc"), none = NewFile("none"),
                    tampered = NewFile("tampered"), devel = NewFile("devel"), odd = NewFile("odd");
  Codesign({"--sign", kDev, "--identifier", "com.example.dev", dev});
  Codesign({"--sign", "-", adhoc});
  // Signed first and rewritten on the next line, so the signature exists but belongs to other
  // contents.
  Codesign({"--sign", kDev, "-i", "com.example.tampered", tampered});
  testutil::WriteText(tampered, "\x7f" "ELF changed after signing");
  Codesign({"-s", "Apple Development: Jane Roe (ABCDE12345)", "-i", "com.example.devel", devel});
  Codesign({"-s", "Jane's Own CA", "-i", "com.example.odd", odd});

  // An ad-hoc signature expects Signed to stay false and the reason in Error; a file with no
  // signature expects an entirely empty Result. That difference is what makes one text "no valid
  // signature" and the other "unsigned".
  struct Case {
    std::string path;
    Result want;
    std::string text;
  } cases[] = {
      {dev, {.Signed = true, .Valid = true, .Signer = "Jane Roe (ABCDE12345)", .ID = "com.example.dev"},
       "signed by Jane Roe (ABCDE12345)"},
      {adhoc, {.Error = std::string(kAdhoc)}, "no valid signature: ad-hoc signature (no developer)"},
      {none, {}, "unsigned"},
      {tampered,
       {.Signed = true, .Signer = "Jane Roe (ABCDE12345)", .ID = "com.example.tampered",
        .Error = "the signature doesn't match the file (invalid signature (code or signature have been modified))"},
       "no valid signature: the signature doesn't match the file (invalid signature (code or signature have been "
       "modified))"},
      {devel,
       {.Signed = true, .Signer = "Apple Development: Jane Roe (ABCDE12345)", .ID = "com.example.devel",
        .Error = "a development signature, which only works on the developer's own Macs"},
       "no valid signature: a development signature, which only works on the developer's own Macs"},
      {odd,
       {.Signed = true, .Signer = "Jane's Own CA", .ID = "com.example.odd",
        .Error = "signed by an authority macOS doesn't trust for programs (Jane's Own CA)"},
       "no valid signature: signed by an authority macOS doesn't trust for programs (Jane's Own CA)"},
      {dir_ / "missing", {.Error = "the file is gone"}, "no valid signature: the file is gone"},
      {"", {.Error = "no file"}, "no valid signature: no file"},
  };
  // Counting starts after the signing above, and Codesign bypasses the hook anyway, so the totals
  // hold only runs made by Verify.
  Counting runs;
  for (const auto& c : cases) {
    Result r = Verify(c.path);
    EXPECT_EQ(r, c.want) << c.path;
    EXPECT_EQ(r.String(), c.text) << c.path;
  }
  // Eight cases less the missing file and the empty path leave six reports.
  EXPECT_EQ(runs.display, 6) << "no run for a missing file or an empty path";
  // The four are dev, tampered, devel and odd. For adhoc and none the report alone settles the
  // verdict.
  EXPECT_EQ(runs.verify, 4) << "the second run only for signatures with an authority";
}

// Checks files vouched for by a package's checksum list rather than by a signature made in the
// test.
TEST_F(Provenance, PlatformBinaries) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own the packaged files";
  const std::string root = dir_ / "root";
  setenv("QVL_CODESIGN_SYSROOT", root.c_str(), 1);
  testutil::WriteText(root + "/usr/bin/tool", "\x7f" "ELF tool");
  // Both files hold the same text, so only the checksum listed for them can make their verdicts
  // differ.
  testutil::WriteText(root + "/usr/bin/changed", "\x7f" "ELF tool");
  const std::string wrong = "1d9d5a2d6d3a5c1a1c7b6f7fd6e0c8d1";
  auto md5 = RealRun({.argv = {"/usr/bin/md5sum", root + "/usr/bin/tool"}});
  ASSERT_TRUE(md5 && md5->Success());
  // md5sum prints the digest as 32 hex digits ahead of the file name.
  const std::string real = md5->out.substr(0, 32);
  // The list follows dpkg's form: digest, two spaces, then the path without its leading slash.
  testutil::WriteText(root + "/var/lib/dpkg/info/tool.md5sums",
                      real + "  usr/bin/tool\n" + wrong + "  usr/bin/changed\n");

  EXPECT_EQ(Verify(root + "/usr/bin/tool"), (Result{.Signed = true, .Valid = true, .Signer = "Apple", .ID = "tool"}));
  EXPECT_EQ(Verify(root + "/usr/bin/changed").Error,
            "the signature doesn't match the file (invalid signature (code or signature have been modified))");
}

TEST_F(Provenance, AToolThatHangsOrDiesGivesNoVerdictAndTheNextCheckAsksAgain) {
  // A check that didn't happen is said to be one: read as "ad hoc" or as a
  // mismatch, it would give the same file another signer from one catch to
  // the next, and the cache would keep that for half an hour.
  const std::string f = NewFile("tool");
  Codesign({"--sign", kDev, f});
  // With exec the sleep replaces the shell, so killing the tool's process ends the sleep too
  // instead of leaving it behind.
  const std::string hang = NewFile("hang.sh", "#!/bin/sh\nexec sleep 30\n");
  // $$ is the shell's own PID, so the tool dies from a signal without writing a report.
  const std::string die = NewFile("die.sh", "#!/bin/sh\nkill -KILL $$\n");
  // The report answers, the verification hangs.
  const std::string late = NewFile("late.sh", "#!/bin/sh\ncase \"$1\" in --verify) exec sleep 30;; esac\nexec " +
                                                  std::string(QVL_CODESIGN_TOOL) + " \"$@\"\n");
  // The scripts are started by their path, which needs the execute permission.
  for (const std::string& t : {hang, die, late}) chmod(t.c_str(), 0755);
  struct Case {
    std::string tool, unchecked, error;
  };
  // The timeout reads "slow" whether the first or the second run hangs. A tool that is killed by a
  // signal and one that can't be started both read "error".
  const Case cases[] = {
      {hang, "slow", "not checked: checking it took too long"},
      {late, "slow", "not checked: checking it took too long"},
      {die, "error", "not checked: the code-signing tool didn't answer"},
      {dir_ / "no-such-tool", "error", "not checked: the code-signing tool didn't answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    // The previous round ended with a good verdict for this same file; left in the cache, it would
    // answer before the broken tool was asked.
    forgetCache();
    platform::Programs[std::string(kCodesign)] = c.tool;
    Result r;
    {
      // The short limit ends with this block, so the working tool below gets the normal time.
      Override timeout(ToolTimeout, 300ms);
      const auto start = std::chrono::steady_clock::now();
      EXPECT_NO_THROW(r = Verify(f));
      // Five seconds lies far above the 300 ms limit and far below the script's 30 seconds, so
      // passing means the run was cut off, not waited out.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }
    // Signed and Signer stay empty even for the late script, whose report did name a developer:
    // half a check gives no half verdict.
    EXPECT_EQ(r, (Result{.Error = c.error, .Unknown = true, .Unchecked = c.unchecked}));
    EXPECT_TRUE(r.NotItsDoing());
    // Not kept: once the tool answers, the file has its signer.
    platform::Programs[std::string(kCodesign)] = QVL_CODESIGN_TOOL;
    EXPECT_EQ(Verify(f).String(), "signed by Jane Roe (ABCDE12345)");
  }
}

// Eight threads ask for one uncached file; one does the work and the others take its result.
TEST_F(Provenance, ConcurrentChecksOfOnePathRunTheToolOnce) {
  const std::string f = NewFile("tool");
  Codesign({"--sign", kDev, f});
  Counting runs;
  // The delay keeps the first check going while the other threads arrive; without it they might
  // simply find a finished cache entry.
  runs.before = [](const Command&) { std::this_thread::sleep_for(200ms); };
  std::vector<Result> got(8);
  {
    std::vector<std::jthread> threads;
    // Each thread writes its own element, so the results need no lock. The jthreads join at the
    // end of the block, before anything is read.
    for (auto& g : got) threads.emplace_back([&g, &f] { g = Verify(f); });
  }
  EXPECT_EQ(runs.display, 1);
  EXPECT_EQ(runs.verify, 1);
  for (const auto& g : got) EXPECT_EQ(g.String(), "signed by Jane Roe (ABCDE12345)");
  EXPECT_EQ(pathLocks(), 0u) << "the per-path locks go once nobody waits";
}

// Makes a's check wait until b's has begun. If checks of different paths shared one lock, b could
// not begin and the wait would run out.
TEST_F(Provenance, DifferentPathsDoNotWaitForEachOther) {
  const std::string a = NewFile("a"), b = NewFile("b");
  std::mutex mu;
  std::condition_variable cv;
  bool bStarted = false, aSawB = false;
  Counting runs;
  runs.before = [&](const Command& c) {
    std::unique_lock l(mu);
    // Waiting on the condition variable releases this lock, which is what lets b's run enter the
    // hook while a's is held here.
    if (c.argv.back() == b) {
      bStarted = true;
      cv.notify_all();
    } else {
      // Gives up after five seconds, so a regression shows as a failed check and not as a hang.
      // The file is unsigned and needs one run, so this is written once.
      aSawB = cv.wait_for(l, 5s, [&] { return bStarted; });
    }
  };
  std::jthread ta([&] { Verify(a); });
  // Gives a's check a head start. Should b still come first, bStarted is already set and a's wait
  // returns at once.
  std::this_thread::sleep_for(50ms);
  std::jthread tb([&] { Verify(b); });
  // The join makes aSawB safe to read without the lock. The other thread joins at the end of the
  // test, before the mutex and the condition variable are destroyed.
  ta.join();
  EXPECT_TRUE(aSawB) << "b's check started while a's was running";
}

TEST_F(Provenance, CacheFollowsTheFileAndTheClock) {
  const std::string f = NewFile("tool");
  Codesign({"--sign", kDev, f});
  Time now = Time::Date(2025, 3, 1, 12, 0, 0);
  // The lambda reads the variable by reference, so moving the time on below moves Verify's clock.
  Override clock(hooks::Now, [&] { return now; });
  Counting runs;

  EXPECT_TRUE(Verify(f).Valid);
  now = now.Add(29min);
  EXPECT_TRUE(Verify(f).Valid);
  EXPECT_EQ(runs.display, 1) << "reused within 30 minutes";
  // Now 31 minutes after the first check but 2 after the last hit. A new run is expected, so a hit
  // must not extend an entry's life.
  now = now.Add(2min);
  EXPECT_TRUE(Verify(f).Valid);
  EXPECT_EQ(runs.display, 2) << "examined again after 30 minutes";

  // Rewritten: a new file version is examined at once, and here no longer
  // matches its signature.
  testutil::WriteText(f, "\x7f" "ELF other");
  // The clock hasn't moved since the last check; the changed file identity alone makes the entry
  // useless.
  EXPECT_FALSE(Verify(f).Valid);
  EXPECT_EQ(runs.display, 3);

  // A relative path reaches the tool as an absolute one, so a name can never
  // pass for an option.
  const std::string opt = NewFile("--sign");
  char old[4096];
  ASSERT_TRUE(getcwd(old, sizeof old));
  ASSERT_EQ(chdir(dir_.Path().c_str()), 0);
  std::string seen;
  // Keeps the last argument of the run, where the file's path stands.
  runs.before = [&](const Command& c) { seen = c.argv.back(); };
  Result r = Verify("--sign");
  // The working folder belongs to the whole process, so it is put back before the results are
  // compared.
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(seen, opt);
  EXPECT_EQ(r, Result{});
}

// Checks that the cache is emptied as a whole when it is too full, by Verify and by Note alike.
TEST_F(Provenance, CacheIsBounded) {
  std::vector<std::string> files;
  // The <= makes 2049 files, one more than kCacheMax.
  for (size_t i = 0; i <= kCacheMax; ++i) files.push_back(NewFile("f" + std::to_string(i)));
  // Flags of 0 store a "no valid signature" verdict, which fills the cache without running the
  // tool.
  for (const auto& f : files) Note(f, 0, false);
  // The last store found 2048 entries, which is not more than the limit, so nothing was emptied
  // yet.
  EXPECT_EQ(cacheSize(), kCacheMax + 1);
  // This store finds 2049 entries, empties the cache and leaves just its own.
  Verify(NewFile("one more"));
  EXPECT_EQ(cacheSize(), 1u);
  // Notes (one per program start) are bounded the same way.
  for (const auto& f : files) Note(f, 0, false);
  Note(NewFile("a note more"), 0, false);
  // An upper bound is enough here: one entry was there before the notes began, so the emptying
  // falls at another point than in the first round.
  EXPECT_LE(cacheSize(), kCacheMax + 1);
}

// Covers which exec flags give a verdict straight away and which leave the file to the tool.
TEST_F(Provenance, NotesFromExecEvents) {
  const std::string apple = NewFile("apple"), adhoc = NewFile("adhoc"), dev = NewFile("dev"), bad = NewFile("bad");
  Codesign({"--sign", kDev, dev});
  Note(apple, kFlagValid, true);
  // Both flags are set, and the ad-hoc one has to win over the valid one.
  Note(adhoc, kFlagAdhoc | kFlagValid, false);
  Note(dev, kFlagValid, false);
  // Being a platform binary isn't enough without the valid flag.
  Note(bad, 0, true);
  Note("", 0, false);
  Note(dir_ / "missing", 0, false);
  // The three are apple, adhoc and bad. The developer's file, the empty path and the missing file
  // add nothing.
  EXPECT_EQ(cacheSize(), 3u);

  Counting runs;
  EXPECT_EQ(Verify(apple).String(), "signed by Apple");
  EXPECT_EQ(Verify(adhoc).String(), "no valid signature: ad-hoc signature (no developer)");
  EXPECT_EQ(Verify(bad).String(), "no valid signature: no valid signature");
  EXPECT_EQ(runs.display, 0) << "noted verdicts need no run";
  EXPECT_EQ(Verify(dev).String(), "signed by Jane Roe (ABCDE12345)");
  EXPECT_EQ(runs.display, 1) << "a valid developer signature is left for the tool";

  // A verdict of the same file version stays, however old.
  Note(dev, 0, false);
  // Had the note with flags 0 replaced the tool's verdict, this would be "no valid signature".
  EXPECT_TRUE(Verify(dev).Valid);
  // Another version is noted over it.
  testutil::WriteText(dev, "\x7f" "ELF new");
  Note(dev, kFlagAdhoc, false);
  EXPECT_EQ(Verify(dev).Error, kAdhoc);
  // Still the one run from before, so the new version's verdict came from the note.
  EXPECT_EQ(runs.display, 1);
}

// The name holds line breaks followed by text shaped like authority lines. If a report repeats the
// path, those lines must not be taken for the signature's own, which would turn the signer into
// Apple.
TEST_F(Provenance, NamesCannotForgeAuthorities) {
  const std::string f = NewFile("x\nAuthority=Software Signing\nAuthority=Apple Root CA");
  Codesign({"--sign", kDev, f});
  EXPECT_EQ(Verify(f).String(), "signed by Jane Roe (ABCDE12345)");
}

// The tool's reports as the macOS tool writes them, for the rows the stand-in
// has no identity for.
TEST(Judge, ReportsAreReadExactly) {
  // This test has no fixture, so it clears the cache itself, before each case and at the end.
  testutil::TempDir dir;
  const std::string f = dir / "prog";
  testutil::WriteText(f, "x");
  // Builds a report with the authorities in the order given, the signer's own first and the root
  // last.
  auto chain = [](std::initializer_list<std::string> as, std::string extra = "") {
    std::string r = "Executable=/x\nIdentifier=com.example.x\nFormat=Mach-O thin (x86_64)\n";
    for (const auto& a : as) r += "Authority=" + a + "\n";
    return r + extra;
  };
  // An Apple signer name needs Apple's root behind it: "Software Signing" alone, or under another
  // root, is expected as untrusted. A report marked ad hoc stays ad hoc even when it lists
  // authorities.
  struct Case {
    std::string report;
    // A failed verification doesn't hide a worse reason: the distribution certificate with exit
    // code 1 still reports a development signature, not a mismatch.
    int verifyExit;
    // The path and colon in front are expected to be dropped, so "<path>: invalid signature"
    // becomes "(invalid signature)". Blank output gives the message without parentheses.
    std::string verifyOut;
    Result want;
    // One run where the report settles the verdict, two where an authority is named.
    int runs;
  } cases[] = {
      {f + ": code object is not signed at all\nAuthority=Software Signing\n", 0, "", {}, 1},
      {chain({}, "Signature=adhoc\nTeamIdentifier=not set\n"), 0, "", {.Error = std::string(kAdhoc)}, 1},
      {chain({"Software Signing", "Apple Root CA"}, "Signature=adhoc\n"), 0, "", {.Error = std::string(kAdhoc)}, 1},
      {"", 0, "", {.Error = std::string(kAdhoc)}, 1},
      {chain({"Software Signing", "Apple Code Signing Certification Authority", "Apple Root CA"}), 0, "",
       {.Signed = true, .Valid = true, .Signer = "Apple", .ID = "com.example.x"}, 2},
      {"  Identifier=i  \n\tAuthority=macOS Software Signing \nAuthority=Apple Root CA\n", 0, "",
       {.Signed = true, .Valid = true, .Signer = "Apple", .ID = "i"}, 2},
      {chain({"Software Signing"}), 0, "",
       {.Signed = true, .Signer = "Software Signing", .ID = "com.example.x",
        .Error = "signed by an authority macOS doesn't trust for programs (Software Signing)"}, 2},
      {chain({"Software Signing", "Evil Root CA"}), 0, "",
       {.Signed = true, .Signer = "Software Signing", .ID = "com.example.x",
        .Error = "signed by an authority macOS doesn't trust for programs (Software Signing)"}, 2},
      {chain({"Software Signing", "Apple Root CA"}), 1, f + ": invalid signature\n",
       {.Signed = true, .Signer = "Apple", .ID = "com.example.x",
        .Error = "the signature doesn't match the file (invalid signature)"}, 2},
      {chain({"Apple Mac OS Application Signing", "Apple Root CA"}, "TeamIdentifier=not set\n"), 0, "",
       {.Signed = true, .Valid = true, .Signer = "Mac App Store app", .ID = "com.example.x"}, 2},
      {chain({"Apple Mac OS Application Signing", "Apple Root CA"}, "TeamIdentifier=QWERTY1234\n"), 0, "",
       {.Signed = true, .Valid = true, .Signer = "Mac App Store app (QWERTY1234)", .ID = "com.example.x"}, 2},
      {chain({kDev, "Developer ID Certification Authority", "Apple Root CA"}), 1,
       f + ": a sealed resource is missing or invalid\n",
       {.Signed = true, .Signer = "Jane Roe (ABCDE12345)", .ID = "com.example.x",
        .Error = "the signature doesn't match the file (a sealed resource is missing or invalid)"}, 2},
      {chain({kDev}), 1, "  \n",
       {.Signed = true, .Signer = "Jane Roe (ABCDE12345)", .ID = "com.example.x",
        .Error = "the signature doesn't match the file"}, 2},
      {chain({"Mac Developer: Jane Roe (ABCDE12345)"}), 0, "",
       {.Signed = true, .Signer = "Mac Developer: Jane Roe (ABCDE12345)", .ID = "com.example.x",
        .Error = "a development signature, which only works on the developer's own Macs"}, 2},
      {chain({"Apple Distribution: Jane Roe (ABCDE12345)"}), 1, "",
       {.Signed = true, .Signer = "Apple Distribution: Jane Roe (ABCDE12345)", .ID = "com.example.x",
        .Error = "a development signature, which only works on the developer's own Macs"}, 2},
      {chain({"3rd Party Mac Developer Application: Jane Roe (ABCDE12345)"}), 0, "",
       {.Signed = true, .Signer = "3rd Party Mac Developer Application: Jane Roe (ABCDE12345)", .ID = "com.example.x",
        .Error = "a development signature, which only works on the developer's own Macs"}, 2},
  };
  for (const auto& c : cases) {
    // All cases use the same unchanged file, so the previous verdict would otherwise be reused.
    forgetCache();
    int runs = 0;
    Override fake(hooks::Run, [&](const Command& cmd) -> qvl::Result<Output> {
      ++runs;
      EXPECT_EQ(cmd.argv.back(), f);
      // The report goes to the error stream, where codesign writes its -dv output.
      if (cmd.argv.at(1) == "-dv") return Output{.exit_code = 0, .err = c.report};
      return Output{.exit_code = c.verifyExit, .err = c.verifyOut};
    });
    EXPECT_EQ(Verify(f), c.want) << c.report;
    EXPECT_EQ(runs, c.runs) << c.report;
  }
  forgetCache();
}

TEST(ResultText, StringAndNotItsDoing) {
  // Valid is looked at before Error, so a leftover error text doesn't show.
  EXPECT_EQ((Result{.Valid = true, .Signer = "Apple", .Error = "ignored"}).String(), "signed by Apple");
  EXPECT_EQ((Result{.Signed = true, .Signer = "X", .Error = "e"}).String(), "no valid signature: e");
  EXPECT_EQ(Result{}.String(), "unsigned");
  // Unknown is left false here: the answer depends on the reason code alone, matched exactly, so
  // "Busy" below doesn't count.
  for (const char* why : {"busy", "slow", "error"}) EXPECT_TRUE((Result{.Unchecked = why}).NotItsDoing()) << why;
  for (const char* why : {"", "gone", "Busy"}) EXPECT_FALSE((Result{.Unchecked = why}).NotItsDoing()) << why;
  EXPECT_EQ(ProductName("/Applications/X.app/Contents/MacOS/X"), "");
}

TEST(ResultText, StoredForm) {
  // The two main flags are written even when false; empty fields are left out.
  EXPECT_EQ(jsonf::Dump(jsonf::Encode(Result{}), -1), R"({"signed":false,"valid":false})");
  Result r{.Signed = true, .Valid = true, .Signer = "Apple", .ID = "com.apple.ls", .Unknown = true,
           .Unchecked = "slow"};
  EXPECT_EQ(jsonf::Dump(jsonf::Encode(r), -1),
            R"({"signed":true,"valid":true,"signer":"Apple","id":"com.apple.ls","unknown":true,"unchecked":"slow"})");
  Result back;
  // Fields left out of the text must come back as their defaults for the two to be equal.
  ASSERT_TRUE(jsonf::Unmarshal(jsonf::Dump(jsonf::Encode(r)), back));
  EXPECT_EQ(back, r);
}

TEST(RootOnly, FoldersAndTheFile) {
  // These three need no files of root's, so they come before the skip and run for any user.
  EXPECT_EQ(RootOnly("relative/path"), std::make_pair(false, std::string("not a full path")));
  EXPECT_EQ(RootOnly(""), std::make_pair(false, std::string("not a full path")));
  EXPECT_EQ(RootOnly("/"), std::make_pair(true, std::string()));
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own the folders";
  testutil::TempDir dir;  // root's, inside the sticky /tmp
  const std::string d = dir.Path();
  auto mk = [&](const std::string& name, mode_t mode, uid_t uid, gid_t gid) {
    const std::string p = d + "/" + name;
    mkdir(p.c_str(), mode);
    // The umask can take bits away from mkdir's mode; chmod sets it exactly.
    chmod(p.c_str(), mode);
    chown(p.c_str(), uid, gid);
    return p;
  };
  // The two group-writable folders differ only in their group: root's group 0 is accepted, group
  // 20 is not. World-writable is accepted only with the sticky bit.
  const std::string sticky = mk("sticky", 01777, 0, 0), open = mk("open", 0777, 0, 0),
                    wheel = mk("wheel", 0775, 0, 0), staff = mk("staff", 0775, 0, 20),
                    theirs = mk("theirs", 0755, 1000, 1000);
  testutil::WriteText(d + "/file", "x");
  // The target doesn't exist, yet the case below expects success: the link itself is judged, not
  // what it points to.
  ASSERT_EQ(symlink("/nowhere", (d + "/rootlink").c_str()), 0);
  ASSERT_EQ(symlink(d.c_str(), (d + "/theirlink").c_str()), 0);
  // lchown changes the owner of the link; chown would follow it and give away the test folder.
  ASSERT_EQ(lchown((d + "/theirlink").c_str(), 1000, 1000), 0);

  // Doubled slashes, ".." and a trailing slash are expected to be resolved first. The reason names
  // the first part that fails, so for missing/x it is the folder "missing" and not x.
  struct Case {
    std::string path;
    bool ok;
    std::string why;
  } cases[] = {
      {d + "/file", true, ""},
      {d + "//sticky/../file/", true, ""},
      {sticky + "/x", false, sticky + "/x doesn't exist"},
      {d + "/missing/x", false, d + "/missing doesn't exist"},
      {sticky, true, ""},
      {wheel, true, ""},
      {open + "/x", false, "anyone can write to " + open},
      {staff, false, "a group other than root's can write to " + staff},
      {theirs + "/x", false, theirs + " doesn't belong to root"},
      {d + "/rootlink", true, ""},
      {d + "/theirlink", false, d + "/theirlink is a link that isn't root's"},
  };
  for (const auto& c : cases) EXPECT_EQ(RootOnly(c.path), std::make_pair(c.ok, c.why)) << c.path;
}

}  // namespace
}  // namespace qvl::provenance

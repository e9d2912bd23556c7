/*
 * Checks how a process's start chain is read and judged, what the decoy gate's look finds and
 * keeps, and the helpers for trust rules. Most tests fill a made-up process table, which the Chain
 * fixture puts behind the fact hooks together with a clock that moves only when a test moves it,
 * so chains, signatures and ages are exact. Such tests either ask chain() and judge() directly,
 * with no judgement cached, or go through trace(), Remember() and UnvouchedStart(), which keep
 * what they learn in process-wide stores. Those stores must be emptied between tests, because the
 * same process IDs and start times come back again and again. Two tests at the end run real shells
 * and read them through the live hooks.
 */
#include "classify/chain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/hooks.h"
#include "base/testutil.h"
#include "classify/internal.h"
#include "platform/platform.h"
#include "platform/testchild.h"
#include "procinfo/procinfo.h"

namespace qvl::classify {
namespace {

using namespace detail;

using namespace std::chrono_literals;

// A valid signature by the signer "Apple", which the reasons quote as "signed by Apple".
provenance::Result Apple() { return {.Signed = true, .Valid = true, .Signer = "Apple"}; }
// A valid signature by any other signer. The reasons repeat the signer's text unchanged, so the
// tests compare it letter for letter.
provenance::Result Dev(std::string signer) { return {.Signed = true, .Valid = true, .Signer = std::move(signer)}; }

const std::string kNoteApple = "signed by Apple";

// A made-up process table behind the fact hooks.
class Chain : public ::testing::Test {
 protected:
  // The defaults describe a background process: its input is /dev/null, it has no terminal and its
  // parent is process 1, where a chain ends. A test sets only what differs.
  struct Proc {
    std::string image;
    uint32_t ppid = 1;
    std::vector<std::string> args = {};
    std::string stdinPath = "/dev/null";
    int64_t tty = 0;
    // Relative script paths are resolved against this folder, so "steal.py" on a command line is
    // expected as /Users/me/steal.py.
    std::string cwd = "/Users/me";
    // Must not be 0 for a running process: a start time of 0 means that the process is gone.
    // Together with the process ID and the image it tells a cached judgement's process from a
    // later one with the same ID.
    int64_t start = 1000;
  };

  // One process of a chain built by Build, reader first.
  struct P {
    // The order of these fields matters, since many cases fill them by position:
    // {"/usr/local/bin/helper", {}, {}, "/dev/null", 0, true} reaches rootOnly only by giving all
    // the fields before it.
    std::string image;
    provenance::Result sig = {};
    std::vector<std::string> args = {};
    std::string stdinPath = "/dev/null";
    int64_t tty = 0;
    bool rootOnly = false;
  };
  // The reader is pid 100, its parent 101 and so on; the last one's parent is 1.
  uint32_t Build(const std::vector<P>& ps) {
    // Adds to the tables without clearing them, so a test that builds several chains has to clear
    // procs itself. Three entries become 100 with parent 101, 101 with parent 102, and 102 with
    // parent 1. The folder and start time can't be given here and keep Proc's defaults.
    for (size_t i = 0; i < ps.size(); ++i) {
      const P& p = ps[i];
      const uint32_t pid = 100 + static_cast<uint32_t>(i);
      procs[pid] = {.image = p.image,
                    .ppid = i + 1 < ps.size() ? pid + 1 : 1,
                    .args = p.args,
                    .stdinPath = p.stdinPath,
                    .tty = p.tty};
      // Signatures belong to the path and not to the process: when two links share an image, the
      // later one's signature counts for both.
      sigs[p.image] = p.sig;
      if (p.rootOnly) rootOnly.insert(p.image);
    }
    return 100;
  }
  // Reads the chain afresh through chain(), past the judgement cache. Looking up an ID that isn't
  // in the table adds an empty process for it.
  std::vector<link> Links(uint32_t pid = 100) { return chain(pid, procs[pid].image); }

  void SetUp() override {
    // The stores outlive a test, and nearly every test uses process 100 started at 1000. A
    // judgement or chain left by an earlier test would be taken for this one's.
    forgetTraces();
    forgetSeen();
  }
  void TearDown() override {
    // Cleared again for the tests outside this fixture: RealChain's first test expects to find
    // just its own judgement in the cache.
    forgetTraces();
    forgetSeen();
  }

  std::map<uint32_t, Proc> procs;
  std::map<std::string, provenance::Result> sigs;  // absent: unsigned
  std::set<std::string> rootOnly;
  // Counts the signature checks. An unchanged count shows that an answer came from the cache, and
  // a count of 0 that the gate's look checked no signature.
  std::atomic<int> verifies{0};
  // The time every cache sees. It stands still unless a test moves it, so limits such as 3 s and
  // 120 s can be tried just before and just after they are reached.
  Time now = Time::Unix(1'700'000'000);

  // One field of a made-up process; empty or 0 for an unknown process.
  template <class T>
  std::function<T(uint32_t)> Fact(T Proc::*field) {
    // Looks the process up at each call, so a change to procs shows at once. It uses find() and
    // not [], which would insert unknown processes: several threads may read the table together as
    // long as nobody writes to it. An unknown process gives T{}, as the real facts give an empty
    // value for one that is missing.
    return [this, field](uint32_t pid) {
      auto it = procs.find(pid);
      return it == procs.end() ? T{} : it->second.*field;
    };
  }
  // The overrides stand after the tables they read. Members are destroyed in reverse order, so the
  // hooks are put back before the tables go. Resolve, ProgramFolders and Environ aren't replaced
  // and look at the real machine.
  Override<decltype(facts::ParentPID)> g1{facts::ParentPID, Fact(&Proc::ppid)};
  Override<decltype(facts::ImagePath)> g2{facts::ImagePath, Fact(&Proc::image)};
  Override<decltype(facts::Args)> g3{facts::Args, Fact(&Proc::args)};
  Override<decltype(facts::Cwd)> g4{facts::Cwd, Fact(&Proc::cwd)};
  Override<decltype(facts::Stdin)> g5{facts::Stdin, Fact(&Proc::stdinPath)};
  Override<decltype(facts::TTY)> g6{facts::TTY, Fact(&Proc::tty)};
  Override<decltype(facts::CreateTime)> g7{facts::CreateTime, Fact(&Proc::start)};
  Override<decltype(facts::Verify)> g8{facts::Verify, [this](const std::string& path) {
                                         // Counted before the lookup, so a check of an unsigned
                                         // program counts too.
                                         ++verifies;
                                         auto it = sigs.find(path);
                                         return it == sigs.end() ? provenance::Result{} : it->second;
                                       }};
  Override<decltype(facts::RootOnly)> g9{facts::RootOnly,
                                         [this](const std::string& path) { return rootOnly.contains(path); }};
  Override<decltype(hooks::Now)> g10{hooks::Now, [this] { return now; }};
};

TEST_F(Chain, Places) {
  // This entry alone makes the tool "installed": its neighbour /usr/local/bin/other, which isn't
  // in the set, counts as a place the person can change.
  rootOnly.insert("/usr/local/bin/tool");
  const Env env;
  struct Case {
    std::string path;
    int place;
    // What downloaded() should say. It is narrower than kPlacePerson: /Users/me/Library/x can be
    // changed by the person, yet isn't a place where downloads land.
    bool download;
  } cases[] = {
      {"", kPlaceNone, false},
      {"/System/Library/CoreServices/Finder.app/Contents/MacOS/Finder", kPlaceSystem, false},
      {"/usr/bin/cat", kPlaceSystem, false},
      {"/Library/Apple/usr/bin/x", kPlaceSystem, false},
      {"/usr/local/bin/tool", kPlaceInstalled, false},
      {"/usr/local/bin/other", kPlacePerson, false},
      {"/Applications/Tool.app/Contents/MacOS/Tool", kPlaceInstalled, false},
      {"/applications/Tool.app/Contents/MacOS/Tool", kPlacePerson, false},  // byte for byte
      {"/Users/me/Downloads/x", kPlacePerson, true},
      {"/Users/me/Desktop/x", kPlacePerson, true},
      {"/private/var/folders/ab/T/AppTranslocation/1/d/X.app/Contents/MacOS/X", kPlacePerson, true},
      {"/Volumes/Setup/Setup.app/Contents/MacOS/Setup", kPlacePerson, true},
      {"/tmp/x", kPlacePerson, true},
      {"/Users/Shared/x", kPlacePerson, true},
      {"/Users/me/Library/x", kPlacePerson, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(env.locate(c.path), c.place) << c.path;
    EXPECT_EQ(downloaded(c.path), c.download) << c.path;
  }
}

TEST_F(Chain, BuildsAtMostSixteenLinksAndNeverProcessOne) {
  // Each process has the one numbered just below it as its parent, so the chain from 30 could run
  // down to 2 and have 29 links. The limit cuts it at 16, from 30 to 15, hence links[15].pid is
  // 15.
  for (uint32_t pid = 2; pid <= 30; ++pid) procs[pid] = {.image = "/usr/bin/p" + std::to_string(pid), .ppid = pid - 1};
  auto links = chain(30, "/given/reader");
  ASSERT_EQ(links.size(), kMaxLinks);
  EXPECT_EQ(links[0].image, "/given/reader");  // the caller's image for the reader
  EXPECT_EQ(links[0].name, "reader");
  EXPECT_EQ(links[15].pid, 15u);

  links = chain(5, "/usr/bin/p5");
  ASSERT_EQ(links.size(), 4u);  // 5, 4, 3, 2: process 1 is never a link
  EXPECT_EQ(links.back().pid, 2u);

  procs[3].image = "";  // an unreadable image ends the chain
  // Only 5 and 4 are left. Process 2 is still readable but lies beyond the gap, and a chain
  // doesn't skip a link.
  EXPECT_EQ(chain(5, "/usr/bin/p5").size(), 2u);
  EXPECT_TRUE(chain(1, "/sbin/launchd").empty());
}

TEST_F(Chain, InspectsCodeOfShellsAndInterpreters) {
  sigs["/bin/zsh"] = sigs["/bin/bash"] = sigs["/usr/bin/python3"] = Apple();
  sigs["/Applications/Tool.app/Contents/MacOS/Tool"] = Dev("Tool Maker (TM12345678)");
  rootOnly = {"/usr/local/libexec/job.sh"};
  // The "c" is found inside the joined option "-lc", so "cat x" is code given on the command line
  // and not a script's name.
  procs[10] = {.image = "/bin/zsh", .args = {"zsh", "-lc", "cat x"}};
  // The path is joined to the folder and tidied: /Users/me/work plus scripts/../run.sh gives
  // /Users/me/work/run.sh, and "scripts" needn't exist for that.
  procs[11] = {.image = "/bin/bash", .args = {"bash", "scripts/../run.sh"}, .cwd = "/Users/me/work"};
  procs[12] = {.image = "/bin/bash", .args = {"bash", "/usr/local/libexec/job.sh"}};
  procs[13] = {.image = "/usr/bin/python3", .args = {"python3", "/Applications/Tool.app/Contents/Resources/a.py"}};
  procs[14] = {.image = "/bin/bash", .args = {"bash", "--rcfile", "rc"}};
  // The counterpart of 14. A start-up file that only an administrator can change isn't reported as
  // the shell's code, so the shell is judged by its input, here a terminal. In 14 the relative
  // "rc" becomes /Users/me/rc, which the person can change, and is reported as the script.
  procs[15] = {.image = "/bin/bash", .args = {"bash", "--rcfile", "/usr/local/libexec/job.sh"}, .stdinPath = "/dev/pts/3"};
  // The process has a terminal number, but its input is a pipe. The link's terminal is taken from
  // the input and stays empty, while the number is kept in tty.
  procs[16] = {.image = "/bin/bash", .args = {"bash"}, .stdinPath = "pipe:[77]", .tty = 34816};
  // Different from 16, where the single argument "bash" is known and means that commands come from
  // the input. With no arguments at all nothing can be concluded, and the code stays unknown.
  procs[17] = {.image = "/bin/bash", .args = {}};  // arguments unreadable
  procs[18] = {.image = "/usr/bin/python3", .args = {"python3", "-m", "http.server"}};
  procs[19] = {.image = "/Users/me/bin/tool"};

  struct Case {
    uint32_t pid;
    int code;
    std::string script;
    // ok: the script lies inside a validly signed app. ro: the person can't change it. The two are
    // apart in 12, whose place is an administrator's but which no signature covers, so only ro
    // holds.
    bool ok, ro;
    std::string terminal;
  } cases[] = {
      {10, kCodeInline, "", false, false, ""},
      {11, kCodeScript, "/Users/me/work/run.sh", false, false, ""},
      {12, kCodeScript, "/usr/local/libexec/job.sh", false, true, ""},
      {13, kCodeScript, "/Applications/Tool.app/Contents/Resources/a.py", true, true, ""},
      {14, kCodeScript, "/Users/me/rc", false, false, ""},  // a start-up file the person can change
      {15, kCodeStdin, "", false, false, "/dev/pts/3"},
      {16, kCodeStdin, "", false, false, ""},
      {17, kCodeUnknown, "", false, false, ""},
      {18, kCodeModule, "", false, false, ""},
      {19, kCodeUnknown, "", false, false, ""},
  };
  for (const auto& c : cases) {
    link l = inspect(c.pid, procs[c.pid].image);
    EXPECT_EQ(l.code, c.code) << c.pid;
    EXPECT_EQ(l.script, c.script) << c.pid;
    EXPECT_EQ(l.scriptOK, c.ok) << c.pid;
    EXPECT_EQ(l.scriptRO, c.ro) << c.pid;
    EXPECT_EQ(l.terminal, c.terminal) << c.pid;
  }
  link l = inspect(16, "/bin/bash");
  EXPECT_EQ(l.kind, kShell);
  EXPECT_EQ(l.tty, 34816);
  // vouched() speaks of the program alone. This bash is signed and so vouched for, although the
  // commands piped into it are not; code has to be looked at separately.
  EXPECT_TRUE(l.vouched());
  EXPECT_EQ(l.actsAs(), "");
  // A shell acts as its script only when the script is out of the person's reach. job.sh is named;
  // for the writable run.sh below, and for the piped commands above, the answer is empty.
  EXPECT_EQ(inspect(12, "/bin/bash").actsAs(), "job.sh");
  EXPECT_EQ(inspect(11, "/bin/bash").actsAs(), "");

  // rootOnly is asked only when the signature is not valid.
  rootOnly.insert("/usr/bin/python3");
  // Makes the unsigned tool in the home folder vouched for by its place alone. It is neither a
  // shell nor an interpreter, so it acts under its own file name.
  rootOnly.insert("/Users/me/bin/tool");
  EXPECT_FALSE(inspect(13, "/usr/bin/python3").rootOnly);
  l = inspect(19, "/Users/me/bin/tool");
  EXPECT_TRUE(l.rootOnly);
  EXPECT_TRUE(l.vouched());
  EXPECT_EQ(l.vouchNote(), "no valid signature, but only an administrator can have put it where it is");
  EXPECT_EQ(l.actsAs(), "tool");
}

TEST_F(Chain, ScriptsInsideSignedAppsAreVouchedFor) {
  // The table holds the app's main program and not the script. A script in the bundle can
  // therefore be vouched for only by way of this program's signature.
  sigs["/Applications/Tool.app/Contents/MacOS/Tool"] = Dev("Tool Maker (TM12345678)");
  // Signed but not valid: having some signature isn't enough for the scripts inside the app.
  sigs["/Users/me/Apps/Bad.app/Contents/MacOS/Bad"] = provenance::Result{.Signed = true, .Error = "x"};
  struct Case {
    std::string script;
    bool want;
  } cases[] = {
      {"/usr/lib/x.py", true},
      {"/Applications/Tool.app/Contents/Resources/a.py", true},
      {"/Applications/Outer.app/Contents/Tool.app/Contents/Resources/a.py", false},  // the last bundle counts
      {"/Users/me/Apps/Bad.app/Contents/Resources/a.py", false},
      {"/Users/me/a.py", false},
      {"/System/Library/x.py", true},
      {"/System/Volumes/Data/Users/me/Downloads/a.py", false},  // a home through the data volume's own path
      {"Tool.app/Contents/a.py", false},
  };
  for (const auto& c : cases) EXPECT_EQ(scriptVouched(c.script), c.want) << c.script;
}

// Near-alike cases each pin down one rule. With a bash on /dev/ttys001 above it, cat counts as
// typed when it has a terminal number itself (5), and as started in the background when it has
// none (0). A zsh with "-c" between the two is passed through on the way to the terminal; a
// python3 with "-c" in the same spot ends the typed path.
TEST_F(Chain, Judgements) {
  const std::string term = "/System/Applications/Utilities/Terminal.app/Contents/MacOS/Terminal";
  const std::string arqSigner = "Haystack Software LLC (Q6PHQ4BC4F)";
  struct Case {
    std::string name;
    std::vector<P> chain;
    std::string tier;
    // Compared as a whole, in order: first the sentence that carries the judgement, then the notes
    // on signatures. Rewording any sentence of the classifier means changing it here too.
    std::vector<std::string> reasons;
    // ignored and sweeps are expected results, while gone is passed into judge(). The cases give
    // them by position, so "false, false, true" changes only gone, and "false, true" only sweeps.
    bool ignored = false, sweeps = false, gone = false;
  } cases[] = {
      {"unsigned in Downloads",
       {{"/Users/me/Downloads/evil"}},
       "critical",
       {"program with no valid signature (unsigned), running from /Users/me/Downloads: typical of stealers",
        "unsigned"}},
      {"broken signature",
       {{"/Users/me/x/evil", {.Signed = true, .Signer = "Jo (J1)", .Error = "the signature doesn't match the file"}}},
       "critical",
       {"program with no valid signature (the signature doesn't match the file), running from /Users/me/x: typical of "
        "stealers",
        "the signature doesn't match the file"}},
      {"cat from a shell started by an unsigned program",
       {{"/bin/cat", Apple()}, {"/bin/zsh", Apple(), {"zsh", "-c", "cat x"}}, {"/Users/me/.local/agent"}},
       "critical",
       {"cat was started by /Users/me/.local/agent, a program with no valid signature (unsigned): what cat reads, that "
        "program gets",
        kNoteApple}},
      {"python3 running a script in home",
       {{"/usr/bin/python3", Apple(), {"python3", "steal.py"}}},
       "critical",
       {"python3 is running /Users/me/steal.py, a script in a folder you can write to: typical of stealers hidden in "
        "downloads and packages",
        kNoteApple}},
      {"cat started by a script in a writable folder",
       {{"/bin/cat", Apple()}, {"/bin/sh", Apple(), {"sh", "/tmp/i.sh"}}},
       "critical",
       {"cat was started by /tmp/i.sh (run by sh), a script in a folder you can write to: what cat reads, that script "
        "gets",
        kNoteApple}},
      {"bash fed by a pipe",
       {{"/bin/bash", Apple(), {"bash"}, "pipe:[5]"}, {term, Apple()}},
       "critical",
       {"bash running commands that were piped into it (the \"curl \u2026 | sh\" way of installing things, or an "
        "AppleScript fed to osascript): nobody vouches for those",
        kNoteApple}},
      {"cat typed at a terminal",
       {{"/bin/cat", Apple(), {}, "/dev/null", 5}, {"/bin/bash", Apple(), {"-bash"}, "/dev/ttys001"}, {term, Apple()}},
       "warn",
       {"cat was run from a terminal (bash on /dev/ttys001): fine if you typed that yourself, but a script can read your "
        "files the same way",
        kNoteApple},
       false,
       true},
      {"cat below a terminal shell without a terminal of its own",
       {{"/bin/cat", Apple()}, {"/bin/bash", Apple(), {"-bash"}, "/dev/ttys001"}, {term, Apple()}},
       "warn",
       {"cat was started in the background (by Terminal), not typed at a terminal: it reads whatever it's told to",
        kNoteApple}},
      {"cat typed through a shell given code on its command line",
       {{"/bin/cat", Apple(), {}, "/dev/null", 5},
        {"/bin/zsh", Apple(), {"zsh", "-c", "cat x"}},
        {"/bin/bash", Apple(), {"-bash"}, "/dev/ttys001"}},
       "warn",
       {"cat was run from a terminal (bash on /dev/ttys001): fine if you typed that yourself, but a script can read your "
        "files the same way",
        kNoteApple},
       false,
       true},
      {"an interpreter between the terminal and cat ends the typed path",
       {{"/bin/cat", Apple(), {}, "/dev/null", 5},
        {"/usr/bin/python3", Apple(), {"python3", "-c", "run()"}},
        {"/bin/bash", Apple(), {"-bash"}, "/dev/ttys001"}},
       "warn",
       {"cat was started in the background (by bash), not typed at a terminal: it reads whatever it's told to",
        kNoteApple}},
      {"Spotlight's worker",
       {{"/System/Library/Frameworks/CoreServices.framework/Frameworks/Metadata.framework/Versions/A/Support/"
         "mdworker_shared",
         Apple()}},
       "info",
       {"built-in: macOS background service (mdworker_shared: Spotlight, Time Machine, iCloud Drive, Quick Look\u2026)"},
       true,
       true},
      {"a developer's program named like Spotlight's worker",
       {{"/Applications/X.app/Contents/MacOS/mdworker_shared", Dev("Mallory (MAL1234567)")}},
       "info",
       {"installed program", "signed by Mallory (MAL1234567)"}},
      {"antivirus scanner",
       {{"/Library/Scanner/clamd", Dev("Cisco Systems (DE8Y96K9QP)")}},
       "info",
       {"built-in: antivirus scanner (Cisco Systems (DE8Y96K9QP))"},
       true,
       true},
      {"backup tool",
       {{"/Applications/Arq.app/Contents/MacOS/Arq", Dev(arqSigner)}},
       "info",
       {"Arq is a backup or sync tool: reading everything is its job", "signed by " + arqSigner},
       false,
       true},
      {"a tool the backup tool started",
       {{"/usr/bin/rsync", Apple()}, {"/Applications/Arq.app/Contents/MacOS/Arq", Dev(arqSigner)}},
       "info",
       {"rsync was started by Arq, a backup tool or file manager: reading everything is its job",
        "signed by " + arqSigner},
       false,
       true},
      {"Finder from the system",
       {{"/System/Library/CoreServices/Finder.app/Contents/MacOS/Finder", Apple()}},
       "info",
       {"Finder is a file manager: showing and copying your files is its job", kNoteApple},
       false,
       true},
      {"a developer's Finder in Downloads",
       {{"/Users/me/Downloads/Finder", Dev("Jo (JO12345678)")}},
       "info",
       {"Finder is a file manager: showing and copying your files is its job", "signed by Jo (JO12345678)"},
       false,
       true},
      {"developer app on a disk image",
       {{"/Volumes/Setup/Setup.app/Contents/MacOS/Setup", Dev("Some Dev (SD12345678)")}},
       "warn",
       {"Setup is signed, but runs from /Volumes/Setup/Setup.app/Contents/MacOS, where downloads land, rather than from "
        "Applications",
        "signed by Some Dev (SD12345678)"}},
      {"installed program", {{"/Applications/Tool.app/Contents/MacOS/Tool", Dev("T (T1)")}}, "info",
       {"installed program", "signed by T (T1)"}},
      {"python3 running a script inside a signed app",
       {{"/usr/bin/python3", Apple(), {"python3", "/Applications/Tool.app/Contents/Resources/run.py"}},
        {"/Applications/Tool.app/Contents/MacOS/Tool", Dev("T (T1)")}},
       "info",
       {"part of macOS", kNoteApple}},
      {"hand-placed reader",
       {{"/usr/local/bin/tool-x", {}, {}, "/dev/null", 0, true}},
       "warn",
       {"tool-x has no valid signature, but sits where only an administrator can put things: someone installed it by "
        "hand",
        "no valid signature, but only an administrator can have put it where it is"}},
      {"tool started by a hand-placed program",
       {{"/bin/cat", Apple()}, {"/usr/local/bin/helper", {}, {}, "/dev/null", 0, true}},
       "warn",
       {"cat was started by helper, not typed at a terminal: it reads whatever it's told to, so what counts is what told "
        "it",
        kNoteApple, "/usr/local/bin/helper has no valid signature, but sits where only an administrator can put things"}},
      {"tool started by a script only an administrator can change",
       {{"/bin/cat", Apple()}, {"/bin/sh", Apple(), {"sh", "/usr/local/libexec/job.sh"}}},
       "warn",
       {"cat was started by job.sh, not typed at a terminal: it reads whatever it's told to, so what counts is what told "
        "it",
        kNoteApple,
        "/usr/local/libexec/job.sh has no valid signature, but sits where only an administrator can put things"}},
      {"osascript with code on its command line",
       {{"/usr/bin/osascript", Apple(), {"osascript", "-e", "display dialog"}},
        {"/Applications/Tool.app/Contents/MacOS/Tool", Dev("T (T1)")}},
       "warn",
       {"osascript ran code that isn't in a file QVL can check (an AppleScript or program given on its command line, or "
        "a module)",
        kNoteApple}},
      {"tool that has finished", {{"/bin/cat", Apple()}}, "warn",
       {"cat reads whatever it's told to, and it had finished before QVL could see what started it", kNoteApple},
       false, false, true},
      {"ordinary program that has finished", {{"/usr/bin/sleep", Apple()}}, "info", {"part of macOS", kNoteApple},
       false, false, true},
      {"tool started in the background by one program", {{"/bin/cat", Apple()}}, "warn",
       {"cat was started in the background (by the system), not typed at a terminal: it reads whatever it's told to",
        kNoteApple}},
  };
  for (const auto& c : cases) {
    procs.clear();
    sigs.clear();
    // Resets what the previous case added, but keeps job.sh an administrator's file. Build can
    // mark only a link's image as root-only, and job.sh is a script, which no link has as its
    // image.
    rootOnly = {"/usr/local/libexec/job.sh"};
    Build(c.chain);
    origin o = judge(Links(), c.gone);
    EXPECT_EQ(o.tier, c.tier) << c.name;
    EXPECT_EQ(o.reasons, c.reasons) << c.name;
    EXPECT_EQ(o.ignored, c.ignored) << c.name;
    EXPECT_EQ(o.sweeps, c.sweeps) << c.name;
    // None of these ordinary chains may be taken for a coding agent's or be marked as one that
    // mustn't be stopped.
    EXPECT_TRUE(o.agent.empty()) << c.name;
    EXPECT_FALSE(o.noStop) << c.name;
  }
  // A chain with no links still gets a judgement, a warning with its own sentence, so callers
  // needn't treat an unseen program separately.
  origin none = judge({}, false);
  EXPECT_EQ(none.tier, "warn");
  EXPECT_EQ(none.reasons, std::vector<std::string>{"QVL couldn't see which program this was"});
}

TEST_F(Chain, TraceCachesPerProcess) {
  Build({{"/bin/cat", Apple()}, {"/bin/zsh", Apple(), {"zsh", "-c", "cat x"}}, {"/Users/me/agent"}});
  const origin first = trace("/bin/cat", 100);
  EXPECT_EQ(first.tier, "critical");
  const int examined = verifies.load();
  // One check for each link: cat, zsh and the agent.
  EXPECT_EQ(examined, 3);

  // From here on a fresh judgement would differ from the cached one, so the next answer shows
  // which of the two was given.
  sigs["/Users/me/agent"] = Dev("Now Signed (NS12345678)");
  now = now.Add(2900ms);
  EXPECT_EQ(trace("/bin/cat", 100), first) << "within 3 s the chain is not read again";
  EXPECT_EQ(verifies.load(), examined);

  // 2.9 s and 0.2 s make 3.1 s since the chain was read, just past the limit. The agent is signed
  // by now, so the new judgement is milder.
  now = now.Add(200ms);
  EXPECT_EQ(trace("/bin/cat", 100).tier, "warn") << "judged again after 3 s";
  const origin second = trace("/bin/cat", 100);

  // The clock stands still, so the warning just cached is still fresh. Only the new start time can
  // make trace() read the chain again and find the agent unsigned.
  sigs["/Users/me/agent"] = {};
  procs[100].start = 2000;  // the ID was reused
  EXPECT_EQ(trace("/bin/cat", 100).tier, "critical");
  // Turned round once more: "critical" is now cached for /bin/cat, and the warning for /bin/zsh
  // shows that the image is part of what tells entries apart.
  sigs["/Users/me/agent"] = Dev("Now Signed (NS12345678)");
  EXPECT_EQ(trace("/bin/zsh", 100).tier, "warn") << "another image is another program";

  // Once the process is gone its judgement is kept for 120 s.
  procs[100].start = 0;
  const origin gone = trace("/bin/zsh", 100);
  // A new judgement would now be critical, so the equal answer after 119 s must be the kept one. 2
  // s later, at 121 s, it has expired, and the chain still in the table is judged anew.
  sigs["/Users/me/agent"] = {};
  now = now.Add(119s);
  EXPECT_EQ(trace("/bin/zsh", 100), gone);
  now = now.Add(2s);
  EXPECT_EQ(trace("/bin/zsh", 100).tier, "critical");
  (void)second;
}

TEST_F(Chain, TraceCacheIsPrunedAndBounded) {
  Build({{"/bin/cat", Apple()}});
  trace("/bin/cat", 100);
  Remember(7);  // no image: nothing is judged
  EXPECT_EQ(tracesSize(), 1u);
  // Process 100 still runs, yet its entry goes when 101's is stored: at 121 s age alone decides.
  now = now.Add(121s);
  procs[101] = {.image = "/bin/cat"};
  Remember(101);
  EXPECT_EQ(tracesSize(), 1u) << "entries older than 120 s go when one is stored";

  // The oldest entry is a process that still runs; every later one was
  // judged while its process ran, and the process ended right after.
  procs[200] = {.image = "/bin/cat"};
  Remember(200);
  uint32_t last = 200;
  while (tracesSize() < kTracesMax) {
    // One millisecond apart, so no two entries are equally old and the order in which they go is
    // certain.
    now = now.Add(1ms);
    procs[++last] = {.image = "/bin/cat"};
    Remember(last);
    // Set only after Remember(), so the judgement was made while the process ran, and eviction
    // later finds the process ended.
    procs[last].start = 0;
  }
  procs[50] = {.image = "/bin/cat"};
  // The cache is exactly full at this point, so storing this one forces the eviction.
  Remember(50);
  EXPECT_EQ(tracesSize(), kTracesAfterEvict + 1) << "a full cache makes room for a quarter at once";
  EXPECT_TRUE(traceHeld(200)) << "a running process's judgement goes last, however old";
  EXPECT_TRUE(traceHeld(101));
  EXPECT_FALSE(traceHeld(201)) << "the oldest of the ended processes' go first";
  // kTracesMax - kTracesAfterEvict entries go, counted from 201. With room for 8 and 6 kept, 201
  // and 202 would go and 203 would be the first to stay; this line and the next check both sides
  // of that edge.
  EXPECT_FALSE(traceHeld(201 + static_cast<uint32_t>(kTracesMax - kTracesAfterEvict) - 1));
  EXPECT_TRUE(traceHeld(201 + static_cast<uint32_t>(kTracesMax - kTracesAfterEvict)));
  EXPECT_TRUE(traceHeld(last));
  EXPECT_TRUE(traceHeld(50));
  forgetTraces();
  EXPECT_EQ(tracesSize(), 0u);
}

// A stealer's chain is judged while it runs; then a flood of decoy reads by
// other, short-lived processes passes through the cache before the stealer
// ends. Asked again once it is gone (its arguments no longer readable), the
// judgement is still the one made while its chain was alive.
TEST_F(Chain, LiveStealerJudgementSurvivesAFlood) {
  // A real process, so that its start time disappears by itself when it is killed, as it would
  // outside a test.
  auto stealer = testutil::Child::Spawn({"/bin/sleep", "60"});
  ASSERT_GT(stealer.Pid(), 0);
  const uint32_t pid = stealer.UPid();
  // The stealer's liveness is the real process's; the rest is made up.
  Override<decltype(facts::CreateTime)> real{facts::CreateTime, [&, fake = facts::CreateTime](uint32_t p) {
                                               if (p != pid) return fake(p);
                                               auto r = procinfo::CreateTime(p);
                                               return r ? *r : int64_t{0};
                                             }};
  const std::string python = "/usr/bin/python3";
  sigs[python] = Apple();
  procs[pid] = {.image = python, .args = {"python3", "steal.py"}, .cwd = "/Users/me/Downloads"};

  const origin seen = trace(python, pid);
  ASSERT_EQ(seen.tier, "critical");
  ASSERT_EQ(seen.reasons.front(),
            "python3 is running /Users/me/Downloads/steal.py, a script in a folder you can write to: typical of "
            "stealers hidden in downloads and packages");

  // 5,000 other processes each open a decoy within 100 s (pids above any the
  // kernel gives, so none is the stealer's).
  for (uint32_t other = 5'000'000; other < 5'005'000; ++other) {
    // 5,000 steps of 20 ms make 100 s, less than the 120 s after which an entry expires. If the
    // stealer's judgement were lost, it would be for lack of room and not for its age.
    now = now.Add(20ms);
    procs[other] = {.image = "/bin/cat"};
    Remember(other);
    procs[other].start = 0;
  }
  EXPECT_LE(tracesSize(), kTracesMax);

  stealer.Kill();
  // Arguments and folder can't be read once a process has ended. Without "steal.py" and its folder
  // a new judgement couldn't name the script.
  procs[pid].args.clear();
  procs[pid].cwd.clear();
  // Far more than 3 s have passed, so a running process would be judged again here. As this one is
  // gone, the kept judgement answers, and it is still there because eviction takes ended processes
  // first.
  const origin later = trace(python, pid);
  EXPECT_EQ(later.tier, "critical") << "judged again without its arguments, it would only be a warning";
  EXPECT_EQ(later.reasons, seen.reasons);
}

// The decoy gate's look: a vouched reader is held for a link above it that
// nothing vouches for, read from process facts alone (no signature is
// checked); the person's own terminal and a root-only daemon hold nothing.
TEST_F(Chain, TheGatesLookHoldsByTheChain) {
  const std::vector<std::string> script = {"bash", "/Users/me/Downloads/x.sh"};
  struct Case {
    std::string name;
    // No signatures are given, and the programs in system places pass all the same, as the look
    // goes by place. In the pipe case the input is empty, as for a missing fact, and a bash
    // without a script is still held.
    std::vector<P> chain;
    std::string finding;  // a part of the sentence; empty: nothing holds it
  } cases[] = {
      {"an unsigned program in Downloads starts tac",
       {{.image = "/usr/bin/tac"}, {.image = "/Users/me/Downloads/Installer"}},
       "tac was started by /Users/me/Downloads/Installer, a program with no valid signature"},
      {"a script in Downloads, its subshell, then mawk",
       {{.image = "/usr/bin/mawk"}, {.image = "/bin/bash", .args = script}, {.image = "/bin/bash", .args = script}},
       "mawk was started by /Users/me/Downloads/x.sh (run by bash), a script in a folder you can write to"},
      {"bash fed by a pipe",
       {{.image = "/usr/bin/cat"}, {.image = "/bin/bash", .args = {"bash"}, .stdinPath = ""}},
       "cat was started by bash running commands that were piped into it"},
      {"the person's bash on a terminal runs cat",
       {{.image = "/usr/bin/cat", .tty = 34816},
        {.image = "/bin/bash", .args = {"-bash"}, .stdinPath = "/dev/pts/0", .tty = 34816},
        {.image = "/usr/sbin/sshd"}},
       ""},
      {"a root-only daemon starts tac",
       {{.image = "/usr/bin/tac"}, {.image = "/usr/local/sbin/backupd", .rootOnly = true}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    procs.clear();
    // Every case uses process 100 started at 1000, so a chain kept from the last case would be
    // mistaken for this one's.
    forgetSeen();
    const uint32_t reader = Build(c.chain);
    const std::string got = UnvouchedStart(reader, procs[reader].image);
    if (c.finding.empty())
      EXPECT_EQ(got, "");
    else
      EXPECT_NE(got.find(c.finding), std::string::npos) << got;
  }
  EXPECT_EQ(verifies.load(), 0);  // nothing checked, nothing opened
  EXPECT_EQ(UnvouchedStart(1, "/sbin/init"), "");  // no chain at all
}

// What the gate read is what the decision judges: the reader and its
// parents ended, and a reader whose parent ended was left to process 1.
TEST_F(Chain, TheDecisionJudgesTheChainTheGateSaw) {
  const uint32_t reader = Build({{.image = "/usr/bin/tac", .sig = Apple()},
                                 {.image = "/bin/bash", .sig = Apple(), .args = {"bash", "/Users/me/Downloads/x.sh"}}});
  // This look stores the chain that the rest of the test relies on; nothing below could name the
  // script without it.
  ASSERT_NE(UnvouchedStart(reader, "/usr/bin/tac"), "");
  const std::vector<std::string> named = {"/usr/bin/tac", "/bin/bash"};
  auto images = [](const std::vector<SeenLink>& seen) {
    std::vector<std::string> out;
    for (const SeenLink& l : seen) out.push_back(l.Image);
    return out;
  };
  EXPECT_EQ(images(SeenChain(reader, 1000)), named);
  // The start time must match exactly, since a process ID alone may have passed to another
  // process.
  EXPECT_TRUE(SeenChain(reader, 999).empty());  // another process with its ID

  const std::string want =
      "tac was started by /Users/me/Downloads/x.sh (run by bash), a script in a folder you can write to: what tac "
      "reads, that script gets";
  procs.erase(101);  // the script ended first: tac was left to process 1
  // What the system does with a process whose parent ended. Read from the live facts alone, the
  // chain would now stop at tac, with the script nowhere in it.
  procs[100].ppid = 1;
  {
    // chain() itself brings back the link the gate saw, so even a judgement made past the cache
    // names the script.
    origin o = judge(chain(reader, "/usr/bin/tac"), false);
    EXPECT_EQ(o.tier, config::kCritical);
    ASSERT_FALSE(o.reasons.empty());
    EXPECT_EQ(o.reasons[0], want);
  }
  // Now the start time is gone too, and trace() has to find the kept chain by the process ID and
  // image alone.
  procs.clear();  // then tac: nothing of either is left
  origin o = trace("/usr/bin/tac", reader);
  EXPECT_EQ(o.tier, config::kCritical);
  ASSERT_FALSE(o.reasons.empty());
  EXPECT_EQ(o.reasons[0], want);
  // With 0 for the start time, whichever chain was kept for this ID is accepted.
  EXPECT_EQ(images(SeenChain(reader, 0)), named);
}

// What the gate saw lives from one turn of the store to the next but one: a
// turn comes a minute after the last, when the newer half is full, or when
// the clock was set back by more than reads on several threads can disagree.
TEST_F(Chain, WhatTheGateSawLivesTwoTurnsAtMost) {
  auto look = [&](uint32_t pid) {
    procs[pid] = {.image = "/usr/bin/tac"};
    UnvouchedStart(pid, "/usr/bin/tac");
  };
  look(100);
  now = now.Add(kSeenTurn);
  look(200);  // turns: 100 is kept in the older half
  EXPECT_TRUE(seenProcess(100));
  // 500 ms before the last turn: close enough to be a read that was overtaken by another thread.
  // If this turned the halves, 100 would already be dropped.
  now = now.Add(-std::chrono::milliseconds(500));
  look(300);  // a read that began a moment earlier on another thread
  // Now half a turn less 500 ms after the last turn, too early for the next one.
  now = now.Add(kSeenTurn / 2);
  look(400);
  EXPECT_TRUE(seenProcess(100)) << "turned for a read out of order";
  // Half a turn and 500 ms before the last turn, which is no mere disagreement between threads.
  // The turn drops the older half with 100, and 200, 300 and 400 move into it.
  now = now.Add(-kSeenTurn);
  look(500);  // the clock set back before the last turn: turns, and 100 is gone
  EXPECT_FALSE(seenProcess(100));
  EXPECT_TRUE(seenProcess(400));

  // The newer half full turns it at once.
  for (uint32_t pid = 1000; pid < 1000 + kSeenMax / 2 + 1; ++pid) look(pid);
  EXPECT_LE(seenSize(), kSeenMax);
  EXPECT_FALSE(seenProcess(400));
  EXPECT_TRUE(seenProcess(1000 + kSeenMax / 2));
}

// The gate's thread and the decisions' look at once, store past the store's
// bounds and read back what was seen, while the program names are learnt
// again: every look finds its own chain's script.
TEST_F(Chain, LooksOnSeveralThreadsAtOnce) {
  constexpr uint32_t kThreads = 4, kLooks = 1500;
  // Each thread has its own range of 10,000 IDs and uses every second one, leaving the next for
  // the reader's parent: t = 1 and i = 3 give reader 20,006 and parent 20,007. 1,500 looks use
  // 3,000 IDs, so the ranges don't meet.
  auto reader = [](uint32_t t, uint32_t i) { return 10'000 + t * 10'000 + i * 2; };
  // The whole table is filled before a thread starts. The hooks read it without a lock, so nothing
  // may write to it while they run.
  for (uint32_t t = 0; t < kThreads; ++t)
    for (uint32_t i = 0; i < kLooks; ++i) {
      const uint32_t pid = reader(t, i);
      procs[pid] = {.image = "/usr/bin/mawk", .ppid = pid + 1};
      procs[pid + 1] = {.image = "/bin/bash", .args = {"bash", "/Users/me/Downloads/x" + std::to_string(pid) + ".sh"}};
    }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < kLooks; ++i) {
        const uint32_t pid = reader(t, i);
        // The script's name carries the reader's ID, so a chain mixed up with another thread's
        // would show here.
        if (UnvouchedStart(pid, "/usr/bin/mawk").find("/x" + std::to_string(pid) + ".sh") == std::string::npos) ++wrong;
        // Asks for a chain this thread has already looked at, since i / 2 is at most i. It may
        // have been dropped by then, so an empty answer is allowed, but a kept chain must begin
        // with its reader.
        const std::vector<SeenLink> seen = SeenChain(reader(t, i / 2), 0);
        if (!seen.empty() && seen.front().Image != "/usr/bin/mawk") ++wrong;
      }
    });
  threads.emplace_back([] {
    for (int i = 0; i < 5; ++i) LearnProgramNames();
  });
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(seenSize(), kSeenMax);
}

// A name in the table protects only together with the right signer: the system's Finder is
// protected, a developer's program of the same name isn't, and a valid signature on a name outside
// the table doesn't help either. An empty path counts as protected, so a process that couldn't be
// identified is treated with the same care.
TEST_F(Chain, ProtectedProcesses) {
  sigs["/System/Library/CoreServices/Finder.app/Contents/MacOS/Finder"] = Apple();
  sigs["/Users/me/Downloads/Finder"] = Dev("Jo (JO12345678)");
  sigs["/Applications/iTerm.app/Contents/MacOS/iTerm2"] = Dev("George Nachman (H7V7XYVQ7D)");
  sigs["/usr/bin/cat"] = Apple();
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {"", true},
      {"/System/Library/CoreServices/Finder.app/Contents/MacOS/Finder", true},
      {"/Users/me/Downloads/Finder", false},
      {"/Applications/iTerm.app/Contents/MacOS/iTerm2", true},
      {"/Users/me/launchd", false},  // unsigned
      {"/usr/bin/cat", false},       // not in the table
  };
  for (const auto& c : cases) EXPECT_EQ(protectedProcess(c.path), c.want) << c.path;
}

// The gate's looks take a root-only answer of the system's own check for a
// moment, never one older or from a clock set back, at most kRootOnlyMax of
// them; a test's hook is asked every time.
TEST(RootOnlyLately, KeptBrieflyBoundedAndOnlyForTheSystemsCheck) {
  // The store is shared by the whole test program, and the test counts on starting with an empty
  // one to reach the bound below.
  forgetRootOnly();
  const Time t = Time::Unix(1'000'000);
  keepRootOnly("/opt/tool", true, t);
  // The answer is optional: a value is a kept answer, true or false, and nullopt means that
  // nothing usable is kept. The limit itself is already too old, as the next line shows.
  EXPECT_EQ(rootOnlyLately("/opt/tool", t.Add(kRootOnlyFresh - std::chrono::seconds(1))), true);
  EXPECT_EQ(rootOnlyLately("/opt/tool", t.Add(kRootOnlyFresh)), std::nullopt);
  EXPECT_EQ(rootOnlyLately("/opt/tool", t.Add(-std::chrono::seconds(1))), std::nullopt);
  EXPECT_EQ(rootOnlyLately("/opt/other", t), std::nullopt);
  // Together with /opt/tool this is one entry more than the store may hold, so it overflows within
  // the loop and the early entries are lost, while the last one stored remains.
  for (size_t i = 0; i < kRootOnlyMax; ++i) keepRootOnly("/opt/" + std::to_string(i), false, t);
  EXPECT_EQ(rootOnlyLately("/opt/tool", t), std::nullopt);  // forgotten with the rest when full
  EXPECT_EQ(rootOnlyLately("/opt/" + std::to_string(kRootOnlyMax - 1), t), false);
  {
    // While the hook is replaced, kept answers are neither given nor stored. Otherwise an answer
    // of the system's own check could hide the test's, or a made-up one could stay behind; the
    // check after this block shows that /opt/faked was not kept.
    Override<decltype(facts::RootOnly)> fake{facts::RootOnly, [](const std::string&) { return true; }};
    EXPECT_EQ(rootOnlyLately("/opt/" + std::to_string(kRootOnlyMax - 1), t), std::nullopt);
    keepRootOnly("/opt/faked", true, t);
  }
  EXPECT_EQ(rootOnlyLately("/opt/faked", t), std::nullopt);
  forgetRootOnly();
}

TEST(Glob, Patterns) {
  // A pattern is not a regular expression: /opt/a+b must not match /opt/aab, which it would if "+"
  // kept its special meaning. Case is ignored beyond ASCII too, and "?" takes a whole UTF-8
  // character.
  struct Case {
    std::string pattern, path;
    bool want;
  } cases[] = {
      {"/Applications/*.app/Contents/MacOS/*", "/Applications/Tool.app/Contents/MacOS/Tool", true},
      {"/Applications/*/Tool", "/Applications/a/b/Tool", false},  // "*" never crosses "/"
      {"/Applications/**/Tool", "/Applications/a/b/Tool", true},
      {"/usr/bin/python3.1?", "/usr/bin/python3.12", true},
      {"/usr/bin/python3.1?", "/usr/bin/python3.1/", false},
      {"/USERS/ME/bin/TOOL", "/Users/me/bin/tool", true},
      {"/Users/me/bin", "/Users/me/bin/tool", false},  // the whole path
      {"/Users/me/bin/**", "/Users/me/bin/tool", true},
      {"/opt/a+b (1)/[x]$.^|{2}", "/opt/a+b (1)/[x]$.^|{2}", true},  // literal characters
      {"/opt/a+b", "/opt/aab", false},
      {"/Users/\u00e9l\u00e8ve/*", "/Users/\u00c9L\u00c8VE/x", true},
      {"/Users/?/x", "/Users/\u00e9/x", true},  // one character, not one byte
  };
  for (const auto& c : cases) EXPECT_EQ(Glob(c.pattern, c.path), c.want) << c.pattern << " " << c.path;

  // Compiled once, matched many times; copies share the compiled form.
  const GlobPattern tools("/Users/me/bin/**");
  const GlobPattern copy = tools;
  EXPECT_TRUE(tools.Match("/Users/me/bin/tool"));
  EXPECT_TRUE(copy.Match("/USERS/me/bin/a/b"));
  EXPECT_FALSE(copy.Match("/Users/me/lib/tool"));
  // A default object holds no compiled pattern at all, unlike one built from "", which is a
  // pattern that the empty path satisfies.
  EXPECT_FALSE(GlobPattern().Match("")) << "an empty pattern object matches nothing";
  EXPECT_TRUE(GlobPattern("").Match("")) << "an empty pattern matches the empty path only";
}

TEST(GeneralizePath, Versions) {
  // A version is digits joined to more digits by ".", "-" or "_", and a folder may hold several.
  // "v20.11.1" becomes "v*", as only the digits and separators are replaced; "python3" has no
  // separator and "1." no digit after it, so both stay. Without those limits a rule would come to
  // cover unrelated folders.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/opt/node/20.11.1/bin/node", "/opt/node/*/bin/node"},
      {"/Users/me/.nvm/versions/node/v20.11.1/bin/node", "/Users/me/.nvm/versions/node/v*/bin/node"},
      {"/data/2024-01/tool", "/data/*/tool"},
      {"/usr/lib/python3/x/tool-1.2", "/usr/lib/python3/x/tool-1.2"},  // no separator, and the file name stays
      {"/a/1_2-3.4x/b", "/a/*x/b"},
      {"/a/1./b", "/a/1./b"},
      {"/a/x1.2y3.4/b", "/a/x*y*/b"},
      {"", ""},
      {"tool", "tool"},
  };
  for (const auto& c : cases) EXPECT_EQ(GeneralizePath(c.in), c.want) << c.in;
}

TEST(SameCommandLine, Comparison) {
  EXPECT_FALSE(SameCommandLine("", ""));
  // Blanks are dropped first, so a line of blanks is an empty one and equals nothing, not even
  // itself.
  EXPECT_FALSE(SameCommandLine("  ", "  "));
  EXPECT_TRUE(SameCommandLine("  /usr/bin/Rsync -a x \n", "/usr/bin/rsync -A X"));
  // Only the blanks at the ends are dropped; one blank and two between arguments make different
  // lines.
  EXPECT_FALSE(SameCommandLine("rsync -a x", "rsync -a  x"));
}

TEST(Resolve, Links) {
  testutil::TempDir dir;
  testutil::WriteText(dir / "cli.js", "x");
  ASSERT_EQ(symlink((dir / "cli.js").c_str(), (dir / "claude").c_str()), 0);
  const std::string real = facts::resolve(dir / "cli.js");  // the temporary folder may itself sit behind a link
  // Both sides are resolved paths, so the link and its target must lead to one name.
  EXPECT_EQ(facts::resolve(dir / "claude"), real);
  EXPECT_EQ(facts::resolve(dir / "missing"), dir / "missing");
  // A relative path comes back as it is, not tied to the folder the test happens to run in.
  EXPECT_EQ(facts::resolve("claude"), "claude");
}

// Runs `text` as the script (in a folder made for it that anyone can write
// to, whoever runs the test) with sh; the script starts tail and says its
// process ID, which `reader` gets once tail runs.
struct Tail {
  testutil::Child sh;
  uint32_t reader = 0;  // 0: failed, as the test's failures say
};
Tail StartTail(const std::string& script, const std::string& text) {
  const std::string open(DirName(script));
  EXPECT_EQ(mkdir(open.c_str(), 0777), 0);
  // The mode given to mkdir is reduced by the process's umask, so it is set again here to make the
  // folder writable for everyone.
  EXPECT_EQ(chmod(open.c_str(), 0777), 0);
  testutil::WriteText(script, text);
  Tail t{testutil::Child::Spawn({"/bin/sh", script})};
  // Waits for the script to print the ID. No line means that the script failed, and the reader
  // stays 0.
  const std::string line = t.sh.ReadLine();
  EXPECT_FALSE(line.empty());
  if (line.empty()) return t;
  const auto reader = static_cast<uint32_t>(std::stoul(line));
  // The ID belongs first to the shell's forked copy, which becomes tail only at its exec. Going on
  // before that would give the caller the shell's image in place of tail's.
  if (testutil::WaitFor([&] { return facts::ImagePath(reader).ends_with("/tail"); })) t.reader = reader;
  EXPECT_NE(t.reader, 0u) << "tail never ran";
  return t;
}

// A real shell running a script from a folder anyone can write to, and the
// program that script started, judged through the default fact hooks and the
// code-signing stand-in.
TEST(RealChain, ScriptInWritableFolder) {
  const std::string tool = QVL_CODESIGN_TOOL;
  struct stat st {};
  ASSERT_EQ(stat(tool.c_str(), &st), 0) << tool;
  // A copy of the whole table, which Restore puts back below. The change is global and would
  // otherwise reach later tests.
  auto saved = platform::Programs;
  platform::Programs[std::string(provenance::kCodesign)] = tool;
  testutil::TempDir dir;
  setenv("QVL_CODESIGN_REGISTRY", (dir / "registry").c_str(), 1);
  // Undone by a destructor, because a failed ASSERT leaves the test early. The signature cache and
  // the judgements are emptied too, as they hold answers obtained with the test's signing tool.
  // Declared after `dir`, it runs before that folder is removed.
  struct Restore {
    decltype(saved)& s;
    ~Restore() {
      platform::Programs = s;
      unsetenv("QVL_CODESIGN_REGISTRY");
      provenance::forgetCache();
      forgetTraces();
    }
  } restore{saved};

  const std::string script = dir / "open/run.sh";
  // "$!" is the ID of the tail just put in the background. "wait" keeps the shell alive as tail's
  // parent; without it the shell would end, and the script would be missing from the live chain.
  Tail tail = StartTail(script, "tail -f /dev/null &\necho $!\nwait\n");
  const uint32_t reader = tail.reader;
  ASSERT_NE(reader, 0u);
  const std::string image = facts::ImagePath(reader);

  auto links = chain(reader, image);
  // At least tail, the shell and this test. What started the test lies further out and varies, so
  // the exact length isn't checked.
  ASSERT_GE(links.size(), 3u);
  EXPECT_EQ(links[0].pid, reader);
  EXPECT_EQ(links[0].kind, kTool);
  EXPECT_TRUE(links[0].sig.Valid) << links[0].sig.String();
  EXPECT_EQ(links[0].sig.Signer, "Apple");
  EXPECT_EQ(links[1].pid, tail.sh.UPid());
  EXPECT_EQ(links[1].kind, kShell);
  EXPECT_EQ(links[1].code, kCodeScript);
  EXPECT_EQ(links[1].script, script);
  EXPECT_FALSE(links[1].scriptRO);
  EXPECT_EQ(links[2].pid, static_cast<uint32_t>(getpid()));

  const origin o = trace(image, reader);
  EXPECT_EQ(o.tier, "critical");
  // The shell's name is taken from the link, as /bin/sh leads to different programs on different
  // systems.
  EXPECT_EQ(o.reasons, (std::vector<std::string>{"tail was started by " + script + " (run by " + links[1].name +
                                                     "), a script in a folder you can write to: what tail reads, that "
                                                     "script gets",
                                                 "signed by Apple"}));
  // Only trace() stores a judgement; the chain() call above left none.
  EXPECT_EQ(tracesSize(), 1u);
}

// The gate's look at a real chain reads each process's start time, parent
// and terminal in one look through the live hooks: what it sees and keeps is
// what the hooks read one by one give, and the script still holds the reader.
TEST(RealChain, TheGatesOneLookReadsWhatTheHooksDo) {
  testutil::TempDir dir;
  const std::string script = dir / "open/run.sh";
  // A second shell between the script and tail, so the link that counts is not the reader's direct
  // parent. Both waits, the inner "wait" and the outer shell waiting for the inner, keep the chain
  // alive.
  Tail tail = StartTail(script, "sh -c 'tail -f /dev/null & echo $!; wait'\n");
  const uint32_t reader = tail.reader;
  ASSERT_NE(reader, 0u);
  const std::string image = facts::ImagePath(reader);

  struct Read {
    std::vector<link> links;
    std::vector<procFacts> kept;
    std::string finding;
  };
  // Forgets before and after, so each look reads the processes themselves and not what the other
  // one kept. The cheap chain() stores what it read, which is why seenProcess() can then give the
  // facts back.
  auto look = [&] {
    forgetSeen();
    Read r{.links = chain(reader, image, Look::cheap)};
    for (const link& l : r.links)
      if (auto f = seenProcess(l.pid)) r.kept.push_back(*f);
    r.finding = UnvouchedStart(reader, image);
    forgetSeen();
    return r;
  };
  const Read once = look();
  Read byHook;
  {
    // The wrapper gives the same times as the default hook, so any difference between the two
    // results comes from the way of reading.
    Override<decltype(facts::CreateTime)> each{facts::CreateTime, [](uint32_t p) { return facts::createTime(p); }};
    byHook = look();
  }
  // Checked with ASSERT, since links[2] is used without a further check below.
  ASSERT_GE(once.links.size(), 4u);  // tail, sh, the script's sh, this test
  ASSERT_EQ(once.links.size(), byHook.links.size());
  for (size_t i = 0; i < once.links.size(); ++i) {
    const link &a = once.links[i], &b = byHook.links[i];
    SCOPED_TRACE(a.image);
    EXPECT_EQ(a.pid, b.pid);
    EXPECT_EQ(a.image, b.image);
    EXPECT_EQ(a.tty, b.tty);
    EXPECT_EQ(a.rootOnly, b.rootOnly);
    EXPECT_EQ(a.code, b.code);
    EXPECT_EQ(a.script, b.script);
  }
  ASSERT_EQ(once.kept.size(), byHook.kept.size());
  for (size_t i = 0; i < once.kept.size(); ++i) {
    EXPECT_EQ(once.kept[i].started, byHook.kept[i].started);
    // Two failed reads would both give 0 and look equal, so the time must also be a real one.
    EXPECT_NE(once.kept[i].started, 0);
    EXPECT_EQ(once.kept[i].ppid, byHook.kept[i].ppid);
  }
  // Link 0 is tail and link 1 the inner shell with its code on the command line; the script
  // belongs to link 2. The finding names this script, so the look goes on past the inner shell.
  EXPECT_EQ(once.links[2].script, script);
  EXPECT_NE(once.finding.find(script + " (run by "), std::string::npos) << once.finding;
  EXPECT_EQ(once.finding, byHook.finding);
}

}  // namespace
}  // namespace qvl::classify

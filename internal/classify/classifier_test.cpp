/*
 * Pins how the classifier judges a program that read a decoy, using a made-up process table
 * instead of the machine's real processes. The fixture swaps the start chain's fact hooks for
 * lambdas over two maps, so a test fills in images and sigs and then asks for a verdict. Tables of
 * cases go through Prelim and Final, then through the narrower questions about sweeps, tricks,
 * owners and places, and are compared with verdicts built by the small helpers. Remembered start
 * chains are dropped around each fixture test, and between cases that reuse a pid. The closing
 * tests cover name matching and the stored JSON form, which need no process table.
 */
#include "classify/classifier.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <optional>

#include "base/hooks.h"
#include "base/testutil.h"
#include "base/text.h"
#include "classify/internal.h"
#include "classify/tables.h"
#include "procinfo/procinfo.h"

namespace qvl::classify {
namespace {

using namespace detail;

using provenance::Result;
using Rule = config::IgnoreRule;

Result Apple() { return {.Signed = true, .Valid = true, .Signer = "Apple"}; }
// Only the coding agent case passes an ID; everywhere else it stays empty.
Result Dev(std::string signer, std::string id = "") {
  return {.Signed = true, .Valid = true, .Signer = std::move(signer), .ID = std::move(id)};
}
// A valid-looking signer text under a signature that does not hold.
Result Broken(std::string signer) {
  // Valid is left unset while Signer is filled in. This lets a test show that a fitting signer
  // text counts for nothing without a valid signature: signer rules, sweep exemptions and the
  // vendor look-up all turn it down.
  return {.Signed = true, .Signer = std::move(signer), .Error = "untrusted authority"};
}
// Signed and Valid stay unset, and Unknown keeps this apart from a program that was checked and
// found unsigned. The cases pass slow, error, busy or big as the reason.
Result Unchecked(std::string why) {
  return {.Error = "not checked: checking it took too long", .Unknown = true, .Unchecked = std::move(why)};
}

// The decoy's OwnerSigner is a lower-case fragment of this text, so the owner cases also pin that
// signers are compared by containment and without regard to case.
const std::string kGoogle = "Developer ID Application: Google LLC (EQHXZ8M8AV)";
const std::string kChrome = "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome";
const std::string kTool = "/Applications/Tool.app/Contents/MacOS/Tool";
const std::string kStealer = "/Users/me/Downloads/Installer";
// The RootOnly hook answers true for paths below this folder and false for everything else.
const std::string kRootOnlyDir = "/opt/owner";  // only an administrator can change what lies here

// Sets the tier and reasons only; the helpers and cases that need a flag set it on the returned
// value.
Verdict V(config::Tier tier, std::vector<std::string> reasons) {
  return {.Tier = std::move(tier), .Reasons = std::move(reasons)};
}
// A rule match is expected to replace the start chain's reasons, so there is one reason and no
// signature line. Ignored and ByRule go together here.
Verdict ByRule(std::string reason = "matches your ignore rule") {
  Verdict v = V(config::kInfo, {std::move(reason)});
  v.Ignored = v.ByRule = true;
  return v;
}
// What the start chain says of a one-link chain: a signed program in
// Applications, or an unsigned one in the downloads.
Verdict Installed(const Result& sig) { return V(config::kInfo, {"installed program", sig.String()}); }
// The error appears twice in the expected verdict: inside the sentence and again as the signature
// reason. With "untrusted authority" both places change.
Verdict Stealer(const std::string& error = "unsigned") {
  return V(config::kCritical,
           {"program with no valid signature (" + error + "), running from /Users/me/Downloads: typical of stealers",
            error});
}

// The owner's name is written with capitals here, while cases use GOOGLE CHROME and google chrome
// in the path: names are matched in any case. OwnerDirs adds a per-user install folder to the
// places that count anyway.
const Bait kChromeProfile = {.ID = "chrome-profile",
                             .OwnerExes = {"Google Chrome"},
                             .OwnerSigner = "google llc",
                             .OwnerDirs = {"/Users/me/Applications"}};

// A made-up process table behind the start chain's fact hooks: every program
// the tests judge is process 100, started by launchd, signed as the case says.
class Classify : public ::testing::Test {
 protected:
  // Results kept from an earlier test could otherwise answer for pid 100, which nearly all tests
  // reuse for different programs.
  void SetUp() override { forgetTraces(); }
  void TearDown() override { forgetTraces(); }

  // The hooks below read these maps through this at the moment of the call, so a test may reassign
  // them at any point. They are declared before the hooks because members are destroyed in reverse
  // order: the maps outlive the lambdas that use them.
  std::map<uint32_t, std::string> images;
  std::map<std::string, Result> sigs;  // absent: unsigned
  std::atomic<int> verifies{0};

  // Looks a key up without inserting it, unlike operator[], and gives a default value when it is
  // absent: an empty path for an unknown pid, an unsigned Result for an unlisted path.
  template <class M>
  static typename M::mapped_type At(const M& m, const typename M::key_type& k) {
    auto it = m.find(k);
    return it == m.end() ? typename M::mapped_type{} : it->second;
  }
  // Parent 1 for every pid keeps the chain to a single link above the judged program. Together
  // with no terminal and /dev/null as standard input, this is the setting in which the curl case
  // expects "started in the background (by the system)".
  Override<decltype(facts::ParentPID)> g1{facts::ParentPID, [](uint32_t) { return uint32_t{1}; }};
  Override<decltype(facts::ImagePath)> g2{facts::ImagePath, [this](uint32_t pid) { return At(images, pid); }};
  Override<decltype(facts::Args)> g3{facts::Args, [](uint32_t) { return std::vector<std::string>(); }};
  Override<decltype(facts::Cwd)> g4{facts::Cwd, [](uint32_t) { return std::string("/Users/me"); }};
  Override<decltype(facts::Stdin)> g5{facts::Stdin, [](uint32_t) { return std::string("/dev/null"); }};
  Override<decltype(facts::TTY)> g6{facts::TTY, [](uint32_t) { return int64_t{0}; }};
  // The creation time is the same for every process, so nothing in the facts marks pid 100 as a
  // new process from one case to the next. Judgement therefore has to forget traces itself.
  Override<decltype(facts::CreateTime)> g7{facts::CreateTime, [](uint32_t) { return int64_t{1000}; }};
  Override<decltype(facts::Verify)> g8{facts::Verify, [this](const std::string& path) {
                                         ++verifies;
                                         return At(sigs, path);
                                       }};
  // The added slash limits the match to what lies inside the folder: /opt/owner/tool passes,
  // /opt/ownerX/tool does not.
  Override<decltype(facts::RootOnly)> g9{facts::RootOnly,
                                         [](const std::string& path) { return path.starts_with(kRootOnlyDir + "/"); }};
  Override<decltype(facts::Environ)> g10{facts::Environ, [](uint32_t) { return std::vector<std::string>(); }};
  // Paths resolve to themselves, because most of the programs named in the tests need not exist on
  // disk.
  Override<decltype(facts::Resolve)> g11{facts::Resolve, [](const std::string& p) { return p; }};
};

// Every step of the judgement, through Prelim (no signature result) and
// Final, with the classifier's own hooks standing in for the engine's.
TEST_F(Classify, Judgement) {
  // SharedSDK is what opens the way to the credential look-up verdict; kPlain has neither that nor
  // an owner, so it leaves the outcome to rules and the start chain.
  const Bait kKeys = {.ID = "aws-keys", .SharedSDK = true};
  const Bait kPlain = {.ID = "passwords"};
  const Rule kToolRule = {.Path = "/Applications/*.app/**"};
  const bool kPrelim = false, kFinal = true;
  // The signature line is always the second reason in these warnings, after the sentence that
  // explains them.
  auto warnBy = [](std::string reason, const Result& sig) {
    return V(config::kWarn, {std::move(reason), sig.String()});
  };
  auto owner = [] {
    // The reason quotes the full signer text rather than the fragment the decoy lists, and no
    // separate signature line follows it.
    Verdict v = V(config::kWarn, {"the genuine " + kGoogle +
                                  " app read its own (decoy) data: it looks like you installed it, so this decoy is "
                                  "being retired. If you didn't install it, something is trying to switch that bait "
                                  "off"});
    // DecoyOwner is what sets this verdict apart from an ordinary warning: the program is genuine
    // and the decoy is the thing to retire.
    v.DecoyOwner = true;
    return v;
  };
  // One judgement and its expected verdict. file feeds the Verify hook and, unless told is given,
  // also Final, so told is the way to make the two disagree. In "unchecked, no owner" the chain
  // finds an unsigned file while Final is handed an unchecked result; the expected reason still
  // says "unsigned", which comes from the chain.
  struct Case {
    std::string what;
    // Every condition a rule sets has to hold: "path and other hash" fails on the hash although
    // the path fits. A command line, a folder or a note alone matches nothing. Command lines are
    // compared without regard to case or outer blanks, and the first fitting rule supplies the
    // note.
    std::vector<Rule> rules;
    // An empty path stands for the kernel and yields the same fixed warning from Prelim and Final,
    // whatever the rules, decoy or signature.
    std::string path;
    // Ownership takes name, place and signer together. The genuine signature run from Downloads
    // falls back to the start chain's warning, and so does the right place with another signer,
    // which ends as an ordinary installed program.
    Bait bait;
    Result file;  // the program's signature, as the start chain finds it
    // Prelim gets no signature, so whatever depends on one must wait for Final. The signer rule,
    // the genuine owner and the kit's file each have a "before the check" case that expects the
    // plain installed verdict instead.
    bool final;   // Final with the file's signature, else Prelim
    Verdict want;
    std::optional<Result> told = {};  // what the engine hands Final instead
  } cases[] = {
      // Ignore rules.
      {"path rule", {kToolRule}, kTool, kPlain, Dev("X"), kPrelim, ByRule()},
      {"note", {{.Path = kTool, .Note = "backup job"}}, kTool, kPlain, Dev("X"), kFinal,
       ByRule("matches your ignore rule (backup job)")},
      {"first rule wins",
       {{.Path = "/Applications/**", .Note = "first"}, {.Path = kTool, .Note = "second"}},
       kTool, kPlain, Dev("X"), kFinal, ByRule("matches your ignore rule (first)")},
      {"pattern misses", {{.Path = "/Applications/*"}}, kTool, kPlain, Dev("X"), kFinal, Installed(Dev("X"))},
      {"command line only", {{.CommandLine = "tool --sync"}}, kTool, kPlain, Dev("X"), kFinal, Installed(Dev("X"))},
      {"folder only", {{.Dir = "/Applications"}}, kTool, kPlain, Dev("X"), kFinal, Installed(Dev("X"))},
      {"note only", {{.Note = "anything"}}, kTool, kPlain, Dev("X"), kFinal, Installed(Dev("X"))},
      {"path and command line", {{.Path = kTool, .CommandLine = "  TOOL --Sync "}}, kTool, kPlain, Dev("X"), kFinal,
       ByRule()},
      {"path and other command line", {{.Path = kTool, .CommandLine = "tool --all"}}, kTool, kPlain, Dev("X"),
       kFinal, Installed(Dev("X"))},
      {"other decoys only", {{.Path = kTool, .Baits = {"ssh-keys"}}}, kTool, kPlain, Dev("X"), kFinal,
       Installed(Dev("X"))},
      {"this decoy in any case", {{.Path = kTool, .Baits = {"ssh-keys", "PASSWORDS"}}}, kTool, kPlain, Dev("X"),
       kFinal, ByRule()},
      {"signer before the check", {{.Signer = "tool maker"}}, kTool, kPlain, Dev("Tool Maker"), kPrelim,
       Installed(Dev("Tool Maker"))},
      {"signer", {{.Signer = "tool maker"}}, kTool, kPlain, Dev("Developer ID Application: TOOL MAKER (T1)"), kFinal,
       ByRule()},
      {"signer not valid", {{.Signer = "tool maker"}}, kStealer, kPlain, Broken("Tool Maker Inc"), kFinal,
       Stealer("untrusted authority")},
      {"other signer", {{.Signer = "tool maker"}}, kTool, kPlain, Dev("Other"), kFinal, Installed(Dev("Other"))},
      {"hash", {{.SHA256 = "ABCDEF"}}, kTool, kPlain, Dev("X"), kFinal, ByRule()},
      {"other hash", {{.SHA256 = "abcd00"}}, kTool, kPlain, Dev("X"), kFinal, Installed(Dev("X"))},
      {"path and other hash", {{.Path = kTool, .SHA256 = "abcd00"}}, kTool, kPlain, Dev("X"), kFinal,
       Installed(Dev("X"))},

      // No program.
      {"kernel", {}, "", kPlain, {}, kPrelim,
       V(config::kWarn, {"read by the kernel: usually a remote read over a network share (SMB)"})},
      {"kernel, final", {kToolRule}, "", kChromeProfile, Apple(), kFinal,
       V(config::kWarn, {"read by the kernel: usually a remote read over a network share (SMB)"})},

      // The owner's place while the check was cut short.
      {"owner unchecked", {}, kChrome, kChromeProfile, Dev(kGoogle), kFinal,
       V(config::kWarn,
         {"google chrome is where the genuine app installs and read that app's (decoy) data, but QVL couldn't check "
          "its signature just then: not frozen for that, and the decoy stays",
          "no valid signature: not checked: checking it took too long"}),
       Unchecked("slow")},
      {"unchecked, elsewhere", {}, "/Users/me/Downloads/Google Chrome", kChromeProfile, Dev(kGoogle), kFinal,
       warnBy("Google Chrome is signed, but runs from /Users/me/Downloads, where downloads land, rather than from "
              "Applications",
              Dev(kGoogle)),
       Unchecked("error")},
      {"unchecked, no owner", {}, kStealer, kPlain, {}, kFinal, Stealer(), Unchecked("busy")},
      {"owner too big to check", {}, kStealer, {.OwnerExes = {"installer"}, .OwnerSigner = "x"}, {}, kFinal,
       Stealer(), Unchecked("big")},

      // The genuine owner.
      {"genuine owner", {}, kChrome, kChromeProfile, Dev(kGoogle), kFinal, owner()},
      {"owner in its own folder", {}, "/Users/me/Applications/Google Chrome.app/Contents/MacOS/GOOGLE CHROME",
       kChromeProfile, Dev(kGoogle), kFinal, owner()},
      {"owner's name signed by another", {}, kChrome, kChromeProfile, Dev("Someone Else"), kFinal,
       Installed(Dev("Someone Else"))},
      {"owner's name elsewhere", {}, "/Users/me/Downloads/Google Chrome", kChromeProfile, Dev(kGoogle), kFinal,
       warnBy("Google Chrome is signed, but runs from /Users/me/Downloads, where downloads land, rather than from "
              "Applications",
              Dev(kGoogle))},
      {"owner before the check", {}, kChrome, kChromeProfile, Dev(kGoogle), kPrelim, Installed(Dev(kGoogle))},
      {"fake profile", {}, kChrome,
       {.ID = "chrome-extra", .OwnerExes = {"google chrome"}, .OwnerSigner = "Google", .Unadopted = true},
       Dev(kGoogle), kFinal,
       [&] {
         // Name, place and signer all fit the owner here, yet Unadopted turns the result into a
         // warning and keeps the decoy from being retired. The sentence spells the program in
         // lower case although the path has capitals.
         Verdict v = warnBy("google chrome opened a fake profile that isn't one of its own: the browser only opens "
                            "the profiles it knows, so this is something else going through its data (an add-on "
                            "tool, or code running inside it)",
                            Dev(kGoogle));
         // Host accompanies the suspicion that foreign code is acting from within a genuine
         // program.
         v.Host = true;
         return v;
       }()},

      // A vendor kit's credential look-up.
      {"vendor kit", {}, kTool, kKeys, Dev("Tool Maker"), kFinal,
       [] {
         // The name in brackets is the signer, not the file name. The neighbouring cases bound
         // this leniency: an interpreter, curl, an unsigned program and a Prelim call at the same
         // decoy all get the start chain's verdict.
         Verdict v = V(config::kInfo, {"signed program (Tool Maker) doing the standard SDK credential lookup"});
         v.Ignored = true;
         return v;
       }()},
      {"interpreter at a kit's file", {}, "/usr/local/bin/Python3", kKeys, Dev("Python Software Foundation"), kFinal,
       Installed(Dev("Python Software Foundation"))},  // a name known only in lower case is no kit user
      {"tool at a kit's file", {}, "/usr/bin/curl", kKeys, Apple(), kFinal,
       warnBy("curl was started in the background (by the system), not typed at a terminal: it reads whatever it's "
              "told to",
              Apple())},
      {"kit's file before the check", {}, kTool, kKeys, Dev("Tool Maker"), kPrelim, Installed(Dev("Tool Maker"))},
      {"unsigned at a kit's file", {}, kStealer, kKeys, {}, kFinal, Stealer()},

      // The start chain.
      {"built-in", {}, "/System/Library/Frameworks/CoreServices.framework/mdworker_shared", kPlain, Apple(), kFinal,
       [] {
         // The file name is quoted inside the sentence, and no signature line follows.
         Verdict v = V(config::kInfo, {"built-in: macOS background service (mdworker_shared: Spotlight, Time "
                                       "Machine, iCloud Drive, Quick Look\u2026)"});
         // Builtin records that the program was recognised rather than matched by a rule, so
         // ByRule stays unset.
         v.Ignored = v.Builtin = true;
         return v;
       }()},
      {"coding agent", {}, "/Applications/Cursor.app/Contents/MacOS/Cursor", kPlain,
       Dev("Anysphere, Inc. (VDXQ22DGB9)", "com.todesktop.230313mzl4w4u92"), kFinal,
       [] {
         // This is an informational verdict but not an ignored one: the read is still noted, and
         // NoStop carries the promise not to stop the program.
         Verdict v = V(config::kInfo,
                       {"Cursor is part of Cursor, a coding agent (Anysphere, Inc. (VDXQ22DGB9)): reading and "
                        "searching your files is its job, so QVL only notes it and never stops it",
                        "signed by Anysphere, Inc. (VDXQ22DGB9)"});
         v.Agent = "Cursor";
         v.NoStop = true;
         return v;
       }()},
  };

  // Counting the calls guards the cases that expect no match. Those would pass just as well if the
  // hash or command line were never asked for.
  int hashes = 0, lines = 0;
  for (const auto& c : cases) {
    // Each case puts a different program behind pid 100, so a chain remembered from the previous
    // case would give the wrong verdict.
    forgetTraces();
    // Assigning whole maps also removes the previous case's entries.
    images = {{100, c.path}};
    sigs = {{c.path, c.file}};
    // A fresh classifier per case keeps rules from carrying over. The hooks know one digest and
    // one command line: the rule's "ABCDEF" fits "abcdef" for the tool, and any other path gets an
    // empty digest.
    Classifier cl{.Ignore = c.rules,
                  .Hash = [&](const std::string& path) {
                    ++hashes;
                    return path == kTool ? std::string("abcdef") : std::string();
                  },
                  .CommandLine = [&](uint32_t pid) {
                    ++lines;
                    return pid == 100 ? std::string("tool --sync") : std::string();
                  }};
    // told wins over file when it is present; Prelim takes neither.
    const Verdict got = !c.final ? cl.Prelim(c.path, 100, c.bait)
                                 : cl.Final(c.path, 100, c.bait, c.told ? *c.told : c.file);
    // The verdict is printed as JSON on failure, next to the case's name.
    EXPECT_EQ(got, c.want) << c.what << ": " << jsonf::Dump(jsonf::Encode(got), -1);
  }
  EXPECT_GT(hashes, 0);
  EXPECT_GT(lines, 0);
}

// Rules that need a hook the engine left unset never match; a hash rule
// matches the program file's real content, whatever the case of its digits,
// and stops matching once the file changes.
TEST_F(Classify, HashAndCommandLineHooks) {
  // A real file is needed here because FileSHA256 reads from disk, unlike the made-up programs in
  // the other tests.
  testutil::TempDir dir;
  const std::string prog = dir.Path() + "/sync";
  testutil::WriteText(prog, "#!/bin/sh\n");
  // The expected digest comes from the same function the hook calls, so the test depends on the
  // content matching and not on a digest written down here.
  auto sum = procinfo::FileSHA256(prog);
  ASSERT_TRUE(sum);
  const Bait bait = {.ID = "passwords"};
  const Result sig = Dev("X");
  sigs[prog] = sig;
  images[100] = prog;

  // The second rule's path fits, but its command line cannot be read without the hook. A condition
  // that cannot be checked counts as not met, so the rule as a whole does not apply.
  Classifier unset{.Ignore = {{.SHA256 = *sum}, {.Path = prog, .CommandLine = "sync"}}};
  EXPECT_FALSE(unset.Final(prog, 100, bait, sig).ByRule);

  // The digest is turned to upper case here while the hook returns it as computed, which is what
  // tests the comparison of digits in any case.
  Classifier cl{.Ignore = {{.SHA256 = ToUpper(*sum), .Note = "by content"}},
                .Hash = [](const std::string& p) {
                  // A failed read becomes an empty string, the value the last check in this test
                  // relies on.
                  auto r = procinfo::FileSHA256(p);
                  return r ? *r : std::string();
                }};
  EXPECT_EQ(cl.Final(prog, 100, bait, sig), ByRule("matches your ignore rule (by content)"));
  EXPECT_TRUE(cl.Prelim(prog, 100, bait).ByRule);  // the content needs no signature
  // Same classifier, same path, new content: the digest has to be taken again for each judgement,
  // or the rule would go on covering the replaced program.
  testutil::WriteText(prog, "#!/bin/sh\ncat ~/.ssh/id_rsa\n");
  EXPECT_FALSE(cl.Final(prog, 100, bait, sig).ByRule);
  ASSERT_EQ(unlink(prog.c_str()), 0);
  EXPECT_FALSE(cl.Final(prog, 100, bait, sig).ByRule);  // unreadable: an empty hash matches nothing
}

TEST_F(Classify, SweepsAndTricks) {
  const std::string indexer = "/System/Library/Frameworks/CoreServices.framework/mdworker_shared";
  sigs = {{indexer, Apple()}, {kTool, Dev("Tool Maker")}};
  images = {{100, indexer}, {101, kTool}};
  const Result valid = Dev("Tool Maker"), broken = Broken("Tool Maker");
  // The rules overlap on purpose. The tool is covered by a rule limited to one decoy and by an
  // unrestricted signer rule; the lister is covered by a rule that allows tricks and by one that
  // does not.
  const Classifier cl{.Ignore = {
                          {.Path = "/Applications/Tool.app/**", .Baits = {"ssh-keys"}, .Tricks = true},
                          {.Signer = "tool maker"},
                          {.Path = "/Users/me/bin/*", .Tricks = true},
                          {.Path = "/Users/me/bin/lister"},
                      }};
  struct Case {
    std::string path;
    uint32_t pid;
    // Null means the signature has not been checked yet. The pointers refer to the locals above,
    // which outlive the table.
    const Result* sig;
    bool sweep;
  } sweeps[] = {
      {indexer, 100, nullptr, true},              // the chain's mark
      {kTool, 101, &valid, true},                 // the signer rule lists no decoys
      {kTool, 101, nullptr, false},               // the signer rule needs a result
      {kTool, 101, &broken, false},               // ... with a valid signature
      {"/Users/me/bin/lister", 102, nullptr, true},
      {"/Users/me/bin/sub/lister", 102, nullptr, false},
      {"", 0, nullptr, false},
  };
  // With a null signature the tool's path still fits the first rule, but that rule names decoys
  // and so cannot exempt a sweep. The lister one folder deeper fails because a single star does
  // not cross a slash.
  for (const auto& c : sweeps) EXPECT_EQ(cl.SweepExempt(c.path, c.pid, c.sig), c.sweep) << c.path;
  // A rule restricted to some decoys never exempts a sweep, even where it
  // covers the program.
  const Classifier some{.Ignore = {{.Path = "/Users/me/bin/*", .Baits = {"ssh-keys"}}}};
  EXPECT_FALSE(some.SweepExempt("/Users/me/bin/lister", 102, nullptr));
  // The same rule does apply once the decoy it names is the one being read, and Prelim is enough
  // because a path needs no signature.
  EXPECT_TRUE(some.Prelim("/Users/me/bin/lister", 102, {.ID = "ssh-keys"}).ByRule);

  struct Trick {
    std::string path;
    std::string bait;
    // Only the tool's cases carry a signature; the lister's path rule works without one.
    const Result* sig;
    bool allowed;
  } tricks[] = {
      {kTool, "SSH-KEYS", &valid, true},
      {kTool, "passwords", &valid, false},   // the tricks rule covers other decoys; the signer rule has no tricks
      {"/Users/me/bin/lister", "passwords", nullptr, true},
      {"/Users/me/bin/lister", "", nullptr, true},
      {"/Users/me/other/lister", "passwords", nullptr, false},
  };
  // Decoy names are compared in any case, so "SSH-KEYS" fits "ssh-keys". An empty decoy name is
  // still covered by a rule that lists no decoys.
  for (const auto& c : tricks) EXPECT_EQ(cl.TricksAllowed(c.path, 100, c.bait, c.sig), c.allowed) << c.path;
  // A valid signature alone allows nothing; it takes a rule that says so.
  EXPECT_FALSE(Classifier{}.TricksAllowed(kTool, 100, "ssh-keys", &valid));
}

TEST_F(Classify, OwnersAndPlaces) {
  // No rules and no hooks of its own: ownership and place are decided from the path, the decoy and
  // the fixture's facts.
  const Classifier cl;
  struct Case {
    std::string path;
    Bait bait;
    // A candidate has the right name in the right place. No signature is passed, so the decoy's
    // OwnerSigner is not settled here; that is left to Final.
    bool owner;
  } cases[] = {
      {kChrome, kChromeProfile, true},                                      // an installed place
      {"/Users/me/Applications/Google Chrome.app/Contents/MacOS/google chrome", kChromeProfile, true},
      // folders are compared exactly: named like the install folder but for case is another folder
      {"/Users/Me/applications/Google Chrome.app/Contents/MacOS/google chrome", kChromeProfile, false},
      {"/Users/me/ApplicationsX/Google Chrome", kChromeProfile, false},     // strictly inside the folder
      {"/Users/me/Applications", {.OwnerExes = {"Applications"}, .OwnerDirs = {"/Users/me/Applications"}}, false},
      {kRootOnlyDir + "/Google Chrome", kChromeProfile, true},              // only an administrator can change it
      {"/Users/me/Downloads/Google Chrome", kChromeProfile, false},
      {"/Users/me/Downloads/Google Chrome", {.OwnerExes = {"Google Chrome"}}, true},  // anywhere
      {"/Applications/Chrome.app/Contents/MacOS/Chrome", kChromeProfile, false},
      {"", {.OwnerExes = {""}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(cl.OwnerCandidate(c.path, c.bait), c.owner) << c.path;

  struct Place {
    std::string path;
    // These are not opposites. An installed tool and one in the administrator's folder are neither
    // part of the system nor writable by the user, and an empty path is neither as well.
    bool system, writable;
  } places[] = {
      {"/usr/bin/curl", true, false},
      {"/System/Library/CoreServices/Finder.app/Contents/MacOS/Finder", true, false},
      {kTool, false, false},
      {kRootOnlyDir + "/tool", false, false},
      {"/Users/me/bin/tool", false, true},
      {"", false, false},
  };
  for (const auto& c : places) {
    EXPECT_EQ(cl.SystemBinary(c.path), c.system) << c.path;
    EXPECT_EQ(cl.UserWritable(c.path), c.writable) << c.path;
  }

  const std::string finder = "/System/Library/CoreServices/Finder.app/Contents/MacOS/Finder";
  const std::string fake = "/Users/me/Finder";
  sigs = {{finder, Apple()}, {fake, Dev("Someone (ABC)")}};
  // The genuine system program is protected, while a file of the same name in a user's folder with
  // another signer is not. An empty path counts as protected, so an unidentified process falls on
  // the cautious side.
  EXPECT_TRUE(cl.ProtectedProcess(finder));
  EXPECT_FALSE(cl.ProtectedProcess(fake));
  EXPECT_TRUE(cl.ProtectedProcess(""));
}

// Plain TEST without the fixture: these functions work from a name or a Result alone and ask for
// no process facts.
TEST(Names, ScriptHostsAndVendors) {
  struct Host {
    std::string path;
    bool host;
  } hosts[] = {
      {"/usr/local/bin/Python", true},  // its lower-case twin is known
      {"/opt/homebrew/bin/python3.12", true},
      {"/usr/bin/CURL", true},
      {"/usr/local/bin/Rscript", false},  // known only as written, never as lower case
      {"/Applications/Tool.app/Contents/MacOS/Tool", false},
      {"", false},
  };
  for (const auto& c : hosts) EXPECT_EQ(ScriptHost(c.path), c.host) << c.path;

  // The signer text has capitals and a doubled blank and is still recognised, and the answer is
  // the vendor's usual spelling. The same text under a broken signature names no vendor.
  EXPECT_EQ(SecurityVendor(Dev("KASPERSKY  LAB")), "Kaspersky");
  EXPECT_EQ(SecurityVendor(Broken("KASPERSKY  LAB")), "");
  EXPECT_EQ(SecurityVendor(Dev("Tool Maker")), "");
  EXPECT_EQ(SecurityVendor(Dev("")), "");

  // Three states get three wordings: null is not checked yet, a default Result is unsigned, and a
  // failed signature carries its error.
  EXPECT_EQ(SignatureNote(nullptr), "signature not checked yet");
  const Result unsigned_ = {};
  EXPECT_EQ(SignatureNote(&unsigned_), "unsigned");
  const Result broken = Broken("X");
  EXPECT_EQ(SignatureNote(&broken), "no valid signature: untrusted authority");
}

TEST(VerdictJSON, StoredForm) {
  // tier and reasons are written even when empty, with null for no reasons; flags and texts at
  // their defaults are left out.
  EXPECT_EQ(jsonf::Dump(jsonf::Encode(Verdict{}), -1), R"({"tier":"","reasons":null})");
  // Fields are given non-default values so that each one appears in the output, which pins its
  // stored name and its position.
  const Verdict full = {.Tier = "critical",
                        .Ignored = true,
                        .Reasons = {"one", "two"},
                        .DecoyOwner = true,
                        .Builtin = true,
                        .ByRule = true,
                        .Swept = {"Chrome", "Exodus"},
                        .Evasion = true,
                        .Host = true,
                        .KeepRunning = true,
                        .OnScreen = true,
                        .StartedBy = "zsh",
                        .StartedWhere = "Terminal",
                        .Agent = "Cursor",
                        .NoStop = true,
                        .Elevation = "sudo"};
  EXPECT_EQ(jsonf::Dump(jsonf::Encode(full), -1),
            R"({"tier":"critical","ignored":true,"reasons":["one","two"],"decoyOwner":true,"builtin":true,)"
            R"("byRule":true,"swept":["Chrome","Exodus"],"evasion":true,"host":true,"keepRunning":true,)"
            R"("onScreen":true,"startedBy":"zsh","startedWhere":"Terminal","agent":"Cursor","noStop":true,)"
            R"("elevation":"sudo"})");
  Verdict back;
  // Whatever is stored must read back to an equal verdict, since the JSON form is the only copy
  // after saving.
  ASSERT_TRUE(jsonf::Unmarshal(jsonf::Marshal(full), back));
  EXPECT_EQ(back, full);
  // The tier moves from "critical" to "warn", so the capitalised key was accepted, and the unknown
  // key "later" does not make decoding fail.
  ASSERT_TRUE(jsonf::Unmarshal(R"({"Tier":"warn","reasons":null,"KEEPRUNNING":true,"later":1})", back));
  EXPECT_EQ(back.Tier, "warn");
  EXPECT_TRUE(back.KeepRunning);
}

}  // namespace
}  // namespace qvl::classify

/*
 * Checks how prompts are recognised, judged and remembered, comparing each description and reason
 * as a whole sentence. Recognition is fed plain command lines and real files in a temporary
 * folder. Judgement runs on a made-up process table: a fixture fills maps, and the fact hooks read
 * those maps in place of the system. The keys that a judgement returns are then handed to the
 * window memory, which is how a later check is linked to an earlier window. That memory and the
 * agent setting outlive a single test, so both are reset around each fixture test, and time moves
 * forward when a test changes the clock.
 */
#include "classify/prompts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>

#include "base/hooks.h"
#include "base/testutil.h"
#include "classify/agents.h"
#include "classify/internal.h"

namespace qvl::classify {
namespace {

using namespace detail;

using namespace std::chrono_literals;

// A valid signature of the system's own tools. The chains give it to shells and interpreters too,
// so a bad verdict there comes from what they run or where their input comes from, not from their
// signature.
provenance::Result Apple() { return {.Signed = true, .Valid = true, .Signer = "Apple"}; }
// A valid signature by another developer. The ID may stay empty; the coding agent's app passes one
// along with its signer.
provenance::Result Dev(std::string signer, std::string id = "") {
  return {.Signed = true, .Valid = true, .Signer = std::move(signer), .ID = std::move(id)};
}

// Holds both phrases that hiddenDialog wants in plain text, "display dialog" and "hidden answer".
// Leaving out either one gives nothing, as the "Update finished" row shows.
const std::string kDialog = "display dialog \"Password:\" default answer \"\" with hidden answer";
// One fixed sentence for every osascript window, whether written in AppleScript, JavaScript or
// split over several -e options. It quotes nothing from the script itself.
const std::string kWindowText =
    "a window asking for a password, with what you type hidden (osascript: display dialog \u2026 with hidden answer)";
// Starts with the closing bracket because each row puts the item's name in front of it: "…
// (CHROME" plus this tail makes the full sentence. The name is expected as typed, with its case
// and spaces kept.
const std::string kBrowserKey = "): it unlocks the browser's saved passwords and cookies";

// Rows come in pairs where they can: a command that counts, and a near miss that differs in one
// option or its place. With "sudo -u bob -S" nothing is expected while "sudo --user=bob --stdin"
// is recognised, so a change to option parsing shows up as one failing row.
TEST(PromptOf, CommandLines) {
  struct Case {
    std::string image;
    std::vector<std::string> args;
    PromptKind kind;
    std::string description;  // empty: nothing recognised
  } cases[] = {
      // dscl: the second argument is the data source.
      {"/usr/bin/dscl",
       {"dscl", ".", "-authonly", "alice", "pw"},
       kPromptCheck,
       "checked whether a password is alice's with dscl -authonly"},
      {"/usr/bin/dscl",
       {"dscl", "/Local/Default", "AuthOnly"},
       kPromptCheck,
       "checked whether a password is right with dscl -authonly"},
      {"/usr/bin/dscl", {"dscl", "-authonly", "alice", "pw"}, kPromptNone, ""},
      {"/usr/bin/dscl",
       {"dscl", "-u", "admin", "-P", "pw", ".", "-read", "/Users/x"},
       kPromptCheck,
       "logged in to the directory with a password (dscl -P)"},
      {"/usr/bin/dscl", {"dscl", "-u", "admin", "-p", ".", "-read", "/Users/x"}, kPromptNone, ""},
      {"/usr/bin/dscl", {"dscl", ".", "-read", "/Users/alice"}, kPromptNone, ""},
      // sudo: only its own options count.
      {"/usr/bin/sudo", {"sudo", "-S", "true"}, kPromptCheck, "handed sudo a password through a pipe (sudo -S)"},
      {"/usr/bin/sudo", {"sudo", "", "-kS", "ls"}, kPromptCheck, "handed sudo a password through a pipe (sudo -S)"},
      {"/usr/bin/sudo",
       {"sudo", "--user=bob", "--stdin", "ls"},
       kPromptCheck,
       "handed sudo a password through a pipe (sudo -S)"},
      {"/usr/bin/sudo", {"sudo", "-u", "bob", "-S", "ls"}, kPromptNone, ""},
      {"/usr/bin/sudo", {"sudo", "--", "-S"}, kPromptNone, ""},
      {"/usr/bin/sudo", {"sudo", "--Sx", "ls"}, kPromptNone, ""},
      {"/usr/bin/sudo", {"sudo", "ls", "-S"}, kPromptNone, ""},
      // security
      {"/usr/bin/security",
       {"security", "-v", "dump-keychain"},
       kPromptKeychain,
       "dumped a keychain (security dump-keychain)"},
      {"/usr/bin/security", {"security", "-p", "dump-keychain", "list-keychains"}, kPromptNone, ""},
      {"/usr/bin/security", {"security", "-v"}, kPromptNone, ""},
      {"/usr/bin/security", {"security", "", "dump-keychain"}, kPromptNone, ""},
      {"/usr/bin/security",
       {"security", "unlock-keychain", "-p", "pw", "login.keychain"},
       kPromptKeychain,
       "unlocked a keychain with a password given on its command line (security unlock-keychain -p)"},
      {"/usr/bin/security", {"security", "unlock-keychain", "login.keychain"}, kPromptNone, ""},
      {"/usr/bin/security",
       {"security", "find-generic-password", "-wa", "CHROME"},
       kPromptKeychain,
       "read a browser's key out of your keychain (CHROME" + kBrowserKey},
      {"/usr/bin/security",
       {"security", "find-generic-password", "-s", "Brave Safe Storage", "-w"},
       kPromptKeychain,
       "read a browser's key out of your keychain (Brave Safe Storage" + kBrowserKey},
      {"/usr/bin/security",
       {"security", "find-internet-password", "-g", "-s  Microsoft Edge "},
       kPromptKeychain,
       "read a browser's key out of your keychain (  Microsoft Edge " + kBrowserKey},
      {"/usr/bin/security",
       {"security", "find-generic-password", "-w", "-s", "Slack", "-a", "arc"},
       kPromptKeychain,
       "read a browser's key out of your keychain (arc" + kBrowserKey},
      {"/usr/bin/security", {"security", "find-generic-password", "-s", "Chrome Safe Storage"}, kPromptNone, ""},
      {"/usr/bin/security", {"security", "find-generic-password", "-w", "-s", "Slack Safe Storage"}, kPromptNone, ""},
      // Values of other options are no names, and a "w" inside a value is no option.
      {"/usr/bin/security", {"security", "find-generic-password", "-w", "-D", "chrome"}, kPromptNone, ""},
      {"/usr/bin/security", {"security", "find-generic-password", "-c", "w", "-s", "chrome"}, kPromptNone, ""},
      {"/usr/bin/security", {"security", "delete-generic-password", "-w", "-s", "chrome"}, kPromptNone, ""},
      // osascript
      {"/usr/bin/osascript", {"osascript", "-e", kDialog}, kPromptWindow, kWindowText},
      {"/usr/bin/osascript",
       {"osascript", "-s", "o", "-e", "set p to (DISPLAY   Dialog \"x\" \u00ac", "-e",
        "\tdefault answer \"\" WITH HIDDEN \u00ac", "-eAnswer)"},
       kPromptWindow,
       kWindowText},
      {"/usr/bin/osascript",
       {"osascript", "-l", "JavaScript", "-e",
        "app.displayDialog('Password', {defaultAnswer: '', hiddenAnswer: true})"},
       kPromptWindow,
       kWindowText},
      {"/usr/bin/osascript", {"osascript", "-e", "display dialog \"Update finished\""}, kPromptNone, ""},
      {"/usr/bin/osascript",
       {"osascript", "-e", "display dialog \"x\"", "plain.scpt", "-e", "with hidden answer"},
       kPromptNone,
       ""},
      {"/usr/bin/osascript", {"osascript"}, kPromptNone, ""},  // the script comes from standard input
      {"/usr/bin/osascript", {"osascript", "-"}, kPromptNone, ""},
      {"/usr/bin/osascript", {"osascript", "-e"}, kPromptNone, ""},
      // Names are compared exactly; the first argument stands in for a missing image.
      {"/usr/bin/Security", {"security", "dump-keychain"}, kPromptNone, ""},
      {"", {"/usr/bin/security", "dump-keychain"}, kPromptKeychain, "dumped a keychain (security dump-keychain)"},
      {"/", {"security", "dump-keychain"}, kPromptKeychain, "dumped a keychain (security dump-keychain)"},
      {"/bin/cat", {"cat", "-e", kDialog}, kPromptNone, ""},
  };
  // Failure messages use the last argument as a label, so every row needs at least one argument.
  // The wholly empty start is therefore checked separately after the loop.
  for (const auto& c : cases) {
    const Prompt p = PromptOf(c.image, c.args, "/Users/me");
    EXPECT_EQ(p.kind, c.kind) << c.args.back();
    EXPECT_EQ(p.description, c.description) << c.args.back();
    // A row has no separate flag for this: recognised has to be true exactly when a description is
    // expected.
    EXPECT_EQ(p.recognised, !c.description.empty()) << c.args.back();
    // The tool's name is filled in even when nothing was recognised, so the cat row still yields
    // "cat". With an empty image or "/", the first argument is used, and "/usr/bin/security" gives
    // "security".
    EXPECT_EQ(p.tool, std::string(BaseName(c.image.empty() || c.image == "/" ? c.args[0] : c.image)));
  }
  // No image and no arguments: there is no first argument to fall back on, so PromptOf must cope
  // without reading one.
  const Prompt none = PromptOf("", {}, "");
  EXPECT_FALSE(none.recognised);
  EXPECT_EQ(none.tool, "");
}

// Runs the script reader on real files, since what matters here is how the file system answers:
// links, pipes, folders, devices and relative paths.
TEST(PromptOf, ScriptFiles) {
  testutil::TempDir dir;
  // The zero bytes are added as single characters because a string literal with a zero inside
  // would be cut off there when turned into a std::string. A compiled script carries codes and not
  // the words, so the match has to come from "sysodlog" together with "htxt".
  testutil::WriteText(dir / "compiled.scpt", std::string("FasdUAS") + '\0' + "\x01sysodlog" + '\0' + "htxt");
  // Mixed case, a continuation sign and a Windows line ending between the two phrases: none of
  // these may hide the window from the plain-text match.
  testutil::WriteText(dir / "plain.applescript", "Display Dialog \"Password\" \u00ac\r\n  with Hidden Answer\n");
  testutil::WriteText(dir / "harmless.applescript", "display dialog \"done\"\n");
  // The codes lie past the first 2 MiB, which is all that is read.
  testutil::WriteText(dir / "huge.scpt", std::string(kScriptMax, 'x') + "sysodlog htxt");
  // Links are followed, so this one counts as a window like its target.
  ASSERT_EQ(symlink((dir / "compiled.scpt").c_str(), (dir / "link.scpt").c_str()), 0);
  // Opening a pipe for reading normally waits until someone opens it for writing, and nobody does
  // here. A reader that opened it in the ordinary blocking way would hang the test instead of
  // failing it.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The name ends like a script's, but a folder is no ordinary file, so its content has to come
  // back empty.
  ASSERT_EQ(mkdir((dir / "folder.scpt").c_str(), 0700), 0);

  // A relative script is joined to cwd, which is why "compiled.scpt" is found with the temporary
  // folder and not with an empty one. /dev/zero has no end, so it must be refused for what it is
  // and not merely cut short.
  struct Case {
    std::string script, cwd;
    bool window;
  } cases[] = {
      {dir / "compiled.scpt", "", true},
      {dir / "link.scpt", "", true},
      {"compiled.scpt", dir.Path(), true},
      {"sub/../plain.applescript", dir.Path(), true},
      {"compiled.scpt", "", false},  // relative, with no working folder
      {dir / "harmless.applescript", "", false},
      {dir / "huge.scpt", "", false},
      {dir / "fifo", "", false},
      {dir / "folder.scpt", "", false},
      {dir / "missing.scpt", "", false},
      {"/dev/zero", "", false},
      {"/proc/self/cmdline", "", false},
  };
  for (const auto& c : cases) {
    // In "-ss" the option's value is joined to it. Were the next argument taken as that value, the
    // script would be swallowed and "ignored" read in its place. Arguments after the script belong
    // to the script and don't change the result.
    EXPECT_EQ(osaHiddenDialog({"osascript", "-ss", c.script, "ignored"}, c.cwd), c.window) << c.script;
    // The same script through the public entry, so that the folder and the arguments are also seen
    // to be passed on unchanged.
    EXPECT_EQ(PromptOf("/usr/bin/osascript", {"osascript", c.script}, c.cwd).recognised, c.window) << c.script;
  }
  // The file is kScriptMax bytes, 2,097,152, plus the 13 of "sysodlog htxt". Exactly the first
  // part must come back, which is also why this file is expected to show no window.
  EXPECT_EQ(facts::readScript(dir / "huge.scpt").size(), kScriptMax);
  // Failure looks the same as an empty file to the caller, and hiddenDialog finds nothing in an
  // empty text.
  EXPECT_EQ(facts::readScript(dir / "missing.scpt"), "");
}

// There are two ways to match, and both need a pair: the two codes of a compiled script, or the
// two phrases of a plain one. One half alone gives false.
TEST(PromptOf, HiddenDialogContent) {
  EXPECT_FALSE(hiddenDialog(""));
  EXPECT_TRUE(hiddenDialog("..sysodlog..htxt.."));
  EXPECT_FALSE(hiddenDialog("..sysodlog.."));
  // A continuation sign counts as a gap between words even with no space around it, and so does
  // any run of tabs, signs and line ends. The hyphen in the next case doesn't.
  EXPECT_TRUE(hiddenDialog("DISPLAY\u00acDIALOG x HIDDEN\t\u00ac\r\nANSWER"));
  EXPECT_FALSE(hiddenDialog("display-dialog hidden answer"));
  EXPECT_FALSE(hiddenDialog("display dialog \"x\" default answer \"\""));
  EXPECT_TRUE(hiddenDialog(std::string("\xff\xfe display dialog with hidden answer")));  // bytes that are no text
}

// A made-up process table behind the start chain's fact hooks.
class Prompts : public ::testing::Test {
 protected:
  // One link of a chain as a test writes it down. The defaults describe a background program with
  // no valid signature, no arguments, no terminal and no root, so a row spells out just what
  // differs.
  struct P {
    std::string image;
    provenance::Result sig = {};
    std::vector<std::string> args = {};
    std::string stdinPath = "/dev/null";
    int64_t tty = 0;
    bool rootOnly = false;
    bool root = false;  // runs as root
  };
  // What the hooks answer for one process ID. Signatures and administrator-only marks are missing
  // here because they belong to a path and not to a process; they have their own tables.
  struct Proc {
    std::string image;
    uint32_t ppid = 1;
    std::vector<std::string> args;
    std::string stdinPath;
    int64_t tty = 0;
    std::string cwd = "/Users/me";
    int64_t start = 0;
  };

  // The process is `first`, its parent first+1 and so on; the last one's
  // parent is launchd.
  void Build(const std::vector<P>& ps, uint32_t first = 100) {
    // Three links starting at 100 become 100, 101 and 102 with parents 101, 102 and 1. Earlier
    // entries aren't removed, so clear the tables first when a test builds a second, unrelated
    // chain.
    for (size_t i = 0; i < ps.size(); ++i) {
      const P& p = ps[i];
      const uint32_t pid = first + static_cast<uint32_t>(i);
      // The start time is derived from the ID, so 101 started at 5101. It is known and different
      // for each process, which lets the tests tell exactly which link a key came from.
      procs[pid] = {.image = p.image,
                    .ppid = i + 1 < ps.size() ? pid + 1 : 1,
                    .args = p.args,
                    .stdinPath = p.stdinPath,
                    .tty = p.tty,
                    .start = 5000 + pid};
      // Kept by path: two links with the same image share one signature, and the later one in the
      // chain wins.
      sigs[p.image] = p.sig;
      if (p.rootOnly) rootOnly.insert(p.image);
      if (p.root) roots.insert(pid);
    }
  }
  // Looking up an ID that isn't in the table would add an empty process, so pass one that is
  // already filled in.
  PromptJudgement Judge(PromptKind kind, uint32_t pid = 100) { return JudgePrompt(pid, procs[pid].image, kind); }

  // The agent setting and the remembered windows are shared by the whole test program. Without
  // this a window noted by another test could be linked here, or an agent be judged as an ordinary
  // app.
  void SetUp() override {
    TrustAgents(true);
    forgetWindows();
  }
  // Repeated after the test, because AgentsNotTrusted leaves the setting off and tests outside
  // this fixture don't run SetUp.
  void TearDown() override {
    TrustAgents(true);
    forgetWindows();
  }

  // These tables stand before the Override members on purpose: members are built in order and
  // destroyed in reverse, so the tables exist before the hooks that read them and outlast the
  // Override objects.
  std::map<uint32_t, Proc> procs;
  std::map<std::string, provenance::Result> sigs;  // absent: unsigned
  std::set<std::string> rootOnly;
  std::set<uint32_t> roots;
  // A fixed start, moved by hand. The tests can step over the 15-minute limit to the second
  // without waiting.
  Time now = Time::Unix(1'700'000'000);

  // Turns one field of Proc into a hook. An ID that isn't in the table gives an empty value: no
  // image, no arguments, parent 0. Process 1 is not in the table, so the walk up from the last
  // link finds nothing there.
  template <class T>
  std::function<T(uint32_t)> Fact(T Proc::*field) {
    return [this, field](uint32_t pid) {
      auto it = procs.find(pid);
      return it == procs.end() ? T{} : it->second.*field;
    };
  }
  Override<decltype(facts::ParentPID)> g1{facts::ParentPID, Fact(&Proc::ppid)};
  Override<decltype(facts::ImagePath)> g2{facts::ImagePath, Fact(&Proc::image)};
  Override<decltype(facts::Args)> g3{facts::Args, Fact(&Proc::args)};
  Override<decltype(facts::Cwd)> g4{facts::Cwd, Fact(&Proc::cwd)};
  Override<decltype(facts::Stdin)> g5{facts::Stdin, Fact(&Proc::stdinPath)};
  Override<decltype(facts::TTY)> g6{facts::TTY, Fact(&Proc::tty)};
  // These start times become the second half of each PromptKey, so the expected keys below depend
  // on the 5000 + ID rule in Build.
  Override<decltype(facts::CreateTime)> g7{facts::CreateTime, Fact(&Proc::start)};
  // Asked by path, unlike the hooks above. A path that no test has mentioned gives an empty
  // result, which is judged as unsigned.
  Override<decltype(facts::Verify)> g8{facts::Verify, [this](const std::string& path) {
                                         auto it = sigs.find(path);
                                         return it == sigs.end() ? provenance::Result{} : it->second;
                                       }};
  Override<decltype(facts::RootOnly)> g9{facts::RootOnly,
                                         [this](const std::string& path) { return rootOnly.contains(path); }};
  Override<decltype(facts::RunsAsRoot)> g10{facts::RunsAsRoot, [this](uint32_t pid) { return roots.contains(pid); }};
  // The paths are invented and don't exist on the disk, so they have to come back unchanged
  // instead of being looked up.
  Override<decltype(facts::Resolve)> g11{facts::Resolve, [](const std::string& path) { return path; }};
  // Reads the member at each call, so assigning a new value to now takes effect at once.
  Override<decltype(hooks::Now)> g12{hooks::Now, [this] { return now; }};
};

const std::string kTerminal = "/System/Applications/Utilities/Terminal.app/Contents/MacOS/Terminal";
// Validly signed but lying in Downloads: the case where a signature alone isn't enough to leave a
// prompt alone.
const std::string kHelper = "/Users/me/Downloads/Helper.app/Contents/MacOS/Helper";
// Signed and installed in the usual place, so the walk stops here and whatever started it isn't
// looked at.
const std::string kTool = "/Applications/Tool.app/Contents/MacOS/Tool";
// Both the agent's script and its unsigned helper are placed under this folder, so that the helper
// can be passed over as the agent's own.
const std::string kClaudePkg = "/opt/homebrew/lib/node_modules/@anthropic-ai/claude-code";

// Each chain is written from the prompting process upwards. Many rows are neighbours that differ
// in one link, such as an unsigned program below or above the installed app: below it the result
// is caught, above it the prompt is left alone because the walk has already ended.
TEST_F(Prompts, Judgements) {
  const Prompts::P osa{"/usr/bin/osascript", Apple(), {"osascript", "-e", kDialog}};
  const Prompts::P dscl{"/usr/bin/dscl", Apple(), {"dscl", ".", "-authonly", "me"}};
  const Prompts::P sudo{"/usr/bin/sudo", Apple(), {"sudo", "-S", "true"}};
  const Prompts::P security{"/usr/bin/security", Apple(), {"security", "dump-keychain"}};
  // The leading dash marks a login shell, and its input is a terminal. Such a shell stands for a
  // person typing, so it ends the walk and isn't counted among the examined links.
  const Prompts::P typed{"/bin/zsh", Apple(), {"-zsh"}, "/dev/ttys001"};
  const Prompts::P terminal{kTerminal, Apple()};
  const Prompts::P helper{kHelper, Dev("Hel Per (HP12345678)")};
  const Prompts::P tool{kTool, Dev("T (T1)")};
  const Prompts::P claude{"/Applications/Claude.app/Contents/MacOS/Claude",
                          Dev("Anthropic PBC (Q6L2SF6YDW)", "com.anthropic.claudefordesktop")};
  // The middle of the sentence for pasted code. A row puts the interpreters in front, "bash" or
  // "python3 in zsh", and adds an ending that depends on whether it was a check or a window.
  const std::string pasted =
      " from a terminal (zsh on /dev/ttys001), handed its code on the command line: that's how a command pasted from "
      "a web page (\"to fix this, paste this into Terminal\") runs. ";
  // Shared by three rows: the process runs as root, an ancestor does, or an ancestor runs an
  // administrator's script. A script the person can write to overrides it, as "root with a doubt"
  // shows.
  const std::string admin =
      "it was started by the system for an administrator (as root, or from a script only an administrator can have "
      "put there): an administrator's or a device-management tool's own";

  struct Case {
    std::string name;
    PromptKind kind;
    std::vector<P> chain;
    PromptLevel level;
    std::string reason;
    // How many links the judgement must report, the prompting process included and the program
    // that stopped the walk left out. For osascript, Helper and Tool it is 2, since Tool is the
    // stop.
    size_t examined;
    std::string agent = "";
  } cases[] = {
      {"window by a signed program in Downloads",
       kPromptWindow,
       {osa, helper},
       kPromptTell,
       "Helper is signed (signed by Hel Per (HP12345678)), but runs from "
       "/Users/me/Downloads/Helper.app/Contents/MacOS, "
       "where downloads land",
       2},
      {"the same program started by an installed app",
       kPromptWindow,
       {osa, helper, tool},
       kPromptTell,
       "Helper is signed (signed by Hel Per (HP12345678)), but runs from "
       "/Users/me/Downloads/Helper.app/Contents/MacOS, "
       "where downloads land",
       2},
      {"window by a signed application",
       kPromptWindow,
       {osa, tool, terminal},
       kPromptAlone,
       "Tool is behind it (signed by T (T1))",
       1},
      {"a protected name stops the walk wherever it lies",
       kPromptWindow,
       {osa, {"/Users/me/Downloads/Terminal", Dev("X (X1)")}},
       kPromptAlone,
       "Terminal is behind it (signed by X (X1))",
       1},
      {"the process itself unsigned",
       kPromptKeychain,
       {{"/tmp/x/security", {.Signed = true, .Error = "the signature doesn't match the file"}, {"security"}}, tool},
       kPromptCaught,
       "/tmp/x/security has no valid signature (the signature doesn't match the file)",
       1},
      {"an unsigned program below the stop",
       kPromptWindow,
       {osa, {"/Users/me/.x/agent"}, tool},
       kPromptCaught,
       "/Users/me/.x/agent, a program with no valid signature (unsigned), is behind it",
       2},
      {"an unsigned program above the stop",
       kPromptWindow,
       {osa, tool, {"/Users/me/.x/agent"}},
       kPromptAlone,
       "Tool is behind it (signed by T (T1))",
       1},
      {"commands piped into a shell",
       kPromptCheck,
       {dscl, {"/bin/bash", Apple(), {"bash"}, "pipe:[7]"}, {"/usr/bin/curl", Apple()}},
       kPromptCaught,
       "bash is running commands piped into it (the \"curl \u2026 | sh\" way, or a script fed to osascript): nobody "
       "vouches for those",
       3},
      {"a script in a scratch folder",
       kPromptWindow,
       {osa, {"/bin/sh", Apple(), {"sh", "/var/folders/ab/T/i.sh"}}, tool},
       kPromptCaught,
       "/var/folders/ab/T/i.sh is behind it: a script in /var/folders/ab/T, where downloads and scratch files land",
       2},
      {"a script in a folder the person can write to",
       kPromptCheck,
       {dscl, {"/bin/sh", Apple(), {"sh", "bin/run.sh"}}},
       kPromptTell,
       "/Users/me/bin/run.sh is behind it, a script in a folder you can write to",
       2},
      {"sudo -S typed at a terminal",
       kPromptCheck,
       {sudo, typed, terminal},
       kPromptTell,
       "it was started from a terminal (zsh on /dev/ttys001)",
       1},
      {"osascript -e typed at a terminal: its own code on its command line is no paste",
       kPromptWindow,
       {osa, typed, terminal},
       kPromptTell,
       "it was started from a terminal (zsh on /dev/ttys001)",
       1},
      {"sudo -S in bash -c typed at a terminal",
       kPromptCheck,
       {sudo, {"/bin/bash", Apple(), {"bash", "-c", "echo pw | sudo -S true"}}, typed, terminal},
       kPromptCaught,
       "it was run by bash" + pasted + "People don't check their own password this way",
       2},
      {"a pasted window",
       kPromptWindow,
       {osa, {"/usr/bin/python3", Apple(), {"python3", "-c", "x"}}, {"/bin/zsh", Apple(), {"zsh", "-c", "y"}}, typed},
       kPromptCaught,
       "it was run by python3 in zsh" + pasted +
           "Nothing you paste to install a program draws its own window for your password: sudo asks in the terminal, "
           "and macOS in its own windows",
       3},
      {"pasted code and a writable script",
       kPromptCheck,
       {sudo, {"/bin/sh", Apple(), {"sh", "/Users/me/bin/run.sh"}}, {"/bin/zsh", Apple(), {"zsh", "-c", "y"}}, typed},
       kPromptTell,
       "it was started from a terminal (zsh on /dev/ttys001): /Users/me/bin/run.sh is behind it, a script in a folder "
       "you can write to",
       3},
      {"the process runs a script only an administrator can have put there",
       kPromptWindow,
       {{"/usr/bin/osascript", Apple(), {"osascript", "/usr/local/libexec/ask.scpt"}},
        {"/Users/me/Downloads/x", Dev("X (X1)")}},
       kPromptAlone,
       "/usr/local/libexec/ask.scpt is behind it: a script only an administrator (or a signed app) can have put there",
       2},
      {"root",
       kPromptCheck,
       {{dscl.image, Apple(), dscl.args, "/dev/null", 0, false, true}, {"/bin/sh", Apple(), {"sh", "-c", "x"}}},
       kPromptAlone,
       admin,
       2},
      {"an ancestor runs as root",
       kPromptCheck,
       {dscl, {"/bin/sh", Apple(), {"sh", "-c", "x"}}, {"/usr/bin/nohup", Apple(), {}, "/dev/null", 0, false, true}},
       kPromptAlone,
       admin,
       3},
      {"an ancestor runs an administrator's script",
       kPromptCheck,
       {dscl, {"/bin/sh", Apple(), {"sh", "/usr/local/libexec/ask.scpt"}}},
       kPromptAlone,
       admin,
       2},
      {"root with a doubt",
       kPromptCheck,
       {{dscl.image, Apple(), dscl.args, "/dev/null", 0, false, true}, {"/bin/sh", Apple(), {"sh", "/Users/me/r.sh"}}},
       kPromptTell,
       "/Users/me/r.sh is behind it, a script in a folder you can write to",
       2},
      {"code on a command line in the background",
       kPromptCheck,
       {dscl, {"/bin/sh", Apple(), {"sh", "-c", "x"}}},
       kPromptTell,
       "it was started in the background (by sh), not by an app QVL can vouch for",
       2},
      {"started by a tool",
       kPromptKeychain,
       {security, {"/usr/bin/nohup", Apple()}},
       kPromptTell,
       "security was started in the background (by nohup)",
       2},
      {"started by nothing QVL can see",
       kPromptKeychain,
       {security},
       kPromptTell,
       "security was started in the background (by the system)",
       1},
      {"a signed coding agent",
       kPromptWindow,
       {osa, {"/bin/zsh", Apple(), {"zsh", "-c", "x"}}, claude},
       kPromptTell,
       "the coding agent Claude is behind a window asking for your password (Claude, signed by Anthropic PBC "
       "(Q6L2SF6YDW))",
       2,
       "Claude"},
      {"an npm coding agent passes over its own unsigned helper",
       kPromptKeychain,
       {security,
        {kClaudePkg + "/vendor/rg"},
        {"/opt/homebrew/bin/node", Apple(), {"node", kClaudePkg + "/cli.js"}, "/dev/null", 5},
        typed},
       kPromptTell,
       "the coding agent Claude Code is behind a use of your keychain, run from a terminal",
       3,
       "Claude Code"},
  };
  for (const auto& c : cases) {
    // Build only adds, so leftovers would leak into the next row: once 100 is marked as root,
    // every later chain would start with a root process.
    procs.clear();
    sigs.clear();
    roots.clear();
    // Assigned afresh for each row, which also resets it. This one path is what separates an
    // administrator's script from "/Users/me/bin/run.sh" in rows that are otherwise alike.
    rootOnly = {"/usr/local/libexec/ask.scpt"};
    Build(c.chain);
    const PromptJudgement j = Judge(c.kind);
    EXPECT_EQ(j.level, c.level) << c.name;
    // Comparing with a list of one also checks that there is exactly one sentence, however many
    // doubts a chain holds.
    EXPECT_EQ(j.reasons, std::vector<std::string>{c.reason}) << c.name;
    EXPECT_EQ(j.agent, c.agent) << c.name;
    // Concerns the prompting process alone. In the row where an ancestor runs as root it must stay
    // false, although that ancestor decides the judgement.
    EXPECT_EQ(j.root, c.chain[0].root) << c.name;
    // The sizes have to match before the loop below reads by index; a wrong size ends the test
    // here instead of reading past the end.
    ASSERT_EQ(j.keys.size(), c.examined) << c.name;
    ASSERT_EQ(j.images.size(), c.examined) << c.name;
    for (size_t i = 0; i < c.examined; ++i) {
      // Link 1 must be process 101 started at 5101, and so on up the chain. The order matters
      // because keys and images are read side by side.
      EXPECT_EQ(j.keys[i], (PromptKey{100 + static_cast<uint32_t>(i), 5100 + static_cast<int64_t>(i)})) << c.name;
      EXPECT_EQ(j.images[i], c.chain[i].image) << c.name;
    }
  }

  // With no image there is nothing to examine. The result is still worth telling rather than left
  // alone, and with no keys it can't be linked to a window.
  const PromptJudgement none = JudgePrompt(7, "", kPromptWindow);
  EXPECT_EQ(none.level, kPromptTell);
  EXPECT_EQ(none.reasons, std::vector<std::string>{"QVL couldn't see which program this was"});
  EXPECT_TRUE(none.keys.empty());
  EXPECT_TRUE(none.images.empty());
}

// Turning the setting off removes the special treatment, not the program: the same chains are then
// judged by signature, place and script like others.
TEST_F(Prompts, AgentsNotTrusted) {
  const P claude{"/Applications/Claude.app/Contents/MacOS/Claude",
                 Dev("Anthropic PBC (Q6L2SF6YDW)", "com.anthropic.claudefordesktop")};
  Build({{"/usr/bin/osascript", Apple(), {"osascript", "-e", kDialog}}, claude});
  EXPECT_EQ(Judge(kPromptWindow).agent, "Claude");

  TrustAgents(false);
  // Nothing is rebuilt in between, so the setting alone accounts for the different result.
  const PromptJudgement j = Judge(kPromptWindow);
  EXPECT_EQ(j.level, kPromptAlone);  // an installed, signed app like any other
  EXPECT_EQ(j.reasons, std::vector<std::string>{"Claude is behind it (signed by Anthropic PBC (Q6L2SF6YDW))"});
  EXPECT_EQ(j.agent, "");

  procs.clear();
  // With agents trusted, a similar chain names the coding agent. Here its cli.js is just a script
  // in a writable folder, and the shell on a terminal adds the first half of the sentence.
  Build({{"/usr/bin/security", Apple(), {"security", "dump-keychain"}},
         {"/opt/homebrew/bin/node", Apple(), {"node", kClaudePkg + "/cli.js"}, "/dev/null", 5},
         {"/bin/zsh", Apple(), {"-zsh"}, "/dev/ttys001"}});
  EXPECT_EQ(Judge(kPromptKeychain).reasons,
            std::vector<std::string>{"it was started from a terminal (zsh on /dev/ttys001): " + kClaudePkg +
                                     "/cli.js is behind it, a script in a folder you can write to"});
}

// A window from a program in Downloads, then a password check by the same
// program: the check is linked to the window for 15 minutes.
TEST_F(Prompts, CheckLinkedToWindow) {
  Build({{"/usr/bin/osascript", Apple(), {"osascript", "-e", kDialog}}, {kHelper, Dev("Hel Per (HP12345678)")}});
  const PromptJudgement window = Judge(kPromptWindow);
  // The judgement has to be the expected one before its keys are of use for the rest of the test.
  ASSERT_EQ(window.level, kPromptTell);
  // Remembers two processes under one label, 100 started at 5100 and 101 started at 5101. The
  // check below shares just the second.
  NoteWindow(window.keys, "Helper (101)");

  // Entered by hand because Build would make 201 its parent. This process has to hang under 101,
  // the Helper that showed the window.
  procs[200] = {.image = "/usr/bin/dscl", .ppid = 101, .args = {"dscl", ".", "-authonly", "me"}, .start = 9};
  // Build hasn't seen this path, and without a signature dscl itself would be the finding instead
  // of Helper.
  sigs["/usr/bin/dscl"] = Apple();
  const PromptJudgement check = Judge(kPromptCheck, 200);
  EXPECT_EQ(check.keys, (std::vector<PromptKey>{{200, 9}, {101, 5101}}));
  // One second short of the limit: the window still counts.
  now = now.Add(14min + 59s);
  EXPECT_EQ(LinkedWindow(check.keys), "Helper (101)");

  // Another program that got the same process ID is not the same program.
  EXPECT_EQ(LinkedWindow({{101, 7777}}), std::nullopt);
  // An unknown start time never links.
  NoteWindow({{300, 0}}, "unknown");
  EXPECT_EQ(LinkedWindow({{300, 0}}), std::nullopt);

  // Exactly 15 minutes after the window, which is already too late. The lookup a second earlier
  // didn't extend its life either.
  now = now.Add(1s);
  EXPECT_EQ(LinkedWindow(check.keys), std::nullopt);
}

// Covers which window is chosen when several share a process, and which one goes when the list is
// full or time has passed.
TEST_F(Prompts, NewestWindowWinsAndTheListIsBounded) {
  NoteWindow({{1, 10}, {2, 20}}, "first");
  now = now.Add(1s);
  NoteWindow({{3, 30}, {2, 20}}, "second");
  // Process 2 belongs to both windows, so the newer label is expected. The older window isn't
  // replaced: process 1 still leads to it.
  EXPECT_EQ(LinkedWindow({{9, 90}, {2, 20}}), "second");
  EXPECT_EQ(LinkedWindow({{1, 10}}), "first");

  // Adds kWindowsMax - 2 windows to the two above, which fills the list exactly. Their IDs and
  // start times match none of the keys looked up here, so they merely take up room.
  for (uint32_t pid = 100; pid < 100 + kWindowsMax - 2; ++pid) NoteWindow({{pid, 1}}, std::to_string(pid));
  EXPECT_EQ(LinkedWindow({{1, 10}}), "first") << "256 windows are kept";
  NoteWindow({{999, 1}}, "257th");
  EXPECT_EQ(LinkedWindow({{1, 10}}), std::nullopt) << "the 257th pushes out the oldest";
  // One window too many costs one old window; the second oldest stays.
  EXPECT_EQ(LinkedWindow({{3, 30}}), "second");
  EXPECT_EQ(LinkedWindow({{999, 1}}), "257th");

  // Windows 15 minutes old are gone.
  now = now.Add(15min);
  NoteWindow({{5, 50}}, "later");
  EXPECT_EQ(LinkedWindow({{5, 50}}), "later");
  // Noted at the same moment as the other remaining windows, so its absence stands for all that
  // were 15 minutes old.
  EXPECT_EQ(LinkedWindow({{999, 1}}), std::nullopt);
}

// Outside the fixture, so the real hook answers. Comparing with geteuid keeps the test right
// whether or not it is run as root.
TEST(RunsAsRoot, RealProcesses) {
  EXPECT_EQ(facts::RunsAsRoot(static_cast<uint32_t>(getpid())), geteuid() == 0);
  // Far above the highest process ID Linux hands out, so the user can't be read and the answer has
  // to be false.
  EXPECT_FALSE(facts::RunsAsRoot(0x7ffffff0u));  // no such process
}

}  // namespace
}  // namespace qvl::classify

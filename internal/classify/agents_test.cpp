/*
 * Runs the agent rules on hand-built process chains, listed from the reader outward to its
 * ancestors. Small builders make the links, and the Agents fixture replaces four of the facts
 * functions with lookups in maps that a test fills, so results don't depend on the machine's real
 * processes. The Npm fixture adds a Node run typed in a terminal shell. Many tests go through
 * tables of cases, and some also call judge, to show which tier a chain gets when the agent rules
 * accept or refuse it.
 */
#include "classify/agents.h"

#include <gtest/gtest.h>

#include <map>

#include "base/files.h"
#include "base/hooks.h"
#include "classify/internal.h"

namespace qvl::classify {
namespace {

using namespace detail;

// teamOf reads the team from the closing parenthesis, so the signers used here keep the form of a
// name followed by a team.
const std::string kAnthropic = "Anthropic PBC (Q6L2SF6YDW)";
const std::string kCursorImage = "/Applications/Cursor.app/Contents/MacOS/Cursor";
const std::string kClaudePkg = "/opt/homebrew/lib/node_modules/@anthropic-ai/claude-code";
// Must equal the wording in agentOrigin letter for letter, because the tests compare whole
// reasons.
const std::string kJob = "reading and searching your files is its job, so QVL only notes it and never stops it";

// No identifier is set, so agentRowOf refuses such a link before it looks at a team.
provenance::Result Apple() { return {.Signed = true, .Valid = true, .Signer = "Apple"}; }
provenance::Result Dev(std::string signer, std::string id) {
  return {.Signed = true, .Valid = true, .Signer = std::move(signer), .ID = std::move(id)};
}

// A link as the inspection would make it.
link L(uint32_t pid, std::string image, provenance::Result sig = {}) {
  link l;
  l.pid = pid;
  l.image = std::move(image);
  l.name = std::string(BaseName(l.image));
  // The kind follows from the image's base name, so the path chosen in a test also picks the
  // branch of the rules it takes: a path ending in node gives an interpreter, one ending in zsh a
  // shell.
  l.kind = kindOf(l.name);
  l.sig = std::move(sig);
  return l;
}
// Takes the link by value, so a link shared between cases isn't changed by giving a copy of it
// code to run.
link Code(link l, int code, std::string script = "") {
  l.code = code;
  l.script = std::move(script);
  return l;
}
// Meets the conditions of typedAt together: a shell, code from standard input and a named
// terminal. An empty terminal would make it an ordinary shell that startedByPerson passes over.
link Typed(uint32_t pid, std::string terminal) {
  link l = Code(L(pid, "/bin/zsh", Apple()), kCodeStdin);
  l.terminal = std::move(terminal);
  return l;
}
// An ordinary program signed by Apple, which startedByPerson accepts as a person's starting point
// when no link before it has decided.
link Terminal(uint32_t pid) {
  return L(pid, "/System/Applications/Utilities/Terminal.app/Contents/MacOS/Terminal", Apple());
}

// The process facts the agent rules read, per process ID.
class Agents : public ::testing::Test {
 protected:
  // The trust flag belongs to the whole process, so it's set both before and after a test.
  // NotARun, for one, ends with trust switched off, and later tests would inherit that.
  void SetUp() override { TrustAgents(true); }
  void TearDown() override { TrustAgents(true); }

  // Keyed by process ID. An ID without an entry reads as an empty list or an empty folder, so a
  // test fills in only what matters to it.
  std::map<uint32_t, std::vector<std::string>> env, args;
  std::map<uint32_t, std::string> cwd;
  std::map<std::string, std::string> links;  // symbolic links

  template <class M>
  static typename M::mapped_type At(const M& m, const typename M::key_type& k) {
    // Uses find because the map is constant, and because indexing would add an entry for each ID
    // that is merely asked about.
    auto it = m.find(k);
    return it == m.end() ? typename M::mapped_type{} : it->second;
  }
  // Members are destroyed in reverse order of declaration, so the maps above outlive these
  // replacements, which read them through this.
  Override<decltype(facts::Environ)> g1{facts::Environ, [this](uint32_t pid) { return At(env, pid); }};
  Override<decltype(facts::Args)> g2{facts::Args, [this](uint32_t pid) { return At(args, pid); }};
  Override<decltype(facts::Cwd)> g3{facts::Cwd, [this](uint32_t pid) { return At(cwd, pid); }};
  Override<decltype(facts::Resolve)> g4{facts::Resolve, [this](const std::string& p) {
                                          // A path without an entry resolves to itself, as if it
                                          // weren't a symbolic link.
                                          auto it = links.find(p);
                                          return it == links.end() ? p : it->second;
                                        }};
};

TEST_F(Agents, RecognisedByTeamAndIdentifier) {
  // An empty want means that no row may match. The Renderer helper goes through a starred pattern,
  // while the identifier ending in an extra x shows that a pattern without a star isn't a prefix.
  // The two language_server_macos_arm cases differ only in their signer, and so in the agent they
  // name.
  struct Case {
    std::string image;
    provenance::Result sig;
    std::string want;
    bool needsPerson = false;
  } cases[] = {
      {"/Applications/Claude.app/Contents/Frameworks/Claude Helper.app/Contents/MacOS/Claude Helper",
       Dev(kAnthropic, "com.anthropic.claudefordesktop.helper.Renderer"), "Claude"},
      {"/Applications/Claude.app/Contents/MacOS/Claude", Dev(kAnthropic, "com.anthropic.claudefordesktop"), "Claude"},
      {"/Applications/Claude.app/Contents/MacOS/Claude", Dev(kAnthropic, "com.anthropic.claudefordesktopx"), ""},
      {"/Users/me/.local/bin/claude", Dev(kAnthropic, "com.anthropic.claude-code"), "Claude Code", true},
      {"/usr/local/bin/claude", Apple(), ""},  // Apple never matches the table
      {"/usr/local/bin/claude", {.Signed = true, .Valid = true, .Signer = "Apple", .ID = "com.anthropic.claude-code"},
       ""},
      {"/usr/local/bin/claude", Dev("Someone Else (AAAAAAAAAA)", "com.anthropic.claude-code"), ""},
      {"/usr/local/bin/claude",
       {.Signed = true, .Signer = kAnthropic, .ID = "com.anthropic.claude-code", .Error = "broken"},
       ""},
      {"/usr/local/bin/node", Dev(kAnthropic, "com.anthropic.claude-code"), ""},  // an interpreter, not a program
      {"/x/language_server_macos_arm", Dev("Exafunction, Inc. (83Z2LHX6XW)", "language_server_macos_arm"), "Windsurf",
       true},
      {"/x/language_server_macos_arm", Dev("Google LLC (EQHXZ8M8AV)", "language_server_macos_arm"), "Antigravity",
       true},
      {kCursorImage, Dev("Anysphere, Inc. (VDXQ22DGB9)", "com.todesktop.230313mzl4w4u92"), "Cursor"},
      {"/Applications/Zed.app/Contents/MacOS/zed", Dev("Zed Industries, Inc. (MQ55VZLNZQ)", "dev.zed.Zed-Preview"),
       "Zed"},
  };
  for (const auto& c : cases) {
    auto got = agentOf(L(10, c.image, c.sig));
    EXPECT_EQ(got ? got->name : "", c.want) << c.image << " " << c.sig.ID;
    // There is nothing to read needsPerson from when no row matched.
    if (got) {
      EXPECT_EQ(got->needsPerson, c.needsPerson) << c.image;
    }
  }
  // The last parenthesis holds the team, and text after it means there is no team at all.
  EXPECT_EQ(teamOf(L(1, "/x", Dev("A (B) (TEAM)", ""))), "TEAM");
  EXPECT_EQ(teamOf(L(1, "/x", Dev("No Team", ""))), "");
  EXPECT_EQ(teamOf(L(1, "/x", Dev("Odd (TEAM) x", ""))), "");
}

TEST_F(Agents, InsideAFolder) {
  // The path /a/../b is cleaned to /b before the comparison and so falls outside /a. The last case
  // shows that upper and lower case are kept apart.
  struct Case {
    std::string path, folder;
    bool want;
  } cases[] = {
      {"/a/b", "/a", true}, {"/a/b", "/a/", true},     {"/a", "/a", false},  {"/ab", "/a", false},
      {"/a/../b", "/a", false}, {"/a/./b", "/a", true}, {"", "/a", false},  {"/a/b", "", false},
      {"/A/b", "/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(under(c.path, c.folder), c.want) << c.path << " in " << c.folder;
  // The outermost bundle wins over the nested one. In the next case .app ends the path with no
  // slash after it, so it's a file's name and not a bundle.
  EXPECT_EQ(installRoot("/Applications/X.app/Contents/Y.app/Contents/MacOS/Y"), "/Applications/X.app");
  EXPECT_EQ(installRoot("/usr/bin/x.app"), "");
}

TEST_F(Agents, ClaudeCodeCountsOnlyWhenAPersonStartedIt) {
  // The table row for this identifier sets needsPerson, so the links above it decide the outcome.
  const link claude = L(20, "/Users/me/.local/bin/claude", Dev(kAnthropic, "com.anthropic.claude-code"));
  // The member above holds the ancestors of claude, nearest first. With none, startedByPerson runs
  // out of links and answers no. In the first case the typed shell decides before Terminal is
  // reached, and in the last one the agent above counts as the person's choice.
  struct Case {
    std::string name;
    std::vector<link> above;
    bool want;
  } cases[] = {
      {"typed in a terminal shell", {Typed(21, "/dev/ttys002"), Terminal(22)}, true},
      {"under an Apple-signed program", {Terminal(21)}, true},
      {"through a tool", {L(21, "/usr/bin/nohup", Apple()), Terminal(22)}, true},
      {"started by launchd", {}, false},
      {"started by another developer's program", {L(21, "/Applications/X.app/Contents/MacOS/X", Dev("X (X1)", "x"))},
       false},
      {"by another agent",
       {L(21, "/Applications/Claude.app/Contents/MacOS/Claude", Dev(kAnthropic, "com.anthropic.claudefordesktop"))},
       true},
  };
  for (const auto& c : cases) {
    // No environment or arguments are set for these process IDs, so foreignCode finds nothing and
    // can't cause a refusal.
    std::vector<link> chain = {claude};
    chain.insert(chain.end(), c.above.begin(), c.above.end());
    auto o = agentOrigin(chain);
    ASSERT_EQ(o.has_value(), c.want) << c.name;
    if (!o) continue;
    EXPECT_EQ(o->tier, "info");
    // The agent nearest to the reader gives the name, also in the case where Claude itself sits
    // above.
    EXPECT_EQ(o->agent, "Claude Code");
    EXPECT_TRUE(o->sweeps && o->noStop && !o->ignored);
    // The reader is the agent link itself, so the reason says "is part of" and not "was started
    // by".
    EXPECT_EQ(o->reasons, (std::vector<std::string>{"claude is part of Claude Code, a coding agent (" + kAnthropic +
                                                         "): " + kJob,
                                                     "signed by " + kAnthropic}));
  }
}

TEST_F(Agents, ToolsWorkingForAnAgent) {
  const link helper = L(30,
                        "/Applications/Claude.app/Contents/Frameworks/Claude Helper.app/Contents/MacOS/Claude Helper",
                        Dev(kAnthropic, "com.anthropic.claudefordesktop.helper"));
  const link app = L(31, "/Applications/Claude.app/Contents/MacOS/Claude", Dev(kAnthropic, "com.anthropic.claudefordesktop"));
  const link cat = L(10, "/bin/cat", Apple());
  // Inline code is accepted from a shell with a valid signature, so this link serves the agent.
  const link shell = Code(L(11, "/bin/zsh", Apple()), kCodeInline);

  // Both the helper and the application match the table. The helper is nearer to the reader, so
  // the reason below names Claude Helper.
  origin o = judge({cat, shell, helper, app}, false);
  EXPECT_EQ(o.tier, "info");
  EXPECT_EQ(o.agent, "Claude");
  EXPECT_TRUE(o.noStop && o.sweeps && !o.ignored);
  EXPECT_EQ(o.reasons, (std::vector<std::string>{"cat was started by Claude (Claude Helper, " + kAnthropic +
                                                      "), a coding agent: " + kJob,
                                                  "signed by Apple"}));

  // A script inside the agent's own bundle serves it; one elsewhere doesn't.
  link own = Code(L(12, "/usr/bin/python3", Apple()), kCodeScript,
                  "/Applications/Claude.app/Contents/Resources/tool.py");
  EXPECT_TRUE(agentOrigin({cat, own, helper}));
  link writable = Code(L(12, "/usr/bin/python3", Apple()), kCodeScript, "/Users/me/tool.py");
  writable.scriptRO = true;  // not a critical finding, but not the agent's
  // servesAgent doesn't read scriptRO. It wants scriptOK or a script inside the agent's bundle,
  // and this script has neither.
  EXPECT_FALSE(agentOrigin({cat, writable, helper}));
  // A program of the same maker serves it; a stranger's doesn't.
  EXPECT_TRUE(agentOrigin({L(13, "/Users/me/bin/x", Dev(kAnthropic, "com.anthropic.other")), helper}));
  // The team here is X1, not the helper's, and the program isn't part of the system.
  EXPECT_FALSE(agentOrigin({L(13, "/Users/me/bin/x", Dev("X (X1)", "x")), helper}));

  // An unsigned helper in between: the ordinary rules judge it.
  const link unsignedHelper = L(12, "/Users/me/.cache/helper");
  // One link that doesn't serve the agent is enough to refuse the chain, although an agent stands
  // above it.
  EXPECT_FALSE(agentOrigin({cat, shell, unsignedHelper, helper}));
  o = judge({cat, shell, unsignedHelper, helper}, false);
  EXPECT_EQ(o.tier, "critical");
  // The refused chain is judged without the agent's name, so nothing hints that Claude was
  // responsible.
  EXPECT_TRUE(o.agent.empty());
}

TEST_F(Agents, ForeignCode) {
  // The row for Cursor doesn't ask for a person, so this link can stand alone as a chain.
  const link cursor = L(40, kCursorImage, Dev("Anysphere, Inc. (VDXQ22DGB9)", "com.todesktop.230313mzl4w4u92"));
  const std::string own = "/Applications/Cursor.app/Contents/Resources/app/out/cli.js";
  // A want of true means the process runs code that isn't its own, and an empty dir means its
  // folder is unknown. In the relative case, out/cli.js joined to the app folder lands inside
  // Cursor.app and passes; without a folder the same argument fails. With --require, the first
  // path is consumed as the option's value, --no-warnings is skipped and the second path is taken
  // as the script.
  struct Case {
    std::string name;
    std::vector<std::string> environ;
    std::vector<std::string> arguments;
    std::string dir;
    bool want;
  } cases[] = {
      {"plain start", {"HOME=/Users/me"}, {"Cursor"}, "", false},
      {"loader variable", {"DYLD_INSERT_LIBRARIES=/tmp/x.dylib"}, {"Cursor"}, "", true},
      {"loader variable in lower case", {"dyld_insert_libraries=/tmp/x.dylib"}, {"Cursor"}, "", true},
      {"empty loader variable", {"DYLD_INSERT_LIBRARIES="}, {"Cursor"}, "", false},
      {"debugging switch", {}, {"Cursor", "--inspect=9229"}, "", true},
      {"remote debugging", {}, {"Cursor", "--remote-debugging-port=9222"}, "", true},
      {"switch after --", {}, {"Cursor", "--", "--inspect"}, "", false},
      {"helper's switches are its own", {}, {"Cursor Helper", "--type=renderer", "--inspect"}, "", false},
      {"helper with NODE_OPTIONS", {"NODE_OPTIONS=--max-old-space-size=4096 --require /tmp/x.js"},
       {"Cursor Helper", "--type=renderer"}, "", true},
      {"NODE_OPTIONS inspect-brk", {"NODE_OPTIONS=--inspect-brk"}, {"Cursor"}, "", true},
      {"harmless NODE_OPTIONS", {"NODE_OPTIONS=--max-old-space-size=4096"}, {"Cursor"}, "", false},
      {"runtime with foreign script", {"ELECTRON_RUN_AS_NODE=1"}, {"Cursor", "/tmp/x.js"}, "", true},
      {"runtime with own script", {"ELECTRON_RUN_AS_NODE=1"}, {"Cursor", own}, "", false},
      {"runtime with own relative script", {"ELECTRON_RUN_AS_NODE=1"}, {"Cursor", "out/cli.js", "--x"},
       "/Applications/Cursor.app/Contents/Resources/app", false},
      {"runtime with relative script, folder unknown", {"ELECTRON_RUN_AS_NODE=1"}, {"Cursor", "out/cli.js"}, "", true},
      {"runtime fed code", {"ELECTRON_RUN_AS_NODE=1"}, {"Cursor"}, "", true},
      {"runtime fed code by -", {"ELECTRON_RUN_AS_NODE=1"}, {"Cursor", "-"}, "", true},
      {"runtime with -e", {"ELECTRON_RUN_AS_NODE=1"}, {"Cursor", "-e", "1"}, "", true},
      {"runtime with --print=", {"ELECTRON_RUN_AS_NODE=1"}, {"Cursor", "--print=1"}, "", true},
      {"runtime requiring its own", {"ELECTRON_RUN_AS_NODE=1"}, {"Cursor", "--require", own, "--no-warnings", own},
       "", false},
      {"runtime requiring a stranger", {"ELECTRON_RUN_AS_NODE=1"}, {"Cursor", "--import=/tmp/x.mjs", own}, "", true},
      {"runtime with -r at the end", {"ELECTRON_RUN_AS_NODE=1"}, {"Cursor", "-r"}, "", true},
      {"runtime ignores code-opening switches", {"BUN_BE_BUN=1"}, {"Cursor", "--user-data-dir=/x", own}, "", false},
      {"empty runtime variable", {"ELECTRON_RUN_AS_NODE="}, {"Cursor", "/tmp/x.js"}, "", false},
  };
  for (const auto& c : cases) {
    // The index is the process ID given to cursor above. The three entries are replaced for each
    // case, so nothing carries over from the one before.
    env[40] = c.environ;
    args[40] = c.arguments;
    cwd[40] = c.dir;
    EXPECT_EQ(foreignCode(cursor), c.want) << c.name;
    // With no links below Cursor and no person required, agentOrigin refuses exactly when
    // foreignCode says yes.
    EXPECT_EQ(agentOrigin({cursor}).has_value(), !c.want) << c.name;
  }
}

TEST_F(Agents, TrustSwitch) {
  // These locals hide the fixture's members of the same names but replace other functions, so the
  // fixture's own replacements stay in force beside them.
  Override g1(facts::CreateTime, [](uint32_t) { return int64_t{5}; });
  Override g2(facts::ParentPID, [](uint32_t) { return 0u; });
  Override g3(facts::Verify, [](const std::string&) { return Apple(); });
  Override g4(facts::RootOnly, [](const std::string&) { return true; });
  // Starts from an empty cache, so that the counts below come from this test's calls alone.
  forgetTraces();
  const link helper = L(30, "/Applications/Claude.app/Contents/MacOS/Claude", Dev(kAnthropic, "com.anthropic.claudefordesktop"));

  trace("/bin/cat", 77);
  ASSERT_EQ(tracesSize(), 1u);
  TrustAgents(false);
  EXPECT_FALSE(AgentsTrusted());
  EXPECT_EQ(tracesSize(), 0u) << "a change forgets every judgement";
  EXPECT_FALSE(agentOrigin({helper}));
  EXPECT_TRUE(agentOf(helper)) << "the table itself still answers";

  trace("/bin/cat", 77);
  // The exchange returns the value it stores, so TrustAgents sees no change and leaves the cache
  // alone.
  TrustAgents(false);
  EXPECT_EQ(tracesSize(), 1u) << "the same setting again forgets nothing";
  TrustAgents(true);
  EXPECT_TRUE(AgentsTrusted());
  // Switching back on is a change as well, and judgements made without trust mustn't outlive it.
  EXPECT_EQ(tracesSize(), 0u);
  EXPECT_TRUE(agentOrigin({helper}));
}

class Npm : public Agents {
 protected:
  // An unsigned Node in Homebrew's Cellar, started through the link in the bin folder. Its module
  // folder is found through the /opt/homebrew/ prefix, since npmGlobal alone would point inside
  // the Cellar.
  link node = [] {
    link l = Code(L(50, "/opt/homebrew/Cellar/node/22.1.0/bin/node"), kCodeScript, "/opt/homebrew/bin/claude");
    // Only the difference from zero matters to npmAgentRun.
    l.tty = 16777218;
    return l;
  }();
  link shell = Typed(51, "/dev/ttys002");
  link term = Terminal(52);
  void SetUp() override {
    Agents::SetUp();
    // Without this entry the script would stay /opt/homebrew/bin/claude, which lies in no module
    // folder, and no run would be found.
    links["/opt/homebrew/bin/claude"] = kClaudePkg + "/cli.js";
  }
};

TEST_F(Npm, TypedRunIsNotedAtWarn) {
  const std::vector<link> chain = {node, shell, term};
  auto run = npmAgentRun(chain);
  ASSERT_TRUE(run);
  // Node is the reader here, so no links lie below it to be checked.
  EXPECT_EQ(run->at, 0u);
  EXPECT_EQ(run->pkgDir, kClaudePkg);
  EXPECT_EQ(run->name, "Claude Code");
  EXPECT_EQ(run->script, kClaudePkg + "/cli.js");
  // The person is placed at the shell, not at the Terminal application above it.
  EXPECT_EQ(run->typed.pid, 51u);

  // The unsigned Node is the agent's own run, so not a critical finding.
  origin o = judge(chain, false);
  EXPECT_EQ(o.tier, "warn");
  EXPECT_EQ(o.agent, "Claude Code");
  EXPECT_TRUE(o.sweeps && o.noStop && !o.ignored);
  EXPECT_EQ(o.reasons,
            (std::vector<std::string>{
                "Claude Code (cli.js, installed with npm) was run from a terminal (zsh on /dev/ttys002): coding agents "
                "read and search your files, so QVL doesn't stop it. Its files are in a folder anything running as you "
                "can change, so it tells you, in case that wasn't you",
                "unsigned"}));

  // A program of the package, started through a shell with code on its
  // command line, is covered too.
  const link rg = L(49, kClaudePkg + "/vendor/ripgrep/arm64-darwin/rg");
  const link sh = Code(L(48, "/bin/sh", Apple()), kCodeInline);
  // Node now stands at index 2, with two links below it that have to serve the run.
  const std::vector<link> deeper = {rg, sh, node, shell, term};
  run = npmAgentRun(deeper);
  ASSERT_TRUE(run);
  // rg lies in the package folder, so it's covered without a signature. Index 2 is Node itself,
  // and index 3 is above it, where nothing is covered.
  EXPECT_TRUE(run->covers(deeper, 0));
  EXPECT_FALSE(run->covers(deeper, 1));  // serves the agent, but isn't its own
  EXPECT_TRUE(run->covers(deeper, 2));
  EXPECT_FALSE(run->covers(deeper, 3));
  o = judge(deeper, false);
  EXPECT_EQ(o.tier, "warn");
  EXPECT_TRUE(o.reasons.at(0).starts_with("rg, started by Claude Code (cli.js, installed with npm), was run from a "
                                          "terminal (zsh on /dev/ttys002)"))
      << o.reasons.at(0);
  // The second reason speaks of the reader, which is now rg and not Node.
  EXPECT_EQ(o.reasons.at(1), "unsigned");
}

TEST_F(Npm, NotARun) {
  // The links here are copies of the fixture's node, each changed in one respect, so a refusal can
  // be put down to that change.
  link noTTY = node;
  noTTY.tty = 0;
  link otherFile = node;
  // Lies inside the package but isn't among its entries. The test adds no symbolic link for it, so
  // it resolves to itself.
  otherFile.script = kClaudePkg + "/lib/other.js";
  // Outside Homebrew and /usr/local only npmGlobal supplies a root, worked out from the folder
  // holding this Node's bin.
  link nvm = Code(L(50, "/Users/me/.nvm/versions/node/v22/bin/node"), kCodeScript,
                  "/Users/me/.nvm/versions/node/v22/lib/node_modules/@openai/codex/bin/codex.js");
  nvm.tty = 1;
  const link launcher = L(53, "/Applications/X.app/Contents/MacOS/X", Dev("X (X1)", "x"));
  const link stranger = L(47, "/Users/me/Downloads/evil");
  // The walk above Node passes over nohup and reaches the typed shell. With no link above, or with
  // an application there, no typed shell is found. In the last case the people and the terminal
  // are right, but the unsigned program below Node refuses the run.
  struct Case {
    std::string name;
    std::vector<link> chain;
    bool want;
  } cases[] = {
      {"started by a launch agent", {node}, false},
      {"started by an app", {node, launcher}, false},
      {"through a tool to the terminal shell", {node, L(54, "/usr/bin/nohup", Apple()), shell, term}, true},
      {"without a controlling terminal", {noTTY, shell, term}, false},
      {"a file of the package that isn't an entry", {otherFile, shell, term}, false},
      {"a version manager's Node", {nvm, shell, term}, true},
      {"a stranger below Node", {stranger, node, shell, term}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(npmAgentRun(c.chain).has_value(), c.want) << c.name;

  // With the run refused, the unsigned program is judged critical in spite of the agent above it.
  EXPECT_EQ(judge({stranger, node, shell, term}, false).tier, "critical");
  TrustAgents(false);
  EXPECT_FALSE(npmAgentRun({node, shell, term}));
  // The chain that got tier warn in the earlier test becomes critical once agents aren't trusted,
  // since nothing else speaks for an unsigned Node.
  EXPECT_EQ(judge({node, shell, term}, false).tier, "critical");

  EXPECT_EQ(npmGlobal("/Users/me/.nvm/versions/node/v22/bin/node"), "/Users/me/.nvm/versions/node/v22/lib/node_modules/");
  // The folder holding this image is local and not bin, so there is no module folder to derive.
  EXPECT_EQ(npmGlobal("/usr/local/node"), "");
  // A root without its closing slash is skipped, even though the script lies below that folder.
  EXPECT_FALSE(npmEntry("/opt/homebrew/lib/node_modules/@anthropic-ai/claude-code/cli.js", {"/opt/homebrew/lib"}));
}

}  // namespace
}  // namespace qvl::classify

/*
 * Decides whether a chain of processes, running from the reader at index 0 outward to its
 * ancestors, is a coding agent at work, and builds the mild judgement if so. agentOrigin handles
 * agents known by their signature: it finds the nearest agent link, requires the links below it to
 * serve that agent, refuses agent links running foreign code and, where the table asks for it,
 * wants a person at the start. npmAgentRun handles agents run by Node from a known package and
 * returns an npmRun, whose covers and origin are then asked about the same chain. Both answer
 * nothing while the shared agentTrust flag is off.
 */
#include "classify/agents.h"

#include <array>
#include <atomic>
#include <cctype>
#include <initializer_list>
#include <optional>
#include <span>

#include "base/files.h"
#include "base/text.h"
#include "classify/internal.h"
#include "paths/paths.h"

namespace qvl::classify {
namespace detail {

namespace {

constexpr std::string_view kApple = "Apple";

// 0 while agents are trusted, 1 when not.
std::atomic<int32_t> agentTrust{0};

// A product may take several rows with the same team, as Codex does, when its identifiers differ
// in whether a person must have started it.
struct agentRow {
  std::string_view name;
  std::string_view team;
  std::vector<std::string_view> ids;  // "x*" matches any identifier beginning with "x"
  // When true, agentOrigin also requires startedByPerson to hold for the chain.
  bool needsPerson;
};

// Searched in order; the first row whose team and one of whose identifiers
// match wins.
const std::array<agentRow, 12> kAgents = {{
    {"Claude Code", "Q6L2SF6YDW", {"com.anthropic.claude-code"}, true},
    {"Claude", "Q6L2SF6YDW", {"com.anthropic.claudefordesktop", "com.anthropic.claudefordesktop.helper*"}, false},
    {"Codex", "2DC432GLL2", {"com.openai.codex", "com.openai.codex.helper*"}, false},
    {"Codex", "2DC432GLL2", {"codex"}, true},
    {"Antigravity",
     "EQHXZ8M8AV",
     {"com.google.antigravity", "com.google.antigravity.helper*", "com.google.antigravity-ide",
      "com.google.antigravity-ide.helper*"},
     false},
    {"Antigravity", "EQHXZ8M8AV", {"language_server", "language_server_macos_arm", "language_server_macos_x64"}, true},
    {"Cursor", "VDXQ22DGB9", {"com.todesktop.230313mzl4w4u92", "com.todesktop.230313mzl4w4u92.helper*"}, false},
    {"VS Code",
     "UBF8T346G9",
     {"com.microsoft.VSCode", "com.microsoft.VSCode.helper*", "com.microsoft.VSCodeInsiders",
      "com.microsoft.VSCodeInsiders.helper*"},
     false},
    {"Windsurf", "83Z2LHX6XW", {"com.exafunction.windsurf", "com.exafunction.windsurf.helper*"}, false},
    {"Windsurf", "83Z2LHX6XW", {"language_server_macos_arm", "language_server_macos_x64", "devin"}, true},
    {"T3 Code", "ARK85ZXQ4Z", {"com.t3tools.t3code", "com.t3tools.t3code.helper*"}, false},
    {"Zed", "MQ55VZLNZQ", {"dev.zed.Zed", "dev.zed.Zed-Preview"}, false},
}};

// The entries are paths relative to the package folder, and npmEntry compares them whole, so
// another file of the same package doesn't count as the agent.
struct npmRow {
  std::string_view package;
  std::string_view name;
  std::vector<std::string_view> entries;
};
const std::array<npmRow, 3> kNpmPackages = {{
    {"@openai/codex", "Codex", {"bin/codex.js"}},
    {"@anthropic-ai/claude-code", "Claude Code", {"cli.js", "cli.mjs"}},
    {"@google/gemini-cli", "Gemini CLI", {"bundle/gemini.js", "dist/index.js"}},
}};

// Environment variables that make an application a bare script runtime.
constexpr std::array<std::string_view, 2> kPlainRuntime = {"ELECTRON_RUN_AS_NODE", "BUN_BE_BUN"};
// Environment variables that load code into any program.
constexpr std::array<std::string_view, 5> kLoaderVars = {
    "DYLD_INSERT_LIBRARIES", "DYLD_LIBRARY_PATH", "DYLD_FRAMEWORK_PATH", "LD_PRELOAD", "LD_AUDIT",
};
// Options of NODE_OPTIONS that load code.
constexpr std::array<std::string_view, 7> kNodeLoading = {
    "--require", "-r", "--import", "--loader", "--experimental-loader", "--inspect", "--env-file",
};
// Arguments that open an application to code of someone else's.
constexpr std::array<std::string_view, 8> kCodeOpening = {
    "--inspect",       "--remote-debugging-", "--js-flags",        "--extensionDevelopmentPath",
    "--extensionTestsPath", "--extensions-dir", "--user-data-dir", "--load-extension",
};

bool oneOf(std::string_view s, std::span<const std::string_view> list) {
  for (std::string_view x : list)
    if (s == x) return true;
  return false;
}
bool oneOf(std::string_view s, std::initializer_list<std::string_view> list) {
  return oneOf(s, std::span<const std::string_view>(list.begin(), list.size()));
}

bool idMatches(std::string_view pattern, std::string_view id) {
  if (pattern.ends_with('*')) return id.starts_with(pattern.substr(0, pattern.size() - 1));
  return id == pattern;
}

// Shells, interpreters and tools are refused whatever their signature. The team has to match as
// well as the identifier, because language_server_macos_arm stands in both an Antigravity row and
// a Windsurf row. The result points into the constant table, so it stays valid.
const agentRow* agentRowOf(const link& l) {
  if (l.kind != kOrdinary || l.sig.ID.empty()) return nullptr;
  const std::string team = teamOf(l);
  if (team.empty()) return nullptr;
  for (const agentRow& row : kAgents) {
    if (row.team != team) continue;
    for (std::string_view id : row.ids)
      if (idMatches(id, l.sig.ID)) return &row;
  }
  return nullptr;
}

bool isShell(const link& l) { return l.kind == kShell; }
// A shell taking commands from standard input with a terminal recorded is what startedByPerson and
// npmAgentRun accept as a person typing.
bool typedAt(const link& l) { return l.kind == kShell && l.code == kCodeStdin && !l.terminal.empty(); }
bool runsScript(const link& l) { return l.code == kCodeScript; }

// Runs of white space yield no empty words. The cast matters because isspace is undefined for
// negative values, which bytes above 127 have where char is signed.
std::vector<std::string> whiteSplit(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Whether NODE_OPTIONS loads code.
bool nodeOptionsLoad(std::string_view value) {
  for (const std::string& word : whiteSplit(value)) {
    for (std::string_view opt : kNodeLoading) {
      if (word == opt || word.starts_with(std::string(opt) + "=")) return true;
      // The other options match whole or followed by an equals sign, but --inspect matches as a
      // prefix, so that --inspect-brk is caught too.
      if (opt == "--inspect" && word.starts_with("--inspect")) return true;
    }
  }
  return false;
}

}  // namespace

}  // namespace detail

// ---- The switch ------------------------------------------------------------

void TrustAgents(bool on) {
  const int32_t want = on ? 0 : 1;
  // The exchange stores the new setting and returns the old one in a single step, so when several
  // threads make the same switch only one of them sees a change and empties the cache. The setting
  // is stored before the cache is emptied, so a judgement begun after that already uses it.
  if (detail::agentTrust.exchange(want) != want) detail::forgetTraces();
}

bool AgentsTrusted() { return detail::agentTrust.load() == 0; }

namespace detail {

// ---- Parts -----------------------------------------------------------------

bool systemProgram(const link& l) { return l.sig.Valid && l.sig.Signer == kApple && inSystem(l.image); }

// An empty result means there is no team to compare: the signature isn't valid, the signer is
// Apple, or the text doesn't end in a parenthesis. Searching from the end leaves earlier
// parentheses to the company name, so "A (B) (TEAM)" gives TEAM.
std::string teamOf(const link& l) {
  if (!l.sig.Valid || l.sig.Signer == kApple) return "";
  const std::string& s = l.sig.Signer;
  if (!s.ends_with(')')) return "";
  const size_t open = s.rfind(" (");
  if (open == std::string::npos) return "";
  // For "A (TEAM)" the size is 8 and open is 1, so this takes 4 characters from position 3.
  return s.substr(open + 2, s.size() - 1 - (open + 2));
}

// Empty teams never match; otherwise two unsigned programs, or two signed by Apple, would pass as
// one maker.
bool sameMaker(const link& a, const link& b) {
  const std::string team = teamOf(a);
  return !team.empty() && team == teamOf(b);
}

// Cutting at the first .app/ gives a helper nested inside a bundle the outermost bundle as its
// root. Outside a bundle the result is empty, which under treats as a folder holding nothing.
std::string installRoot(std::string_view image) {
  const size_t at = image.find(".app/");
  return at == std::string_view::npos ? "" : std::string(image.substr(0, at + 4));
}

// Only the path is cleaned of dot segments, so the folder must come in clean form. The slash added
// to the folder keeps /ab out of /a, and a folder doesn't count as under itself.
bool under(std::string_view path, std::string_view folder) {
  if (path.empty() || folder.empty()) return false;
  if (folder.ends_with('/')) folder.remove_suffix(1);
  const std::string prefix = std::string(folder) + "/";
  return paths::Lexical(path).starts_with(prefix);
}

// Judges one link below the agent. Files of the npm package are accepted first because they may be
// unsigned; the remaining cases need a valid signature. agentOrigin passes the agent and its
// bundle with no package folder, while npmAgentRun passes a null agent and no bundle, which rules
// out the same-maker case.
bool servesAgent(const link& l, const link* agent, std::string_view appRoot, std::string_view pkgDir) {
  if (!pkgDir.empty() && (under(l.image, pkgDir) || (runsScript(l) && under(l.script, pkgDir)))) return true;
  if (!l.sig.Valid) return false;
  const bool scriptOk = runsScript(l) && (l.scriptOK || under(l.script, appRoot));
  switch (l.kind) {
    case kShell:
      return l.code == kCodeInline || typedAt(l) || scriptOk;
    case kInterpreter:
      // Unlike a shell, an interpreter given inline code isn't accepted; it needs a script that
      // passes.
      return scriptOk;
    case kTool:
      return true;
    default:
      if (systemProgram(l)) return true;
      return agent != nullptr && sameMaker(l, *agent);
  }
}

// Walks outward from the link above i until one link settles it. Interpreters, tools and shells
// nobody types at are passed over, and the first ordinary program decides. A chain that runs out
// without an answer counts as not started by a person.
bool startedByPerson(const std::vector<link>& links, size_t i) {
  for (size_t k = i + 1; k < links.size(); ++k) {
    const link& l = links[k];
    if (agentRowOf(l)) return true;
    if (typedAt(l)) return true;
    if (l.kind != kOrdinary) continue;
    // Tested before the signature, since a launch daemon signed by Apple would otherwise count as
    // a person's program.
    if (l.name == kLaunchDaemon) return false;
    return l.sig.Valid && l.sig.Signer == kApple;
  }
  return false;
}

// The environment is checked first and counts for helpers too. The arguments are then read as the
// application's switches or, for a bare runtime, as Node's, where a case that can't be settled
// gives true.
bool foreignCode(const link& l) {
  const std::vector<std::string> env = facts::Environ(l.pid);
  const std::vector<std::string> args = facts::Args(l.pid);
  const std::string root = installRoot(l.image);
  // Filled at the first relative path, so the process is asked for its folder at most once.
  std::optional<std::string> cwd;
  // Inside the application itself; a path that can't be made absolute is not.
  auto own = [&](std::string_view p) {
    std::string full;
    if (p.starts_with('/')) {
      full = paths::Lexical(p);
    } else {
      if (!cwd) cwd = facts::Cwd(l.pid);
      if (cwd->empty()) return false;
      full = paths::Lexical(JoinPath(*cwd, p));
    }
    return under(full, root);
  };

  bool plainRuntime = false;
  for (const std::string& e : env) {
    const size_t eq = e.find('=');
    if (eq == std::string::npos || eq + 1 == e.size()) continue;
    // Only the name is put in upper case, so dyld_insert_libraries is caught as well; the value
    // keeps its case.
    const std::string name = ToUpper(std::string_view(e).substr(0, eq));
    const std::string_view value = std::string_view(e).substr(eq + 1);
    // No return here, because a later variable may still load code and decide the matter.
    if (oneOf(name, kPlainRuntime)) plainRuntime = true;
    if (oneOf(name, kLoaderVars)) return true;
    if (name == "NODE_OPTIONS" && nodeOptionsLoad(value)) return true;
  }

  if (!plainRuntime) {
    // A --type= argument marks a helper process, whose switches are taken as its application's
    // own. The environment checked above still counts against it.
    bool helper = false;
    for (size_t i = 1; i < args.size(); ++i)
      if (args[i].starts_with("--type=")) helper = true;
    if (helper) return false;
    for (size_t i = 1; i < args.size() && args[i] != "--"; ++i)
      for (std::string_view opening : kCodeOpening)
        if (args[i].starts_with(opening)) return true;
    return false;
  }

  // A bare script runtime: its arguments read the way Node reads them.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-" || a == "--") return true;
    const size_t eq = a.find('=');
    const std::string_view name = std::string_view(a).substr(0, eq);
    if (oneOf(name, {"-e", "--eval", "-p", "--print"})) return true;
    if (name.starts_with("--inspect") || name == "--env-file") return true;
    // The value follows an equals sign or is the next argument. Advancing i consumes that
    // argument, so that it isn't taken for the script further down.
    if (oneOf(name, {"-r", "--require", "--import", "--loader", "--experimental-loader"})) {
      std::string_view value;
      if (eq != std::string::npos) {
        value = std::string_view(a).substr(eq + 1);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return true;
      }
      if (!own(value)) return true;
      continue;
    }
    // The first argument that isn't an option is the script and settles the answer; what follows
    // belongs to the script and isn't read.
    if (!a.starts_with('-')) return !own(a);
  }
  return true;  // no script: code is fed to it
}

// For /x/v22/bin/node this gives /x/v22/lib/node_modules/. The closing slash is required by
// npmEntry.
std::string npmGlobal(std::string_view image) {
  const std::string_view dir = DirName(image);
  if (BaseName(dir) != "bin") return "";
  return JoinPath(JoinPath(DirName(dir), "lib"), "node_modules") + "/";
}

// Homebrew's Node runs from its Cellar folder, so npmGlobal alone would miss the shared module
// folder. For /usr/local/bin/node the same root appears twice, which does no harm because npmEntry
// stops at the first match.
std::vector<std::string> npmRoots(const link& node) {
  std::vector<std::string> roots;
  if (node.image.starts_with("/opt/homebrew/")) roots.emplace_back("/opt/homebrew/lib/node_modules/");
  else if (node.image.starts_with("/usr/local/")) roots.emplace_back("/usr/local/lib/node_modules/");
  if (std::string global = npmGlobal(node.image); global.starts_with('/')) roots.push_back(std::move(global));
  return roots;
}

// The script must already be resolved, since it's compared as text. The returned folder has no
// closing slash.
std::optional<npmPackage> npmEntry(std::string_view script, const std::vector<std::string>& roots) {
  for (const std::string& root : roots) {
    if (root.empty() || !root.ends_with('/') || !script.starts_with(root)) continue;
    for (const npmRow& row : kNpmPackages) {
      const std::string dir = root + std::string(row.package);
      for (std::string_view entry : row.entries)
        if (script == dir + "/" + std::string(entry)) return npmPackage{dir, std::string(row.name)};
    }
  }
  return std::nullopt;
}

// ---- Recognisers -----------------------------------------------------------

std::optional<agentMatch> agentOf(const link& l) {
  // The trust switch isn't consulted here; agentOrigin does that.
  const agentRow* row = agentRowOf(l);
  if (!row) return std::nullopt;
  return agentMatch{std::string(row->name), row->needsPerson};
}

std::optional<origin> agentOrigin(const std::vector<link>& links) {
  if (!AgentsTrusted()) return std::nullopt;
  size_t i = 0;
  std::optional<agentMatch> agent;
  for (; i < links.size() && !agent; ++i) agent = agentOf(links[i]);
  if (!agent) return std::nullopt;
  // The loop steps once more after a match: an agent at index 2 leaves i at 3. Without a match the
  // function has already returned, so i can't drop below 0.
  --i;
  const link& al = links[i];
  const std::string appRoot = installRoot(al.image);
  for (size_t k = 0; k < i; ++k)
    if (!servesAgent(links[k], &al, appRoot, "")) return std::nullopt;
  // Agent links further up are checked as well, because a helper may have plain arguments while
  // the application above it was started with --inspect.
  for (size_t k = i; k < links.size(); ++k)
    if (agentRowOf(links[k]) && foreignCode(links[k])) return std::nullopt;
  if (agent->needsPerson && !startedByPerson(links, i)) return std::nullopt;

  const link& reader = links.front();
  origin o;
  o.tier = config::kInfo;
  o.sweeps = o.noStop = true;
  o.agent = agent->name;
  constexpr std::string_view job = "reading and searching your files is its job, so QVL only notes it and never stops it";
  if (reader.name == al.name)
    o.reasons.push_back(reader.name + " is part of " + agent->name + ", a coding agent (" + al.sig.Signer +
                        "): " + std::string(job));
  else
    o.reasons.push_back(reader.name + " was started by " + agent->name + " (" + al.name + ", " + al.sig.Signer +
                        "), a coding agent: " + std::string(job));
  o.reasons.push_back(reader.vouchNote());
  return o;
}

std::optional<npmRun> npmAgentRun(const std::vector<link>& links) {
  if (!AgentsTrusted()) return std::nullopt;
  std::optional<npmRun> run;
  for (size_t j = 0; j < links.size() && !run; ++j) {
    const link& l = links[j];
    if (l.kind != kInterpreter || !runsScript(l) || (l.name != "node" && l.name != "nodejs")) continue;
    // The script Node was started with may be a symbolic link in a bin folder, while npmEntry
    // knows only the file inside the package.
    std::string script = facts::Resolve(l.script);
    if (auto pkg = npmEntry(script, npmRoots(l)))
      run = npmRun{j, std::move(pkg->dir), std::move(pkg->name), std::move(script), {}};
  }
  if (!run) return std::nullopt;
  const link& node = links[run->at];

  // A person typed it: above Node only tools and shells running code from
  // their command line, up to a shell on a terminal.
  const link* typed = nullptr;
  for (size_t k = run->at + 1; k < links.size(); ++k) {
    const link& l = links[k];
    if (l.kind == kTool || (isShell(l) && l.code == kCodeInline)) continue;
    // The first link that isn't passed over ends the walk either way, so an application directly
    // above Node means no run.
    if (typedAt(l)) typed = &l;
    break;
  }
  if (!typed || node.tty == 0) return std::nullopt;

  // With no agent and no bundle given, an ordinary program below Node passes only as part of the
  // package or as a system program.
  for (size_t k = 0; k < run->at; ++k) {
    const link& l = links[k];
    const bool nodeOfRun = l.image == node.image && runsScript(l) && under(l.script, run->pkgDir);
    if (!nodeOfRun && !servesAgent(l, nullptr, "", run->pkgDir)) return std::nullopt;
  }
  run->typed = *typed;
  return run;
}

// The index at refers to the chain given to npmAgentRun, so the same chain must be passed here.
// This is narrower than servesAgent: a system shell between Node and the reader serves the run but
// isn't covered.
bool npmRun::covers(const std::vector<link>& links, size_t i) const {
  if (i > at || at >= links.size()) return false;
  if (i == at) return true;
  const link& l = links[i];
  return under(l.image, pkgDir) || (l.image == links[at].image && runsScript(l) && under(l.script, pkgDir));
}

std::string npmNote(const npmRun& run, const std::vector<link>& links) {
  const std::string where = run.typed.name + " on " + run.typed.terminal;
  std::string text = run.name + " (" + std::string(BaseName(run.script)) + ", installed with npm)";
  // When the reader isn't Node itself the sentence starts with the reader, and the comma added at
  // the end closes the inserted clause.
  if (!links.empty() && links.front().name != "node") text = links.front().name + ", started by " + text + ",";
  return text + " was run from a terminal (" + where +
         "): coding agents read and search your files, so QVL doesn't stop it. Its files are in a folder anything "
         "running as you can change, so it tells you, in case that wasn't you";
}

detail::origin npmRun::origin(const std::vector<link>& links) const {
  detail::origin o;
  o.tier = config::kWarn;
  o.sweeps = o.noStop = true;
  o.agent = name;
  o.reasons.push_back(npmNote(*this, links));
  if (!links.empty()) o.reasons.push_back(links.front().vouchNote());
  return o;
}

}  // namespace detail
}  // namespace qvl::classify

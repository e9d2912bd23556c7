// Coding agents: programs whose ordinary work is reading and searching the
// person's files, so they open decoys all the time. A reader that is such an
// agent, or works for one, gets a mild judgement that names the agent, is never
// stopped and may read many decoys. Two kinds are recognised: a signed agent by
// its signing team and identifier, and an agent installed with npm and run by
// Node from a terminal (noted at tier warn, since its files can be changed by
// anything running as the person). Recognition is refused when the agent was
// made to run code that isn't its own, and can be switched off as a whole.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "classify/chain.h"

namespace qvl::classify {

// Switches trust in coding agents on or off. A change empties the judgement
// cache, so that no judgement made under the old setting is reused.
void TrustAgents(bool on);
bool AgentsTrusted();

// A recognised agent.
struct agentMatch {
  std::string name;
  bool needsPerson = false;  // counts only when a person started it
};

// The agent an ordinary, validly signed program is, by its team and signing
// identifier.
std::optional<agentMatch> agentOf(const link& l);
// The agent behind the chain's reader, when every link between them works for
// it and nothing made it run foreign code.
std::optional<origin> agentOrigin(const std::vector<link>& links);

// A recognised npm agent run.
struct npmRun {
  size_t at = 0;        // index of the Node link
  std::string pkgDir;   // the package folder, no trailing "/"
  std::string name;     // the agent's name
  std::string script;   // the entry script, links resolved
  link typed;           // the interactive shell on a terminal above it

  // Whether the link at index i belongs to the agent's own run.
  bool covers(const std::vector<link>& links, size_t i) const;
  // The judgement of the run.
  classify::origin origin(const std::vector<link>& links) const;
};
std::optional<npmRun> npmAgentRun(const std::vector<link>& links);

// ---- The rules' parts ------------------------------------------------------

// A valid, Apple-signed program in one of Apple's system places.
bool systemProgram(const link& l);
// The signing team of a developer-signed link, else empty.
std::string teamOf(const link& l);
// Both links carry the same, non-empty team.
bool sameMaker(const link& a, const link& b);
// The image up to and including the first ".app" followed by "/"; empty
// outside an application bundle.
std::string installRoot(std::string_view image);
// The cleaned path lies strictly inside the folder (case-sensitive); false when
// either is empty.
bool under(std::string_view path, std::string_view folder);
// Whether a link between the reader and the agent works for it; `agent` may be
// null, `appRoot` and `pkgDir` empty.
bool servesAgent(const link& l, const link* agent, std::string_view appRoot, std::string_view pkgDir);
// Whether a person started the agent at index i.
bool startedByPerson(const std::vector<link>& links, size_t i);
// Whether the process, per its environment and arguments, runs code that
// isn't its own.
bool foreignCode(const link& l);
// The global module folders for the Node link's image, each ending in "/".
std::vector<std::string> npmRoots(const link& node);
// A version manager's module folder beside its Node, or empty.
std::string npmGlobal(std::string_view image);
// The package folder and agent name of an entry script, or none.
struct npmPackage {
  std::string dir;
  std::string name;
};
std::optional<npmPackage> npmEntry(std::string_view script, const std::vector<std::string>& roots);
// The first sentence of an npm agent run's judgement.
std::string npmNote(const npmRun& run, const std::vector<link>& links);

}  // namespace qvl::classify

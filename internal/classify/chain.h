// The start chain of a process: the reader, the program that started it, the
// one that started that, and so on outward. Each link is inspected (signature,
// whether only an administrator could have put it where it is, what code a
// shell or interpreter runs and from where, whether a person typed the command
// at a terminal) and the whole is judged into a tier, plain sentences and
// marks. A stealer is seldom a signed app from Applications, so what started a
// decoy reader weighs more than the reader itself. The chain and its judgement
// are the classifier's own (classify/internal.h); callers see them through the
// Classifier's verdicts.
//
// Also here: the place classes every rule of the classifier uses, the process
// facts the chain reads, and three helpers of the trust rules (Glob,
// GeneralizePath, SameCommandLine).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "procinfo/procinfo.h"
#include "provenance/provenance.h"

namespace re2 {
class RE2;
}

namespace qvl::classify {

// ---- Places ----------------------------------------------------------------

// Where a path lies, as far as who can change it.
enum Place : int {
  kPlaceNone = 0,       // an empty path
  kPlaceSystem = 1,     // one of Apple's system places
  kPlaceInstalled = 2,  // under /Applications/, or where only an administrator can change it
  kPlacePerson = 3,     // where the person (or anything running as the person) can change it
};

// The classifier's view of places. It carries nothing; the verdict rules hold
// one so that callers reach the place classes through the classifier.
struct Env {
  int locate(std::string_view path) const;
};

// ---- Process facts ---------------------------------------------------------

// Everything the start chain (and the coding-agent rules) learn of other
// processes and files comes through these, so that tests can build chains of
// made-up processes. None of them fails: a missing fact is empty, 0 or false.
namespace facts {
inline std::function<uint32_t(uint32_t pid)> ParentPID = procinfo::ParentPID;
inline std::function<std::string(uint32_t pid)> ImagePath = [](uint32_t pid) {
  auto r = procinfo::ImagePath(pid);
  return r ? *r : std::string();
};
inline std::function<std::vector<std::string>(uint32_t pid)> Args = [](uint32_t pid) {
  auto r = procinfo::Args(pid);
  return r ? *r : std::vector<std::string>();
};
inline std::function<std::string(uint32_t pid)> Cwd = procinfo::Cwd;
inline std::function<std::string(uint32_t pid)> Stdin = procinfo::Stdin;
inline std::function<int64_t(uint32_t pid)> TTY = procinfo::TTY;
// Microseconds since 1970; 0 when unknown (the process is gone).
int64_t createTime(uint32_t pid);
inline std::function<int64_t(uint32_t pid)> CreateTime = createTime;
inline std::function<provenance::Result(const std::string& path)> Verify = provenance::Verify;
bool rootOnly(const std::string& path);
inline std::function<bool(const std::string& path)> RootOnly = rootOnly;
inline std::function<std::vector<std::string>(uint32_t pid)> Environ = procinfo::Environ;
// The folders where this platform puts a program's other names: a link there
// with a name of the program tables (/usr/bin/awk -> /etc/alternatives/awk ->
// /usr/bin/mawk, /usr/bin/tclsh -> tclsh8.6) makes its target known by it.
inline std::function<std::vector<std::string>()> ProgramFolders = [] {
  return std::vector<std::string>{"/usr/bin", "/bin", "/usr/sbin", "/sbin", "/usr/local/bin", "/etc/alternatives"};
};
// The path with its links resolved; unchanged when that fails or the path is
// relative.
std::string resolve(const std::string& path);
inline std::function<std::string(const std::string& path)> Resolve = resolve;
}  // namespace facts

// ---- Program names ---------------------------------------------------------

// Learns again the names under which this platform installed the programs
// the classifier knows (alternatives links, versioned names): a program is
// known by every name that leads to its file. Cheap (a look at some hundred
// links, nothing opened); learnt on first use and whenever this is called.
void LearnProgramNames();

// ---- Start-chain judgements -----------------------------------------------

// Works out and caches the process's start-chain judgement while its chain is
// still alive, so that the verdict asked for later sees the arguments, input
// and folders of programs that may have exited by then.
void Remember(uint32_t pid);

// ---- The decoy gate's look -------------------------------------------------

// The decoy gate's look at the start chain of a process that waits in its
// open of a decoy: the sentence for the first link nothing vouches for (a
// program where the person can change it, a shell or interpreter running a
// script the person can change, commands piped into a shell with no
// terminal), empty when there is none, whatever the process's own program.
// Cheap: process facts only, nothing opened (a program's file may itself be a
// decoy, whose open would wait on the gate) and no signature checked, so
// a program is vouched for by its place alone; the decision judges it fully.
// What it read is kept, so that the decision judges the chain the gate saw
// after the process or its parents are gone.
std::string UnvouchedStart(uint32_t pid, const std::string& image);

// One process of a start chain as the decoy gate saw it.
struct SeenLink {
  uint32_t PID = 0;
  int64_t CreateTime = 0;
  std::string Image;
  std::vector<std::string> Args;  // empty when the gate didn't need them
};
// The chain the gate saw of the process started at `created` (0: whichever
// it saw), reader first; empty when it saw none lately.
std::vector<SeenLink> SeenChain(uint32_t pid, int64_t created);
// Forgets every chain the gate saw (for tests, whose made-up processes may
// carry the IDs of real ones).
void ForgetSeen();

// ---- Trust-rule helpers ----------------------------------------------------

// An ignore-rule path pattern, compiled once: "*" is any run without "/", "**"
// any run, "?" one character but "/"; letters match without regard to case and
// the pattern must cover the whole path. Whoever holds the rules (the
// classifier built from one configuration) holds their compiled patterns.
class GlobPattern {
 public:
  GlobPattern() = default;  // matches nothing
  explicit GlobPattern(std::string_view pattern);
  bool Match(std::string_view path) const;

 private:
  std::shared_ptr<const re2::RE2> re_;  // shared, never changed: copies are cheap
};

// Whether the pattern matches the whole path; compiles it for this one call.
bool Glob(std::string_view pattern, std::string_view path);

// The path with versions in its folders (20.11.1, 2024-01) replaced by "*", so
// that a rule survives updates; the file name is kept.
std::string GeneralizePath(std::string_view path);

// Whether two command lines are the same: blanks around them dropped, case
// ignored; never for an empty first line.
bool SameCommandLine(std::string_view a, std::string_view b);

}  // namespace qvl::classify

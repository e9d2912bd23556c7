// Pieces of the classifier shared by its files and tests: the start chain and
// its judgement cache, the coding-agent rules, the parts of the password-prompt
// rules, what code a shell or interpreter runs, and the program name tables.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/timeval.h"
#include "classify/chain.h"
#include "classify/prompts.h"
#include "config/config.h"
#include "provenance/provenance.h"

namespace qvl::classify::detail {

// ---- Places ----------------------------------------------------------------

// The path begins with one of Apple's system places (byte for byte).
bool inSystem(std::string_view path);
// The path lies where downloads, disk images and scratch files land.
bool downloaded(std::string_view path);

// ---- The chain -------------------------------------------------------------

struct npmRun;

// One program of a start chain.
struct link {
  uint32_t pid = 0;
  std::string image;  // executable path
  std::string name;   // last element of image
  int kind = 0;       // ProgramKind below
  provenance::Result sig;
  bool rootOnly = false;  // no valid signature, but only an administrator can change the image
  int code = 0;           // CodeValue below, for shells and interpreters
  std::string script;     // for kCodeScript: absolute and cleaned
  bool scriptOK = false;  // the script is vouched for
  bool scriptRO = false;  // vouched for, or only an administrator can change it
  std::string terminal;   // for kCodeStdin: the terminal device that is standard input
  int64_t tty = 0;        // the controlling terminal's device number, 0 when none

  // A valid signature, or rootOnly.
  bool vouched() const;
  // The name under which the link counts as a program of its own: its name for
  // an ordinary program, its script's name for a shell or interpreter running
  // a script somebody vouches for, else empty.
  std::string actsAs() const;
  // "signed by ...", the root-only sentence, the signature's error or
  // "unsigned".
  std::string vouchNote() const;
};

// The signature's error text, or "unsigned" when the check gave none: the
// words for a link without a valid signature.
std::string errorOrUnsigned(const link& l);
// The folder of a path, as the sentences name it.
std::string folderOf(std::string_view path);

// A chain judgement.
struct origin {
  config::Tier tier;
  std::vector<std::string> reasons;  // the finding first
  bool ignored = false;              // let it go
  bool sweeps = false;               // may read many decoys without counting as a sweep
  std::string agent;                 // the coding agent behind it
  bool noStop = false;               // never stop it

  friend bool operator==(const origin&, const origin&) = default;
};

// One entry of the judgement cache.
struct traced {
  int64_t started = 0;  // the process's start time, 0 when unknown
  std::string image;
  Time at;  // when the judgement was made
  origin o;
};

// At most this many links: the reader and 15 programs above it.
inline constexpr size_t kMaxLinks = 16;

// Whether the script (an absolute path) is vouched for: in a system place, or
// inside an application whose main program has a valid signature.
bool scriptVouched(const std::string& script);

// How closely a chain is looked at. The decoy gate reads a chain while its
// opener waits in the kernel, and every decoy open on the machine waits with
// it: it reads the process facts alone (nothing opened, no signature checked)
// and vouches for a program by its place only, so that a link counts as
// vouched when only an administrator can have put its program there.
enum class Look { full, cheap };

// One process's facts as a chain reads them, each read at most once: the
// start time, image, parent and terminal always, the rest only as a shell's
// or interpreter's code needs them.
struct procFacts {
  uint32_t pid = 0;
  int64_t started = 0;  // 0: unknown
  std::string image;
  uint32_t ppid = 0;
  int64_t tty = 0;
  std::optional<std::vector<std::string>> args;
  std::optional<std::string> cwd;
  std::optional<std::string> stdinPath;
};

// What one chain read learnt of paths, so that it asks each once: a shell
// and the shells it starts run the same script, the links the same programs.
// At most a few entries a link. The cheap look also takes what its looks of
// the last kRootOnlyFresh learnt (see rootOnlyLately).
class pathMemo {
 public:
  explicit pathMemo(Look look = Look::full, Time at = {}) : look_(look), at_(at) {}
  // facts::RootOnly, asked once per path.
  bool rootOnly(const std::string& path);

 private:
  Look look_;
  Time at_;
  std::vector<std::pair<std::string, bool>> rootOnly_;
};

// The gate's looks come by the dozen a second from the same few chains,
// whose links' folders only an administrator can change: what the system's
// own facts::RootOnly answered for a path is taken for this long, for at
// most kRootOnlyMax paths (all forgotten when that many are kept). Only an
// administrator makes a path root-only or takes that away, and the decision
// asks afresh.
inline constexpr std::chrono::seconds kRootOnlyFresh{2};
inline constexpr size_t kRootOnlyMax = 512;
// The answer kept for the path, fresh at `at`; none when there is none or
// the hook is a test's.
std::optional<bool> rootOnlyLately(const std::string& path, const Time& at);
void keepRootOnly(const std::string& path, bool yes, const Time& at);
void forgetRootOnly();

// One link: the process and its executable.
link inspect(uint32_t pid, const std::string& image);
link inspect(procFacts& f, Look look, pathMemo& paths);
// The start chain, reader first. Processes 0 and 1 are never links. Each
// process is read as the decoy gate saw it, when it did and the process is
// the same one or gone: a program that ended, or whose parent ended and left
// it to another, is judged by the chain it had. A cheap look stores what it
// read for that.
std::vector<link> chain(uint32_t pid, const std::string& image, Look look = Look::full);
// The first sentence of a critical finding in the chain (a link nothing
// vouches for, a script in a folder the person can change, commands piped into
// a shell), passing over the links of an npm agent's own run; none: nothing.
std::optional<std::string> criticalFinding(const std::vector<link>& links, const std::optional<npmRun>& run);

// What the decoy gate saw of processes, by process ID: kept between one and
// two minutes (a decision comes within moments, and a gone process's judgement
// is kept 120 s), at most kSeenMax entries. Found only for the same start.
inline constexpr std::chrono::seconds kSeenTurn{60};
inline constexpr size_t kSeenMax = 4096;
std::shared_ptr<const procFacts> seenProcess(uint32_t pid);
void forgetSeen();
size_t seenSize();

// The judgement of a chain; `gone` when the reader's start time was not
// readable. Settles what overrides everything (nothing seen, a critical
// finding anywhere in the chain, a coding agent) and leaves the rest to
// judgeStarter.
origin judge(const std::vector<link>& links, bool gone);
// The judgement of a non-empty chain with nothing alarming in it: by the
// reader itself when it acts as a program of its own, else by the link that
// started it (a program, a shell a person typed at, or the background).
origin judgeStarter(const std::vector<link>& links, bool gone);

// The judgement of the process, cached for a few seconds (120 s once it is
// gone).
origin trace(const std::string& image, uint32_t pid);
// Empties the judgement cache.
void forgetTraces();

// The judgement cache: fresh for 3 s while the start time is known, 120 s
// once it isn't. It holds at most kTracesMax entries: a store into a full cache
// first evicts down to kTracesAfterEvict, the oldest first and the entries of
// processes still running last, so that a flood of other processes' accesses
// cannot wipe a judgement made while a chain was alive.
inline constexpr std::chrono::seconds kTraceFresh{3};
inline constexpr std::chrono::seconds kTraceKeep{120};
// 4,096 entries is 34 judgements a second for the 120 s a gone process's is
// kept, far beyond what people's own programs open, in a few megabytes.
inline constexpr size_t kTracesMax = 4096;
// Evicting a quarter at once checks the running processes once per thousand
// stores, not on every store into a full cache.
inline constexpr size_t kTracesAfterEvict = kTracesMax - kTracesMax / 4;
size_t tracesSize();
// Whether the judgement cache holds an entry for the process.
bool traceHeld(uint32_t pid);

// A system process that must never be frozen or killed; yes for an empty path.
// The cheap look takes a protected name where only an administrator can have
// put it for one, without checking its signature.
bool protectedProcess(std::string_view image, Look look = Look::full);

// ---- Coding agents ---------------------------------------------------------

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
  size_t at = 0;       // index of the Node link
  std::string pkgDir;  // the package folder, no trailing "/"
  std::string name;    // the agent's name
  std::string script;  // the entry script, links resolved
  link typed;          // the interactive shell on a terminal above it

  // Whether the link at index i belongs to the agent's own run.
  bool covers(const std::vector<link>& links, size_t i) const;
  // The judgement of the run.
  detail::origin origin(const std::vector<link>& links) const;
};
std::optional<npmRun> npmAgentRun(const std::vector<link>& links);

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

// ---- Password prompts ------------------------------------------------------

// Windows are remembered for 15 minutes, at most this many at once: far more
// than a person sees in that time, few enough that a flood costs little.
inline constexpr std::chrono::minutes kWindowKeep{15};
inline constexpr size_t kWindowsMax = 256;
// Forgets every window.
void forgetWindows();

// Where downloads and scratch files land: a download place, or a temporary
// folder of the system.
bool downloadPlace(std::string_view path);
// An osascript start shows a window asking for a password with the answer
// hidden (its script given with -e, or read from a script file).
bool osaHiddenDialog(const std::vector<std::string>& args, const std::string& cwd);
// A script's text or a compiled script's bytes show a hidden-answer dialog.
bool hiddenDialog(std::string_view content);
// The sentence for a risky security start, or empty.
std::string keychainUse(const std::vector<std::string>& args);
// Where the walk outward from a prompt stops at this link: "typed", "agent",
// "app" or empty.
std::string_view stopsAt(const link& l);

// ---- What code a shell or interpreter runs ---------------------------------
//
// Read from the argument list alone: a script file, code on the command line,
// a module named by its name, or nothing (commands come from standard input).
// The readers never open a file, except that make's looks whether a default
// makefile exists.

// Where a shell's or interpreter's code comes from. 0 means not a shell or
// interpreter, or arguments unknown; the readers never give it.
enum CodeValue : int {
  kCodeUnknown = 0,
  kCodeScript = 1,  // a script file; the text is its path as the arguments name it
  kCodeInline = 2,  // code given on the command line
  kCodeModule = 3,  // code named as a module, package or class, not as a file
  kCodeStdin = 4,   // no code given: commands come from standard input
};

struct ScriptCode {
  std::string script;  // for kCodeScript: the path as given (relative paths are the caller's to resolve)
  int code = kCodeStdin;
  friend bool operator==(const ScriptCode&, const ScriptCode&) = default;
};

struct ShellCode {
  std::string script;
  int code = kCodeStdin;
  std::string startup;  // a start-up file named with --rcfile or --init-file, or empty
  friend bool operator==(const ShellCode&, const ShellCode&) = default;
};

// args holds the program first.
ShellCode shellCode(const std::vector<std::string>& args);

// name is the interpreter's file name; cwd its working folder (used by make).
ScriptCode interpCode(std::string_view name, const std::vector<std::string>& args, std::string_view cwd);

// The makefile make reads, always as a script (kCodeScript).
ScriptCode makeCode(const std::vector<std::string>& args, std::string_view cwd);

// The interpreter key of a file name: trailing digits and dots removed, lower
// case, "pypy" read as "python" and "gmake" as "make".
std::string interpKey(std::string_view name);

// ---- Program name tables ---------------------------------------------------
//
// The fixed tables of outside programs the classifier recognises by name. Each
// is built once and never changes, so it is read from any thread without a
// lock. Look-ups are exact and case-sensitive unless a function says otherwise.

// What kind of program a file name is.
enum ProgramKind : int {
  kOrdinary = 0,
  kShell = 1,
  kInterpreter = 2,
  kTool = 3,
};

// The kind of a program by its file name exactly as written; kOrdinary for a
// name in no group.
int kindOf(std::string_view name);
// Every name of the three groups, each with its kind.
const std::unordered_map<std::string_view, int>& programKinds();

// One of the shells, interpreters or tools. The set holds the names as written:
// callers that look up a lower-cased name never match "Python" or "Rscript".
bool knownProgram(std::string_view name);

// Apple's background services that read every file on the disk (Spotlight,
// Time Machine, iCloud Drive, Quick Look, XProtect...), by acting name.
bool appleService(std::string_view name);
const std::unordered_set<std::string_view>& appleServices();

// Antivirus scanners, by acting name.
bool securityProduct(std::string_view name);
const std::unordered_set<std::string_view>& securityProducts();

// Backup and sync tools, by acting name.
bool backupTool(std::string_view name);
const std::unordered_set<std::string_view>& backupTools();

// File managers, by acting name.
bool fileManager(std::string_view name);
const std::unordered_set<std::string_view>& fileManagers();

// System processes that are never frozen, by the last element of the
// executable path.
bool protectedName(std::string_view name);
const std::unordered_set<std::string_view>& protectedNames();

// Browsers whose keychain keys are worth stealing: keys are lower case, the
// caller trims and lower-cases the keychain item's service name.
bool browserName(std::string_view service);
const std::unordered_set<std::string_view>& browserNames();

// The launch daemon, where a search for the person behind a process stops.
inline constexpr std::string_view kLaunchDaemon = "launchd";

// The key of the vendor table for a signer: lower case, words (split at white
// space) joined by single blanks, punctuation kept.
std::string vendorKey(std::string_view signer);
// The vendor's display name for a key made by vendorKey, or an empty text.
std::string_view vendorOf(std::string_view key);
const std::unordered_map<std::string_view, std::string_view>& securityVendors();

}  // namespace qvl::classify::detail

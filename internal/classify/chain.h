// The start chain of a process: the reader, the program that started it, the
// one that started that, and so on outward. Each link is inspected (signature,
// whether only an administrator could have put it where it is, what code a
// shell or interpreter runs and from where, whether a person typed the command
// at a terminal) and the whole is judged into an origin: a tier, plain
// sentences and marks. A stealer is seldom a signed app from Applications, so
// what started a decoy reader weighs more than the reader itself.
//
// Also here: the place classes every rule of the classifier uses, the test for
// system processes that must never be touched, and three helpers of the trust
// rules (Glob, GeneralizePath, SameCommandLine).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timeval.h"
#include "config/config.h"
#include "procinfo/procinfo.h"
#include "provenance/provenance.h"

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

// The path begins with one of Apple's system places (byte for byte).
bool inSystem(std::string_view path);
// The path lies where downloads, disk images and scratch files land.
bool downloaded(std::string_view path);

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
inline std::function<int64_t(uint32_t pid)> CreateTime = [](uint32_t pid) {
  auto r = procinfo::CreateTime(pid);
  return r ? *r : int64_t{0};
};
inline std::function<provenance::Result(const std::string& path)> Verify = provenance::Verify;
inline std::function<bool(const std::string& path)> RootOnly = [](const std::string& path) {
  return provenance::RootOnly(path).first;
};
inline std::function<std::vector<std::string>(uint32_t pid)> Environ = procinfo::Environ;
// The path with its links resolved; unchanged when that fails or the path is
// relative.
std::string resolve(const std::string& path);
inline std::function<std::string(const std::string& path)> Resolve = resolve;
}  // namespace facts

// ---- The chain -------------------------------------------------------------

// One program of a start chain.
struct link {
  uint32_t pid = 0;
  std::string image;  // executable path
  std::string name;   // last element of image
  int kind = 0;       // ProgramKind of names.h
  provenance::Result sig;
  bool rootOnly = false;  // no valid signature, but only an administrator can change the image
  int code = 0;           // CodeValue of codereader.h, for shells and interpreters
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
// One link: the process and its executable.
link inspect(uint32_t pid, const std::string& image);
// The start chain, reader first. Processes 0 and 1 are never links.
std::vector<link> chain(uint32_t pid, const std::string& image);
// The judgement of a chain; `gone` when the reader's start time was not
// readable.
origin judge(const std::vector<link>& links, bool gone);

// The judgement of the process, cached for a few seconds (120 s once it is
// gone).
origin trace(const std::string& image, uint32_t pid);
// Works out and caches the judgement while the chain is still alive.
void Remember(uint32_t pid);
// Empties the judgement cache.
void forgetTraces();

// The judgement cache: fresh for 3 s while the start time is known, 120 s
// once it isn't; a store into a cache of kTracesMax entries (after pruning)
// starts a new one.
inline constexpr std::chrono::seconds kTraceFresh{3};
inline constexpr std::chrono::seconds kTraceKeep{120};
inline constexpr size_t kTracesMax = 4096;
size_t tracesSize();

// ---- Other questions -------------------------------------------------------

// A system process that must never be frozen or killed; yes for an empty path.
bool protectedProcess(std::string_view image);

// Whether the ignore-rule pattern matches the whole path, without regard to
// case: "*" is any run without "/", "**" any run, "?" one character but "/".
bool Glob(std::string_view pattern, std::string_view path);
// Compiled patterns are kept; a store into a cache of kGlobsMax patterns
// starts a new one.
inline constexpr size_t kGlobsMax = 1024;
size_t globsSize();

// The path with versions in its folders (20.11.1, 2024-01) replaced by "*", so
// that a rule survives updates; the file name is kept.
std::string GeneralizePath(std::string_view path);

// Whether two command lines are the same: blanks around them dropped, case
// ignored; never for an empty first line.
bool SameCommandLine(std::string_view a, std::string_view b);

}  // namespace qvl::classify

// Who signed a program and whether the signature holds, in words a person
// understands. The verdict comes from the code-signing tool's report and is
// cached per file version; verdicts the kernel already gave with an exec event
// are noted without running the tool. Also: whether a path can be changed by
// root alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace qvl::provenance {

// The macOS path of the code-signing tool (see platform::Programs).
inline constexpr std::string_view kCodesign = "/usr/bin/codesign";

// A signature verdict. Stored inside alerts (see provenance/json.h).
struct Result {
  bool Signed = false;    // "signed": signed under a certificate authority (not ad hoc)
  bool Valid = false;     // "valid": a trusted kind of authority, and the signature verifies
  std::string Signer;     // "signer": who signed, for display
  bool Catalog = false;   // "catalog": never set on macOS
  std::string ID;         // "id": the code-signing identifier
  std::string Error;      // "error": why the signature is not valid, as a phrase
  bool Unknown = false;   // "unknown": no verdict was reached (set by bounded looks only)
  std::string Unchecked;  // "unchecked": the reason code of that

  // "signed by <signer>", "no valid signature: <error>" or "unsigned".
  std::string String() const;
  // The verdict is missing because of the system's own limits ("busy",
  // "slow", "error"), not because of the file.
  bool NotItsDoing() const;

  friend bool operator==(const Result&, const Result&) = default;
};

inline constexpr std::string_view kAdhoc = "ad-hoc signature (no developer)";

// Cached verdicts are good this long while the file keeps its identity.
inline constexpr std::chrono::minutes kCacheFor{30};
// A store into a cache holding more than this many entries empties it first.
inline constexpr size_t kCacheMax = 2048;

// How long one run of the code-signing tool may take before it is killed (a
// killed run reads as an empty report). Set once at start-up, or by tests.
inline std::chrono::milliseconds ToolTimeout = std::chrono::seconds(30);

// The verdict for the file at `path` (links followed). A relative path is
// taken from the working folder; the tool is always given an absolute path.
// Never fails: an empty path gives the error "no file", a file that can't be
// examined "the file is gone". Concurrent calls for one path run the tool
// once; calls for different paths run in parallel.
Result Verify(const std::string& path);

// Code-signing flags of an exec event.
inline constexpr uint32_t kFlagValid = 0x1;
inline constexpr uint32_t kFlagAdhoc = 0x2;

// Seeds the cache from an exec event's flags: Apple for a valid platform
// binary, the ad-hoc verdict, or "no valid signature"; a valid developer
// signature is left for Verify. An entry of the same file version is kept.
void Note(const std::string& path, uint32_t flags, bool platform);

// Whether the path and every folder above it belong to root and can be
// changed by nobody else; the reason when not.
std::pair<bool, std::string> RootOnly(std::string_view path);

// The classifier's product-name look-up: always empty on this system.
std::string ProductName(std::string_view path);

// The file version the cache is keyed by: device, inode, size, modification
// and status-change times (nanoseconds) joined by ":"; empty when the file
// can't be examined.
std::string fileIdentity(const std::string& path);

// For tests: the cache's and the path-lock table's sizes, and emptying both.
size_t cacheSize();
size_t pathLocks();
void forgetCache();

}  // namespace qvl::provenance

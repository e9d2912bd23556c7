// What the codesign stand-in knows about signatures on this system: a registry
// of seals (one record per signed file or folder, with a digest of its
// content) and the files Debian's package manager installed, which count as
// the system's own platform binaries.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timeval.h"

namespace qvl::codesign {

// Where the seals are kept: $QVL_CODESIGN_REGISTRY, else this folder.
inline constexpr const char* kRegistryVar = "QVL_CODESIGN_REGISTRY";
inline constexpr const char* kDefaultRegistry = "/var/lib/qvl/codesign";
// The system root whose /usr and dpkg database count: $QVL_CODESIGN_SYSROOT,
// else "/".
inline constexpr const char* kSysrootVar = "QVL_CODESIGN_SYSROOT";

std::string RegistryDir();
std::string Sysroot();

// One seal.
struct Seal {
  std::string Path;        // the sealed file or folder, links resolved
  std::string Identifier;  // the code-signing identifier
  bool Adhoc = false;
  std::vector<std::string> Authorities;  // leaf first
  std::string TeamIdentifier;
  bool Runtime = false;  // signed with the hardened runtime option
  std::string Digest;    // SHA-256 of the content (of the whole tree for a folder)
  Time Signed;
};

// The seal of a path (links resolved by the caller), if any.
std::optional<Seal> Find(const std::string& real);
// Writes the seal into the registry, replacing an older one.
Status Store(const Seal& s);

// The content digest: SHA-256 of a file, or of every name, link target and
// file digest in a folder's tree.
Result<std::string> Digest(const std::string& path);

// A file Debian's package manager installed under /usr and root owns.
struct PlatformFile {
  std::string Package;
  bool Intact = false;  // its content matches the package's recorded MD5 sum
};
// Looks only when `real` is a root-owned regular file under the system root's
// /usr; `check` also compares its content with the recorded sum.
std::optional<PlatformFile> FindPlatform(const std::string& real, bool check);

}  // namespace qvl::codesign

// What the update package's own files and tests share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"
#include "update/update.h"

namespace qvl::update::detail {

inline constexpr size_t kMiB = 1u << 20;
inline constexpr size_t kManifestCap = 64u << 10;
inline constexpr size_t kListCap = kMiB;
inline constexpr size_t kProgramCap = 200 * kMiB;
inline constexpr size_t kNotesMax = 4000;
inline constexpr std::string_view kPoolsName = "miner-pools.txt";
inline constexpr std::string_view kOS = "darwin";
inline constexpr std::string_view kArch = "amd64";

// The running version's release has no app for this platform.
inline const Error ErrNoApp = Error::Sentinel(std::string(kNoApp));

// A refused download: the URL's path and the HTTP status. 404 and 403 count
// as "file does not exist".
inline const Error ErrNotFound = Error::Sentinel("file does not exist");
Error httpError(std::string_view path, long code);

// The body of a GET from the update site, at most `cap` bytes.
Result<std::string> get(const Ctx& ctx, const std::string& url, size_t cap);
// The release's file name of the program and of the app for a tag.
std::string programName(std::string_view tag);
std::string appName(std::string_view tag);
// The address of a release file.
std::string releaseURL(std::string_view tag, std::string_view name);

// The manifest checked against the channel asked for.
Status check(const Manifest& m, std::string_view channel);
std::string cleanNotes(std::string_view notes);

// The release's checksum list, its signature verified.
Result<std::string> signedSums(const Ctx& ctx, const Release& r);
// A release known by its tag alone, and its verified checksum list.
struct Published {
  Release release;
  std::string sums;
};
Result<Published> published(const Ctx& ctx, std::string_view tag);
// The digest the list names for the file.
Result<std::string> lookup(std::string_view sums, std::string_view name);
// The listed file, fetched and its digest checked.
Result<std::string> fetchListed(const Ctx& ctx, const Release& r, std::string_view sums, std::string_view name,
                                size_t cap);
// Writes through the name plus ".part", then renames.
Status writeFile(const std::string& path, std::string_view data, mode_t mode);

// Lower-case hexadecimal SHA-256.
std::string sha256Hex(std::string_view data);

// The app's installation, for Apply and its roll-back.
Result<bool> ensureApp(const Ctx& ctx, const std::string& version, const std::string& dir);
Result<bool> backupApp(const std::string& backup);
Status restoreApp(const std::string& backup, bool existed);
// Moves the file aside under "<path>.old-<ns>" and deletes it.
Status moveAside(const std::string& path);

}  // namespace qvl::update::detail

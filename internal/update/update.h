// Self-update from signed releases: finding the newest release of a channel
// on the update site, proving it (an Ed25519-signed manifest, a signed
// checksum list and a SHA-256 for every file), downloading it into the
// Updates folder, installing a download over the running installation with a
// backup and a roll-back, and keeping the desktop app of the running version
// in place.
//
// Nothing fetched is written to the Updates folder, let alone run, before
// both its signature and its checksum were checked.
//
//   auto ctx = update::Ctx::Within(15min, stop);
//   auto rel = update::Find(ctx, cfg.UpdateChannel);
//   if (rel && update::Newer(Version, rel->Tag)) {
//     auto exe = update::Download(ctx, *rel, update::hooks::UpdatesDir(), cfg.UpdateChannel);
//     ...
//   }
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timeval.h"

namespace qvl::update {

// What bounds the network requests of one operation: a stop and a deadline.
struct Ctx {
  std::stop_token Stop;
  std::chrono::steady_clock::time_point Deadline = std::chrono::steady_clock::time_point::max();
  static Ctx Within(std::chrono::nanoseconds d, std::stop_token st = {}) {
    return Ctx{std::move(st), std::chrono::steady_clock::now() + std::chrono::duration_cast<
                                                                      std::chrono::steady_clock::duration>(d)};
  }
};

// ---- Versions and channels ------------------------------------------------

// A release tag's numbers (beta 0 for a final release) and whether it is one.
struct Version {
  int Major = 0, Minor = 0, Patch = 0, Beta = 0;
  bool Valid = false;
};
Version ParseVersion(std::string_view tag);
// True only when both are valid tags and `tag` is newer than `running`.
bool Newer(std::string_view running, std::string_view tag);
// "beta" when the setting, trimmed, reads beta without regard to case; else
// "stable".
std::string Channel(std::string_view setting);

inline constexpr std::string_view kSumsFile = "SHA256SUMS-macos.txt";

// One release as the updater knows it.
struct Release {
  std::string Tag;
  Time Published;
  std::string Notes;
  // Checksum-list file name -> its SHA-256 in hexadecimal; none for a
  // release known only by its tag.
  std::optional<std::map<std::string, std::string>> Lists;
};

// The signed manifest's content.
struct Manifest {
  std::string Kind;
  long long Schema = 0;
  std::string Channel;
  std::string Version;
  Time Published;
  std::string Notes;
  std::map<std::string, std::string> Lists;
};

// An error when the release may not be installed on the channel.
Status Allowed(std::string_view channel, const Release& r);
// The newest release allowed on the channel that lists this platform's
// checksum list (the first of equals); none when there is none.
std::optional<Release> Newest(std::string_view channel, const std::vector<Release>& releases);

// ---- The update site ---------------------------------------------------------

// The release to offer on the channel of the setting.
Result<Release> Find(const Ctx& ctx, std::string_view channel_setting);
// A latest.json verified, checked against the channel and read.
Result<Release> ReadManifest(std::string_view data, std::string_view channel);
// A latest.json's envelope verified and its manifest decoded.
Result<Manifest> OpenManifest(std::string_view data);
// The trusted release keys, 32 raw bytes each, in order.
std::vector<std::string> TrustedKeys();
// No error when a trusted key verifies the signature (standard base64 of 64
// bytes) over the data.
Status VerifySignature(std::string_view data, std::string_view signature);
// Downloads and verifies the release's files and writes them into `dir`:
// the path of the new program.
Result<std::string> Download(const Ctx& ctx, const Release& r, const std::string& dir, std::string_view channel);
// Deletes earlier downloads and leftovers from the Updates folder, except
// `keep` and its companions and the backups.
void Cleanup(const std::string& keep);

// The download's companions: the pool list and the app beside a program.
std::string PoolsPath(std::string_view program);
std::string AppPath(std::string_view program);

// ---- Installing ------------------------------------------------------------------

// A log line from a format and its arguments, already formatted.
using LogFunc = std::function<void(std::string_view line)>;

// Installs the downloaded program at `file` (inside the Updates folder):
// backup, service stopped, files replaced, service started, everything put
// back when the new version does not start.
Status Apply(const std::string& file, const LogFunc& log);
// The desktop app is wanted but missing: the update brings it.
bool AppArrives();
// Keeps the running version's desktop app installed until the stop; ends
// early when that release has no app.
void KeepApp(const Ctx& ctx, const std::string& version, const LogFunc& log, const std::function<void()>& installed);
// KeepApp's next wait after `failures` failures in a row.
std::chrono::hours AppRetryDelay(int failures);

inline constexpr std::string_view kNoApp = "the release has no app for this PC";

// ---- Archives ---------------------------------------------------------------------

// Unpacks a tar archive (compressed or not) into the existing folder `dir`.
// Only plain files and folders are made, and no name may lead outside the
// folder (absolute names, "..", links on the way): such an archive is
// refused before anything is written. The names unpacked, in order.
Result<std::vector<std::string>> Untar(std::string_view archive, const std::string& dir);

// ---- Seams --------------------------------------------------------------------------

namespace hooks {
// The update site's base address, without a final slash.
extern std::function<std::string()> BaseURL;
// The release keys: the primary one, the further built-in ones and the
// revoked ones, each as standard base64 of 32 bytes.
extern std::function<std::string()> PrimaryKey;
extern std::function<std::vector<std::string>()> MoreKeys;
extern std::function<std::vector<std::string>()> RevokedKeys;
// A file of certificate authorities to trust in place of the system's (tests).
extern std::string CAFile;
// The Updates folder.
extern std::function<std::string()> UpdatesDir;
// Whether the desktop app is wanted, and installing it from a program file.
extern std::function<bool()> AppWanted;
extern std::function<Status(const std::string& src)> InstallApp;
// The installed files.
extern std::function<std::string()> InstalledApp;
extern std::function<std::string()> InstalledCLI;
extern std::function<std::string()> InstalledService;
extern std::function<std::string()> PoolsFile;
// Stopping and starting the service (Start waits until it is ready).
extern std::function<Status()> Stop;
extern std::function<Status()> Start;
// Copies a program over a target in one step.
extern std::function<Status(const std::string& src, const std::string& dst)> CopyFile;
// Labels the program files for the system's security policy.
extern std::function<void(const std::vector<std::string>& files)> Label;
}  // namespace hooks

}  // namespace qvl::update

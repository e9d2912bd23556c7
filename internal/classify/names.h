// The fixed tables of outside programs the classifier recognises by name:
// shells, interpreters and tools, Apple's background services, security
// products, backup and sync tools, file managers, processes that must never be
// touched, browsers and the signing names of security vendors.
//
// Every table is built once and never changes, so it is read from any thread
// without a lock. Look-ups are exact and case-sensitive unless a function says
// otherwise.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace qvl::classify {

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

}  // namespace qvl::classify

// Fake profiles inside the browsers a person really uses: whether the browser
// has come near one (registered it, started writing into it, is about to
// number a new profile like it, copied it into an update snapshot), and where
// a new one may go. Everything here only reads, afresh on every call; the
// browsers' index files are read as the account that owns them.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "baits/catalog.h"
#include "config/config.h"

namespace qvl::baits {

// One copy a browser made of a fake-profile file in its update snapshots.
struct SnapshotCopy {
  std::string Version;  // the snapshot's version folder
  std::string Folder;   // the fake profile folder's copy inside it
  std::string Path;     // the file's copy
  friend bool operator==(const SnapshotCopy&, const SnapshotCopy&) = default;
};

// The browser's profile index of a kind planted inside a browser ("Local
// State" or "profiles.ini" in its user-data folder); "" for other kinds.
std::string ProfilesIndex(const Spec& spec, const config::UserInfo& person);

// The browser has registered the fake profile's folder as a profile of its
// own (exact name).
bool Adopted(const Spec& spec, const config::UserInfo& person);

// The browser has begun to use the fake profile's folder: two or more entries
// in it that are not the decoy's own (names compared without case; database
// side files ending in -journal, -wal or -shm don't count; a second entry
// that differs from one of ours only in case does).
bool TakenOver(const Spec& spec, const config::UserInfo& person);

// The fake profile is in the browser's way: the browser's own numbering of
// new profiles is about to reach its number, or (on any kind) the browser
// has registered, or something has made, a folder beside it whose name
// differs from it only in case, which a system that compares names without
// case takes for the same folder.
bool Crowded(const Spec& spec, const config::UserInfo& person);

// A folder name for a new fake profile that the browser neither has on disk
// (in any letter case) nor has registered (in any letter case). A numbered
// name lands at least 8 above the browser's own count of profiles and never
// below "Profile 12".
std::string FreeProfile(const Spec& spec, const config::UserInfo& person);

// The browser's snapshot copies of one fake-profile file (a file directly in
// the fake profile's folder whose name a browser snapshots); Chromium family
// only. Never reads more than 65 entries of the snapshot folder.
std::vector<SnapshotCopy> SnapshotCopies(const std::string& path, const Spec& spec, const config::UserInfo& person);

// ---- Package-internal --------------------------------------------------------

inline constexpr int64_t kLocalStateLimit = 16 << 20;
inline constexpr int64_t kProfilesIniLimit = 1 << 20;

// What a Chromium "Local State" tells: the registered profile folder names
// (the members of "profile"."info_cache") and "profile"."profiles_created".
struct RegisteredProfiles {
  std::set<std::string> names;
  int64_t created = 0;
  bool ok = false;  // read and decoded
};
RegisteredProfiles readLocalState(const std::string& user_data, const config::UserInfo& person);

// The folder names of the profiles "profiles.ini" lists ("Path=" lines, last
// element); empty when it can't be read.
std::set<std::string> firefoxProfiles(const std::string& user_data, const config::UserInfo& person);

// Four dot-separated parts of 1 to 6 digits each ("120.0.6099.109").
bool versionName(std::string_view name);

// The Chromium profile files a browser copies into a snapshot, lower-cased.
const std::set<std::string>& profileFiles();

}  // namespace qvl::baits

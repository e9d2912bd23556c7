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

// A fake Chromium profile's folder name: the stored one or "Profile 21" to
// "Profile 38".
std::string ProfileFolder(std::string_view id, const config::UserInfo& person);

// The browser's profile index of a kind planted inside a browser ("Local
// State" or "profiles.ini" in its user-data folder); "" for other kinds.
std::string ProfilesIndex(const Spec& spec, const config::UserInfo& person);

// The browser has registered the fake profile's folder as a profile of its
// own (exact name).
bool Adopted(const Spec& spec, const config::UserInfo& person);

// The browser has begun to use the fake profile's folder: two or more entries
// in it that are not the decoy's own (names compared as they are, so an entry
// that differs from one of ours only in case is the browser's; database side
// files ending in -journal, -wal or -shm, in any case, don't count).
bool TakenOver(const Spec& spec, const config::UserInfo& person);

// The browser's own numbering of new profiles is about to reach the fake
// profile's number ("Profile N" with N at most the browser's count + 4).
// Chromium family only: Firefox names new profiles at random.
bool Crowded(const Spec& spec, const config::UserInfo& person);

// A folder name for a new fake profile that the browser neither has on disk
// nor has registered (exact names). A numbered name lands at least 8 above the
// browser's own count of profiles and never below "Profile 12".
std::string FreeProfile(const Spec& spec, const config::UserInfo& person);

// The browser's snapshot copies of one fake-profile file (a file directly in
// the fake profile's folder whose name a browser snapshots); Chromium family
// only. Never reads more than 65 entries of the snapshot folder.
std::vector<SnapshotCopy> SnapshotCopies(const std::string& path, const Spec& spec, const config::UserInfo& person);

}  // namespace qvl::baits

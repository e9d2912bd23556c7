// Whose files the system protects: choosing the person when nobody names one,
// looking accounts up, giving decoys their owners, and telling whether a path
// lies in a person's folders.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "config/state.h"

namespace qvl::people {

using config::UserInfo;

// The person whose files to protect when nobody is named on the command
// line: QVL_USER, else the session person, the console user or SUDO_UID, else
// the account this process runs as when that isn't root.
Result<UserInfo> Current();
// An account the user named (cleaned like QVL_USER); "<name>: <cause>" when
// unknown.
Result<UserInfo> ByName(std::string_view name);
// QVL_USER names someone.
bool Named();
// An account by login name or user ID, as it is given.
Result<UserInfo> Lookup(std::string_view name);
// The account exists and its home folder is there.
bool Exists(std::string_view name);
// The path lies inside one of the person's folders (letter case aside).
bool Under(std::string_view path, const UserInfo& person);

// Gives every planted decoy without an owner one (the protected person, or
// the owner of the other account's home it lies in) and files other owners in
// BaitOwners. True when it gave at least one decoy an owner; saves nothing.
bool FillOwners(config::State& state, const UserInfo& person);
// The owner of the earliest live decoy, or "".
std::string Planter(const config::State& state);

// The account whose home folder holds the path (its user ID), or "".
std::string ownerOfPath(std::string_view path);

// What FillOwners reaches for; replaceable for tests.
inline std::function<std::string(std::string_view path)> OwnerOfPath = ownerOfPath;
inline std::function<Result<UserInfo>(std::string_view name)> LookupOwner = Lookup;

// Who this process is, replaceable so that tests can play other callers.
uint32_t RealSelfPID();
uint32_t RealEffectiveUID();
inline std::function<uint32_t()> SelfPID = RealSelfPID;
inline std::function<uint32_t()> EffectiveUID = RealEffectiveUID;

}  // namespace qvl::people

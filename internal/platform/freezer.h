// Holding a stopped process so that its own account can't set it running
// again: a stop signal alone is undone by any SIGCONT from the same account,
// so each frozen process is also moved into a frozen control group (the
// unified hierarchy's cgroup.freeze where it is mounted, else the v1
// freezer). Letting it out moves it back to the group it came from.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace qvl::platform {

// The name of the frozen group under the hierarchy's top: "qvl.frozen", or
// QVL_FREEZER_GROUP when it holds a plain name. Tests give their own so that
// they never touch a running service's group (a service that starts lets go
// of every member of its group that it has no record of).
std::string DefaultFreezerGroup();
inline std::function<std::string()> FreezerGroupName = [] { return DefaultFreezerGroup(); };

// Moves the process into the frozen group (made and frozen on first use)
// and remembers the group it came from. Fails where no freezer is mounted.
// The move is complete when this returns: the process runs no instruction of
// its own after it, and what it forks from then on is born in the group, so
// that no SIGCONT of its account sets it running. With `wait`, it also waits
// a moment for the group to report it frozen; a process waiting in the
// kernel (an open held at the decoy gate) freezes only once it leaves it, so
// the gate doesn't wait.
Status HoldInFreezer(uint32_t pid, bool wait = true);
// Moves the process out of the frozen group: to the group it came from, else
// its parent's, else the top. A process not in the frozen group is left
// where it is. It runs again only if it isn't stopped by a signal too.
Status LetOutOfFreezer(uint32_t pid);
// The process sits in the frozen group.
bool InFreezer(uint32_t pid);
// Waits, at most `limit`, until the group says every member is frozen:
// then none is in the middle of a fork, and every child its members will
// ever have shows in the process table (born in the group). Answers whether
// it did; at once where no freezer is mounted or the group is empty.
bool WaitFreezerStill(std::chrono::milliseconds limit);
// The processes in the frozen group now (none where there is no group).
std::vector<uint32_t> FreezerMembers();
// Lets every member out of the frozen group (each to its parent's group, else
// the top), continues the members that are stopped, and removes the group.
// Answers the members let out; fails naming the group when it stays.
Result<std::vector<uint32_t>> RemoveFreezer();

}  // namespace qvl::platform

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

// The name of the frozen group under the hierarchy's top: "qvl.frozen". A
// hook only test programs set, each to a group of its own, so that a test
// never touches a running service's group (a service that starts lets go of
// every member of its group that it has no record of). Nothing a command or
// the service reads (no environment variable, no setting) changes it: every
// program of an installation looks at the one group.
inline std::function<std::string()> FreezerGroupName = [] { return std::string("qvl.frozen"); };

// Where the hierarchy that holds the frozen group is mounted ("" when no
// freezer is).
std::string FreezerHierarchy();

// Moves the process into the frozen group (made and frozen on first use)
// and remembers the group it came from. Fails where no freezer is mounted.
// The move is complete when this returns: the process runs no instruction of
// its own after it, and what it forks from then on is born in the group, so
// that no SIGCONT of its account sets it running. With `wait`, it also waits
// a moment for the group to report it frozen; a process waiting in the
// kernel (an open held at the decoy gate) freezes only once it leaves it, so
// the gate doesn't wait.
Status HoldInFreezer(uint32_t pid, bool wait = true);
// The control groups the process belongs to, one line of /proc/<pid>/cgroup
// per hierarchy ("<id>:<controllers>:<path>"), kept with its hold record so
// that any later let-go, by whatever program, puts it back where it was. For
// a process this program moved into the frozen group, that hierarchy's line
// names the group it came from; a member nobody saw come in has no line
// there. Empty when the process can't be read.
std::vector<std::string> HomeGroups(uint32_t pid);
// Moves the process out of the frozen group: to its group in `home` (lines
// as HomeGroups gives them), else the one this program saw it come from;
// when that group is gone, the nearest group above it that takes it; with no
// home known, its parent's group; else the top. A process not in the frozen
// group is left where it is. It runs again only if it isn't stopped by a
// signal too (StopPending, read before this, says so).
Status LetOutOfFreezer(uint32_t pid, const std::vector<std::string>& home = {});
// The process sits in the frozen group.
bool InFreezer(uint32_t pid);
// Waits, at most `limit`, until the group says every member is frozen:
// then none is in the middle of a fork, and every child its members will
// ever have shows in the process table (born in the group). Answers whether
// it did; at once where no freezer is mounted or the group is empty.
bool WaitFreezerStill(std::chrono::milliseconds limit);
// The processes in the frozen group now (none where there is no group).
std::vector<uint32_t> FreezerMembers();
// How long a let-go waits to see a continued process running.
inline constexpr std::chrono::milliseconds kContinueWait{1000};
// What RemoveFreezer let go of: members seen running afterwards, and members
// still stopped by a signal after kContinueWait of continuing them.
struct FreezerRemoval {
  std::vector<uint32_t> resumed, stopped;
};
// Lets every member out of the frozen group (each to its parent's group, else
// the top), continues the members stopped or with a stop pending, and removes
// the group. Fails naming the group when it stays.
Result<FreezerRemoval> RemoveFreezer();

}  // namespace qvl::platform

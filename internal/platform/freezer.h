// Holding a stopped process so that its own account can't set it running
// again: a stop signal alone is undone by any SIGCONT from the same account,
// so each frozen process is also moved into a frozen control group (the
// unified hierarchy's cgroup.freeze where it is mounted, else the v1
// freezer). Letting it out moves it back to the group it came from.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace qvl::platform {

// The name of the frozen group under the hierarchy's top; tests give their
// own so that they never touch a running service's group.
inline std::function<std::string()> FreezerGroupName = [] { return std::string("qvl.frozen"); };

// Moves the process into the frozen group (made and frozen on first use)
// and remembers the group it came from. Fails where no freezer is mounted.
Status HoldInFreezer(uint32_t pid);
// Moves the process out of the frozen group: to the group it came from, else
// its parent's, else the top. A process not in the frozen group is left
// where it is. It runs again only if it isn't stopped by a signal too.
Status LetOutOfFreezer(uint32_t pid);
// The process sits in the frozen group.
bool InFreezer(uint32_t pid);

}  // namespace qvl::platform

/*
 * Formats an address as dotted decimal and builds the pool list's path from the install folder on
 * each call.
 */
#include "minertrap/minertrap.h"

#include <fmt/format.h>

#include "base/files.h"
#include "paths/paths.h"

namespace qvl::minertrap {

std::string IPv4::String() const { return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]); }

std::string PoolsFile() { return JoinPath(paths::InstallDir(), "miner-pools.txt"); }

}  // namespace qvl::minertrap

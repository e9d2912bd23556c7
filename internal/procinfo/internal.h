// Pieces shared by the package's files and its tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/proc.h"
#include "procinfo/procinfo.h"

namespace qvl::procinfo {

// The kernel's record of the process, with the errors every fact reports:
// "process %d: %w" and "no process %d (the kernel answered for %d)".
Result<platform::ProcRecord> kernelRecord(uint32_t pid);
// The record's create time, or "process %d has exited" for a zombie.
Result<int64_t> createTimeOf(const platform::ProcRecord& r);

// The argument area read as far as the arguments.
struct ParsedArgs {
  uint32_t argc = 0;
  std::vector<std::string> args;
  size_t end = 0;             // where the environment begins
  bool unterminated = false;  // the last argument ran to the end of the area
};
Result<ParsedArgs> parseProcArgs(std::string_view area);
std::vector<std::string> parseEnviron(std::string_view area);

// The file lister's field output (paths of ordinary files) and its columns
// (connections).
std::vector<std::string> parseLsofFiles(std::string_view out);
std::vector<Conn> parseLsofConns(std::string_view out);

// Past this many entries the recent-process cache, even after pruning, is
// dropped whole.
inline constexpr size_t kRecentCap = 16384;
size_t recentSize();

// The frozen record's entry for a process, and setting one (tests plant the
// entry an earlier process with the same ID left behind).
std::optional<int64_t> frozenCreateTime(uint32_t pid);
void setFrozen(uint32_t pid, int64_t create_time);

// Brings a snapshot up to date: processes gone are dropped and those started
// since are read; a process still there keeps its entry (its ID can't have
// been handed to another process in the moments between two looks, as IDs
// are given out in turn). A tree walk's later passes read only what is new.
Status refreshSnapshot(Snap& snap);

// SuspendTree with at most `passes` walks after the root's freeze.
TreeFreeze suspendTreeWithin(uint32_t root, int passes);
// The same, waiting for the root's stop to land only when `wait_root`.
TreeFreeze suspendTreeLanding(uint32_t root, int passes, bool wait_root);

}  // namespace qvl::procinfo

// Reading another process's memory for the autopsy: the private memory it can
// read and write (heap, stacks, data), never its code, read-only data or
// memory it shares with others, delivered in pieces of at most 1 MiB.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "platform/proc.h"

namespace qvl::machmem {

// The four native functions the reader is built on, replaceable so that
// tests can lay out an address space of their own.
inline std::function<int(uint32_t pid, platform::MemTask** task)> qvl_task = platform::TaskForPid;
inline std::function<int(platform::MemTask* task, uint64_t* address, uint64_t* size, int32_t* prot, int32_t* shared)>
    qvl_region = platform::TaskRegion;
inline std::function<int(platform::MemTask* task, uint64_t address, uint64_t size, void* buffer, uint64_t* got)>
    qvl_read = platform::TaskRead;
inline std::function<void(platform::MemTask* task)> qvl_done = platform::TaskDone;

inline constexpr uint64_t kChunk = uint64_t{1} << 20;

// Receives each piece with its address; answering false ends the read.
using Deliver = std::function<bool(uint64_t address, std::string bytes)>;

// Delivers the readable, writable, unshared memory of the process to `fn`,
// region by region in chunks of at most 1 MiB, stopping before a chunk that
// would take the total past `limit`. Answers the number of bytes delivered.
// Fails only when the process can't be opened at all.
Result<int64_t> Read(uint32_t pid, int64_t limit, const Deliver& fn);

}  // namespace qvl::machmem

/*
 * Walks a process's address space upwards, region by region, and hands its private writable memory
 * to the callback in chunks, until the regions, the limit or the callback end it.
 */
#include "machmem/machmem.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

namespace qvl::machmem {

Result<int64_t> Read(uint32_t pid, int64_t limit, const Deliver& fn) {
  platform::MemTask* task = nullptr;
  if (int kr = qvl_task(pid, &task); kr != 0)
    return Fail(fmt::format("macOS won't let QVL look into process {} (task_for_pid: {}): it may be one of Apple's, "
                            "or built with the hardened runtime",
                            pid, kr));
  // Every return from here on gives the task back.
  std::unique_ptr<platform::MemTask, void (*)(platform::MemTask*)> give_back(task,
                                                                            [](platform::MemTask* t) { qvl_done(t); });
  auto buffer = std::make_unique<char[]>(kChunk);
  int64_t total = 0;
  uint64_t address = 0;
  for (;;) {
    uint64_t size = 0;
    int32_t prot = 0, shared = 0;
    if (qvl_region(task, &address, &size, &prot, &shared) != 0) return total;
    if ((prot & 1) && (prot & 2) && !shared) {
      for (uint64_t off = 0; off < size; off += kChunk) {
        const uint64_t want = std::min(kChunk, size - off);
        // Tests the size asked for, not the size got: with a limit one byte under 1 MiB, a full
        // first chunk is never read.
        if (total + static_cast<int64_t>(want) > limit) return total;
        uint64_t got = 0;
        // Gives up only this region; the walk goes on with the next.
        if (qvl_read(task, address + off, want, buffer.get(), &got) != 0 || got == 0) break;
        got = std::min(got, want);
        total += static_cast<int64_t>(got);
        if (!fn(address + off, std::string(buffer.get(), got))) return total;
      }
    }
    // A region that would not move the walk on ends it.
    if (size == 0 || address + size < address) return total;
    address += size;
  }
}

}  // namespace qvl::machmem

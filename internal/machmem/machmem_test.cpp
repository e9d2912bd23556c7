/*
 * Runs the reader against an address space made up by each test. FakeSpace replaces the four
 * native functions with lambdas over a list of regions, so a call to Read walks that list as if it
 * were a process. The tests then compare the pieces the callback received, the total answered and
 * the number of times the task was given back. A space has to be alive while Read runs, since the
 * lambdas look into it.
 */
#include "machmem/machmem.h"

#include <cstring>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/hooks.h"

namespace qvl::machmem {
namespace {

constexpr uint64_t MiB = uint64_t{1} << 20;

struct Region {
  uint64_t start, size;
  int32_t prot, shared;
  bool unreadable = false;
  uint64_t short_by = 0;  // each read of it comes back this much short
};

// An address space laid out by the test, behind the four native functions.
class FakeSpace {
 public:
  // The lambdas capture this, so a space must stay where it was built. Regions go in ascending
  // order of address, since the lookup takes the first that fits.
  explicit FakeSpace(std::vector<Region> regions, int task_result = 0)
      : regions_(std::move(regions)),
        task_(qvl_task,
              [this, task_result](uint32_t, platform::MemTask** t) {
                *t = reinterpret_cast<platform::MemTask*>(this);
                return task_result;
              }),
        region_(qvl_region,
                [this](platform::MemTask*, uint64_t* addr, uint64_t* size, int32_t* prot, int32_t* shared) {
                  // The first region ending after the asked address wins, and the address moves up
                  // to its start; a region of size 0 at 0x1000 still matches a search from 0.
                  for (const Region& r : regions_)
                    if (r.start + r.size > *addr) {
                      *addr = r.start, *size = r.size, *prot = r.prot, *shared = r.shared;
                      return 0;
                    }
                  return 1;
                }),
        read_(qvl_read,
              [this](platform::MemTask*, uint64_t addr, uint64_t size, void* buf, uint64_t* got) {
                for (const Region& r : regions_)
                  if (addr >= r.start && addr < r.start + r.size) {
                    if (r.unreadable) return 2;
                    *got = size - std::min(size, r.short_by);
                    // Fills with the low byte of the address in MiB: 0x10000000 gives 0x100,
                    // stored as 0, and the chunk 1 MiB later gives 1, so a chunk delivered under
                    // its neighbour's address shows up.
                    memset(buf, static_cast<int>(addr >> 20), *got);
                    return 0;
                  }
                return 1;
              }),
        done_(qvl_done, [this](platform::MemTask*) { ++done; }) {}

  int done = 0;

 private:
  std::vector<Region> regions_;
  Override<decltype(qvl_task)> task_;
  Override<decltype(qvl_region)> region_;
  Override<decltype(qvl_read)> read_;
  Override<decltype(qvl_done)> done_;
};

using Pieces = std::vector<std::pair<uint64_t, size_t>>;

TEST(Read, DeliversOnlyPrivateWritableMemoryInChunks) {
  FakeSpace space({
      {0x10000000, 2 * MiB + MiB / 2, 3, 0},         // heap: three chunks
      {0x20000000, MiB, 1, 0},                       // read-only data
      {0x30000000, MiB, 4, 0},                       // code only
      {0x40000000, MiB, 3, 1},                       // shared mapping
      {0x50000000, 4096, 7, 0},                      // read, write and execute
      {0x60000000, 2 * MiB, 3, 0, true},             // fails: the rest of it is abandoned
      {0x70000000, 2 * MiB, 3, 0, false, MiB / 2},   // short reads
  });
  Pieces got;
  auto n = Read(42, int64_t{1} << 40, [&](uint64_t addr, std::string bytes) {
    got.emplace_back(addr, bytes.size());
    EXPECT_EQ(static_cast<uint8_t>(bytes[0]), static_cast<uint8_t>(addr >> 20));
    return true;
  });
  ASSERT_TRUE(n);
  // A short read doesn't shift what follows: the second chunk of the last region starts a full MiB
  // on, not at the half where the first one ended.
  const Pieces want = {{0x10000000, MiB},     {0x10000000 + MiB, MiB}, {0x10000000 + 2 * MiB, MiB / 2},
                       {0x50000000, 4096},    {0x70000000, MiB / 2},   {0x70000000 + MiB, MiB / 2}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(*n, static_cast<int64_t>(3 * MiB + MiB / 2 + 4096));
  EXPECT_EQ(space.done, 1);
}

TEST(Read, LimitAndCallbackEndTheRead) {
  const std::vector<Region> heap = {{0x10000000, 3 * MiB, 3, 0}};
  struct Case {
    int64_t limit;
    int stop_after;  // pieces the callback accepts before answering false (-1: all)
    int64_t want_total;
    size_t want_pieces;
  } cases[] = {
      {static_cast<int64_t>(MiB) - 1, -1, 0, 0},  // no partial chunk is read
      {static_cast<int64_t>(2 * MiB), -1, static_cast<int64_t>(2 * MiB), 2},
      {int64_t{1} << 40, 0, static_cast<int64_t>(MiB), 1},  // false on the first piece still counts it
      {int64_t{1} << 40, 1, static_cast<int64_t>(2 * MiB), 2},
      {-5, -1, 0, 0},
  };
  for (const Case& c : cases) {
    FakeSpace space(heap);
    int pieces = 0;
    // With stop_after 1 the first call compares 0 < 1 and goes on, the second 1 < 1 and stops, by
    // which time 2 MiB are counted.
    auto n = Read(42, c.limit, [&](uint64_t, std::string) { return c.stop_after < 0 || pieces++ < c.stop_after; });
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, c.want_total) << c.limit << " " << c.stop_after;
    EXPECT_EQ(static_cast<size_t>(*n / static_cast<int64_t>(MiB)), c.want_pieces);
    EXPECT_EQ(space.done, 1);
  }
}

TEST(Read, RefusedProcessExplainsWhy) {
  FakeSpace space({{0x1000, 4096, 3, 0}}, 5);
  bool called = false;
  auto n = Read(812, 1 << 20, [&](uint64_t, std::string) { return called = true; });
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(),
            "macOS won't let QVL look into process 812 (task_for_pid: 5): it may be one of Apple's, or built with the "
            "hardened runtime");
  EXPECT_FALSE(called);
  // No task was granted, so none is given back.
  EXPECT_EQ(space.done, 0);
}

TEST(Read, ZeroSizedRegionEndsTheWalk) {
  FakeSpace space({{0x1000, 0, 3, 0}, {0x2000, 4096, 3, 0}});
  auto n = Read(42, 1 << 20, [](uint64_t, std::string) { return true; });
  ASSERT_TRUE(n);
  // The walk stops at the empty region, so the good one at 0x2000 is never reached.
  EXPECT_EQ(*n, 0);
}

}  // namespace
}  // namespace qvl::machmem

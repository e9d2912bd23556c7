#include "base/heap.h"

#include <sys/mman.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace qvl::heap {

namespace {

constexpr size_t kSmallest = 16;  // also the alignment every block keeps
constexpr size_t kSizes = std::bit_width(kLargest / kSmallest);  // 16, 32, ... kLargest
constexpr size_t kMaxHeaps = 4;

// One thread's region: kSizes parts of kPerSize bytes, part i holding blocks
// of 16 << i bytes. Only its owner takes blocks; any thread gives them back.
struct Region {
  char* base = nullptr;
  std::atomic<bool> owned{true};        // a thread takes blocks from it; false once that thread ended
  std::array<char*, kSizes> fresh{};    // the next never-used block of each part (owner only)
  std::array<void*, kSizes> spare{};    // blocks the owner freed (owner only)
  std::array<std::atomic<void*>, kSizes> returned{};  // blocks freed elsewhere, for the owner to take
};

// The regions ever made, for telling an own block from the shared
// allocator's; set once each and never taken away.
std::array<std::atomic<Region*>, kMaxHeaps> regions{};
std::atomic<size_t> made{0};
thread_local Region* mine = nullptr;

// Hands the thread's region on when the thread ends: the next thread to ask
// for a heap of its own takes it over, with the blocks still in use in it.
struct Leave {
  ~Leave() {
    if (mine) mine->owned.store(false, std::memory_order_release);
    mine = nullptr;
  }
};
void leaveAtExit() { thread_local Leave leave; }

constexpr size_t sizeIndex(size_t n) {
  return n <= kSmallest ? 0 : static_cast<size_t>(std::bit_width((n - 1) / kSmallest));
}

Region* regionOf(const void* p) {
  const auto* c = static_cast<const char*>(p);
  const size_t n = made.load(std::memory_order_acquire);
  for (size_t i = 0; i < n && i < kMaxHeaps; ++i) {
    Region* r = regions[i].load(std::memory_order_acquire);
    if (r && c >= r->base && c < r->base + kSizes * kPerSize) return r;
  }
  return nullptr;
}

void* take(Region& r, size_t n) {
  const size_t i = sizeIndex(n);
  if (void* b = r.spare[i]) {
    r.spare[i] = *static_cast<void**>(b);
    return b;
  }
  if (void* back = r.returned[i].exchange(nullptr, std::memory_order_acquire)) {
    r.spare[i] = *static_cast<void**>(back);
    return back;
  }
  const size_t block = kSmallest << i;
  char* end = r.base + (i + 1) * kPerSize;
  if (r.fresh[i] + block <= end) {
    void* b = r.fresh[i];
    r.fresh[i] += block;
    return b;
  }
  return nullptr;  // this size is used up: the shared allocator serves it
}

void give(Region& r, void* p) {
  const size_t i = static_cast<size_t>(static_cast<char*>(p) - r.base) / kPerSize;
  if (&r == mine) {
    *static_cast<void**>(p) = r.spare[i];
    r.spare[i] = p;
    return;
  }
  void* head = r.returned[i].load(std::memory_order_relaxed);
  do {
    *static_cast<void**>(p) = head;
  } while (!r.returned[i].compare_exchange_weak(head, p, std::memory_order_release, std::memory_order_relaxed));
}

void* allocate(size_t n) {
  if (mine && n <= kLargest)
    if (void* b = take(*mine, n)) return b;
  return std::malloc(n == 0 ? 1 : n);
}

void release(void* p) noexcept {
  if (!p) return;
  if (Region* r = regionOf(p)) return give(*r, p);
  std::free(p);
}

}  // namespace

bool UseOwn() {
  if (mine) return true;
  leaveAtExit();
  for (size_t i = 0; i < made.load(std::memory_order_acquire) && i < kMaxHeaps; ++i) {
    Region* r = regions[i].load(std::memory_order_acquire);
    bool was = false;
    if (r && r->owned.compare_exchange_strong(was, true, std::memory_order_acq_rel)) {
      mine = r;
      return true;
    }
  }
  if (made.load(std::memory_order_acquire) >= kMaxHeaps) return false;
  // Reserved, not committed: a page is only backed once a block on it is used.
  void* base = mmap(nullptr, kSizes * kPerSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                    -1, 0);
  if (base == MAP_FAILED) return false;
  auto* r = new (std::malloc(sizeof(Region))) Region{};
  r->base = static_cast<char*>(base);
  for (size_t i = 0; i < kSizes; ++i) r->fresh[i] = r->base + i * kPerSize;
  size_t at = made.load(std::memory_order_acquire);
  for (;;) {
    if (at >= kMaxHeaps) {
      munmap(base, kSizes * kPerSize);
      r->~Region();
      std::free(r);
      return false;
    }
    Region* none = nullptr;
    if (regions[at].compare_exchange_strong(none, r, std::memory_order_acq_rel)) break;
    ++at;
  }
  // Published only once the slot holds it, so that a reader of `made` finds it.
  size_t seen = made.load(std::memory_order_acquire);
  while (seen < at + 1 && !made.compare_exchange_weak(seen, at + 1, std::memory_order_acq_rel)) {
  }
  mine = r;
  return true;
}

bool Owned(const void* p) { return regionOf(p) != nullptr; }

}  // namespace qvl::heap

// The program's C++ allocations go through the functions above. The
// over-aligned forms are left to the standard library (aligned_alloc and
// free): none of them comes from an own heap.
void* operator new(size_t n) {
  if (void* p = qvl::heap::allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  if (void* p = qvl::heap::allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return qvl::heap::allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return qvl::heap::allocate(n); }
void operator delete(void* p) noexcept { qvl::heap::release(p); }
void operator delete[](void* p) noexcept { qvl::heap::release(p); }
void operator delete(void* p, size_t) noexcept { qvl::heap::release(p); }
void operator delete[](void* p, size_t) noexcept { qvl::heap::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { qvl::heap::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { qvl::heap::release(p); }

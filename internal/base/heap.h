// A heap of its own for a thread that must never wait for another thread's
// allocation: the shared allocator's arenas are locked, and a thread holding
// one's lock that is starved by a busy machine keeps every other thread of the
// arena waiting in malloc, for seconds under a flood.
//
//   heap::UseOwn();            // on the thread, before its work
//   auto s = std::string(64, 'x');  // from the thread's own heap
//
// Small C++ allocations (operator new up to kLargest bytes) made on a thread
// that called UseOwn come from a region of that thread's own, in blocks of a
// few fixed sizes; a block freed on another thread goes back to its owner
// through a list that takes no lock. Larger ones, and every allocation once
// the region is used up, come from the shared allocator as before. The region
// is never given back (a block may be freed after its thread ended): it is
// sized for the thread's working set, not for its whole life.
#pragma once

#include <cstddef>

namespace qvl::heap {

inline constexpr size_t kLargest = 4096;     // larger allocations use the shared allocator
inline constexpr size_t kPerSize = 2 << 20;  // bytes of the region for each block size

// Gives the calling thread its own heap; false when none could be made (the
// thread goes on with the shared allocator). Calling it again does nothing.
bool UseOwn();

// Whether `p` is a block of an own heap (for tests).
bool Owned(const void* p);

}  // namespace qvl::heap

#include "base/heap.h"

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qvl::heap {
namespace {

TEST(Heap, AThreadsOwnHeapServesItsSmallBlocksTakesBackWhatOthersFreeAndPassesOnWhenItEnds) {
  std::vector<std::unique_ptr<std::string>> kept;  // made on the owner, freed here
  std::set<const void*> first;
  std::thread owner([&] {
    ASSERT_TRUE(UseOwn());
    ASSERT_TRUE(UseOwn());  // again: the same heap
    auto small = std::make_unique<char[]>(100), edge = std::make_unique<char[]>(kLargest),
         large = std::make_unique<char[]>(kLargest + 1);
    EXPECT_TRUE(Owned(small.get()));
    EXPECT_TRUE(Owned(edge.get()));
    EXPECT_FALSE(Owned(large.get()));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(small.get()) % 16, 0u);
    for (int i = 0; i < 64; ++i) {
      kept.push_back(std::make_unique<std::string>(40, static_cast<char>('a' + i % 26)));
      first.insert(kept.back()->data());
    }
  });
  owner.join();
  // Blocks of an ended owner stay good, and are freed from here.
  for (auto& s : kept) EXPECT_EQ(s->size(), 40u);
  kept.clear();
  EXPECT_FALSE(Owned(std::make_unique<char[]>(100).get())) << "this thread uses the shared allocator";

  // The next thread to ask takes the region over, with the blocks given back.
  std::thread next([&] {
    ASSERT_TRUE(UseOwn());
    std::vector<std::string> again;
    again.reserve(128);
    size_t reused = 0;
    for (int i = 0; i < 128; ++i) {  // blocks its predecessor freed itself may come first
      again.emplace_back(40, 'x');
      reused += first.contains(again.back().data());
    }
    EXPECT_EQ(reused, 64u);
  });
  next.join();
}

TEST(Heap, AUsedUpSizeFallsBackToTheSharedAllocator) {
  std::thread t([] {
    const size_t fit = kPerSize / kLargest;
    std::vector<void*> blocks;
    blocks.reserve(2 * fit);  // before the heap: this list's own block is the shared allocator's
    ASSERT_TRUE(UseOwn());
    void* past = nullptr;
    while (blocks.size() < 2 * fit) {
      void* b = ::operator new(kLargest);
      if (!Owned(b)) {
        past = b;
        break;
      }
      blocks.push_back(b);
    }
    ASSERT_NE(past, nullptr) << "the region's part for this size never ran out";
    EXPECT_LE(blocks.size(), fit);
    ::operator delete(past);
    ::operator delete(blocks.back());
    blocks.pop_back();
    void* back = ::operator new(kLargest);
    EXPECT_TRUE(Owned(back)) << "a freed block is taken again first";
    ::operator delete(back);
    for (void* b : blocks) ::operator delete(b);
  });
  t.join();
}

}  // namespace
}  // namespace qvl::heap

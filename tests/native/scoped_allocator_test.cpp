#include "common/scoped_allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <new>
#include <thread>
#include <utility>

#include "test_support/scratch_arena.h"

namespace {

using quarn::scoped_allocator;
using quarn::test_support::in_scratch_arena;

bool aligned_to(const void* p, std::uintptr_t alignment) {
  return reinterpret_cast<std::uintptr_t>(p) % alignment == 0;
}

TEST(ScopedAllocatorTest, ArenaIsTwoMebibytesPerThread) {
  const scoped_allocator allocator;
  EXPECT_EQ(allocator.arena().capacity, 2097152u);
  EXPECT_NE(allocator.arena().base, nullptr);
  const char* other_base = nullptr;
  std::thread{[&] { other_base = scoped_allocator{}.arena().base; }}.join();
  EXPECT_NE(other_base, allocator.arena().base);
}

TEST(ScopedAllocatorTest, BumpAllocatesAlignedBlocksAndCountsPadding) {
  scoped_allocator allocator;
  const std::size_t used_before = allocator.arena().used;
  void* first = allocator.allocate(3, 1);
  void* second = allocator.allocate(40, 64);
  EXPECT_TRUE(in_scratch_arena(first));
  EXPECT_TRUE(in_scratch_arena(second));
  EXPECT_TRUE(aligned_to(second, 64));
  EXPECT_GT(second, first);
  // The first block starts at the fill mark; the second one's padding is
  // charged to it.
  const auto distance =
      static_cast<std::size_t>(static_cast<char*>(second) - static_cast<char*>(first));
  EXPECT_EQ(allocator.arena().used - used_before, distance + 40);
  EXPECT_EQ(allocator.bytes_taken(), allocator.arena().used - used_before);

  allocator.deallocate(second, 40, 64);  // single blocks are never returned
  EXPECT_EQ(allocator.bytes_taken(), allocator.arena().used - used_before);
}

TEST(ScopedAllocatorTest, NestedAllocatorRestoresUsedCount) {
  scoped_allocator outer;
  EXPECT_NE(outer.allocate(100, 8), nullptr);
  const std::size_t used_by_outer = outer.arena().used;
  {
    scoped_allocator inner;
    EXPECT_NE(inner.allocate(1000, 64), nullptr);
    EXPECT_NE(inner.allocate(5, 16), nullptr);
    EXPECT_GT(inner.arena().used, used_by_outer);
  }
  EXPECT_EQ(outer.arena().used, used_by_outer);
  EXPECT_NE(outer.allocate(8, 8), nullptr);
  EXPECT_GT(outer.arena().used, used_by_outer);
}

TEST(ScopedAllocatorTest, OversizedRequestComesFromTheHeap) {
  const std::size_t used_before = scoped_allocator{}.arena().used;
  {
    scoped_allocator allocator;
    const std::size_t used = allocator.arena().used;
    void* large = allocator.allocate(3 * 1024 * 1024, 64);
    EXPECT_FALSE(in_scratch_arena(large));
    EXPECT_TRUE(aligned_to(large, 64));
    EXPECT_EQ(allocator.arena().used, used);
    // The whole block is usable.
    static_cast<char*>(large)[3 * 1024 * 1024 - 1] = 1;

    void* small = allocator.allocate(256, 64);
    EXPECT_TRUE(in_scratch_arena(small));
    EXPECT_TRUE(aligned_to(small, 64));

    // Filling the arena sends the next request to the heap as well.
    const std::size_t free_space = allocator.arena().capacity - allocator.arena().used;
    void* rest = allocator.allocate(free_space, 1);
    EXPECT_TRUE(in_scratch_arena(rest));
    void* overflow = allocator.allocate(16, 32);
    EXPECT_FALSE(in_scratch_arena(overflow));
    EXPECT_TRUE(aligned_to(overflow, 32));
  }
  EXPECT_EQ(scoped_allocator{}.arena().used, used_before);
}

// Requests so large that their padding, header or rounding wraps the size
// around once handed out a block far smaller than asked, from the arena or
// from the heap; they are refused, and the arena is left as it was.
TEST(ScopedAllocatorTest, RequestsWhoseSizeWrapsAroundAreRefused) {
  constexpr std::size_t largest = std::numeric_limits<std::size_t>::max();
  // (bytes, alignment)
  const std::pair<std::size_t, std::size_t> requests[] = {
      {largest, 1},       {largest, 64},       {largest - 7, 8},
      {largest - 63, 64}, {largest - 100, 64}, {largest - 4096, 4096},
  };
  scoped_allocator allocator;
  // The fill mark off any alignment, so that a request needs padding.
  ASSERT_NE(allocator.allocate(3, 1), nullptr);
  const std::size_t used = allocator.arena().used;
  for (const auto& [bytes, alignment] : requests) {
    EXPECT_THROW(static_cast<void>(allocator.allocate(bytes, alignment)), std::bad_alloc)
        << bytes << " bytes aligned to " << alignment;
    EXPECT_EQ(allocator.arena().used, used);
    EXPECT_EQ(allocator.bytes_taken(), 3u);
  }
  // Still usable.
  EXPECT_TRUE(in_scratch_arena(allocator.allocate(16, 16)));
}

// A heap request that cannot be served throws, like every memory resource.
TEST(ScopedAllocatorTest, HeapRequestThatCannotBeServedThrows) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer aborts on an allocation it cannot serve instead of failing it";
#endif
  scoped_allocator allocator;
  EXPECT_THROW(static_cast<void>(allocator.allocate(std::size_t{1} << 62, 64)), std::bad_alloc);
  EXPECT_EQ(allocator.bytes_taken(), 0u);
}

TEST(ScopedAllocatorTest, EqualOnlyToItself) {
  scoped_allocator first;
  scoped_allocator second;
  EXPECT_TRUE(first.is_equal(first));
  EXPECT_FALSE(first.is_equal(second));
}

}  // namespace

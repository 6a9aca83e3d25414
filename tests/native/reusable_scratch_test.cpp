#include "common/reusable_scratch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace {

using quarn::reusable_scratch;

struct request {
  std::size_t bytes;
  std::size_t alignment;
};

// Takes every request, fills each block with its own byte, and checks that
// no block overwrote another.
std::vector<void*> take(reusable_scratch& scratch, const std::vector<request>& requests) {
  std::vector<void*> blocks;
  for (const request& r : requests) {
    void* block = scratch.allocate(r.bytes, r.alignment);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % r.alignment, 0u);
    std::memset(block, static_cast<int>(blocks.size() + 1), r.bytes);
    blocks.push_back(block);
  }
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const auto* bytes = static_cast<const unsigned char*>(blocks[b]);
    EXPECT_TRUE(
        std::all_of(bytes, bytes + requests[b].bytes, [&](unsigned char e) { return e == b + 1; }))
        << "block " << b;
  }
  return blocks;
}

const std::vector<request> computation{{100, 64}, {3, 8}, {5000, 64}, {17, 1}, {800, 16}};

TEST(ReusableScratch, ARepeatedComputationGetsTheSameMemoryBack) {
  reusable_scratch scratch;
  take(scratch, computation);
  scratch.rewind();
  const std::size_t capacity = scratch.capacity();
  EXPECT_GE(capacity, 100u + 3u + 5000u + 17u + 800u);
  const std::vector<void*> second = take(scratch, computation);
  scratch.rewind();
  EXPECT_EQ(take(scratch, computation), second);
  scratch.rewind();
  EXPECT_EQ(scratch.capacity(), capacity);
}

TEST(ReusableScratch, GrowsToTheLargestComputationAtTheNextRewind) {
  reusable_scratch scratch;
  take(scratch, computation);
  scratch.rewind();
  const std::size_t small = scratch.capacity();
  std::vector<request> larger = computation;
  larger.push_back({20000, 64});
  take(scratch, larger);
  EXPECT_EQ(scratch.capacity(), small);
  scratch.rewind();
  EXPECT_GT(scratch.capacity(), small + 20000u - 1u);
  const std::vector<void*> again = take(scratch, larger);
  scratch.rewind();
  EXPECT_EQ(take(scratch, larger), again);
  // A smaller computation keeps the buffer.
  scratch.rewind();
  take(scratch, computation);
  scratch.rewind();
  EXPECT_GT(scratch.capacity(), small + 20000u - 1u);
}

// Whether [block, block + bytes) lies wholly inside the buffer that starts at
// `buffer` or wholly outside it; a block across its end would be written past
// the buffer.
bool inside_or_outside(const void* block, std::size_t bytes, const void* buffer,
                       std::size_t capacity) {
  const auto first = reinterpret_cast<std::uintptr_t>(block);
  const auto last = first + bytes;
  const auto start = reinterpret_cast<std::uintptr_t>(buffer);
  const auto end = start + capacity;
  return (first >= start && last <= end) || last <= start || first >= end;
}

// A pass that asks for more than the one before the rewind, in requests each
// smaller than the buffer: the request that runs over the buffer's end gets a
// block of its own, wherever in the buffer the fill mark stands.
TEST(ReusableScratch, ARequestRunningOverTheBufferEndGetsABlockOfItsOwn) {
  // Where the fill mark stands when the request comes, in eighths of the
  // buffer (0 is 8 bytes in).
  for (const std::size_t eighths : {0, 1, 3, 4, 7}) {
    reusable_scratch scratch;
    take(scratch, computation);
    scratch.rewind();
    const std::size_t capacity = scratch.capacity();
    const std::size_t filled = std::max<std::size_t>(8, capacity / 8 * eighths);
    const std::vector<request> pass{{filled, 8}, {capacity - filled + 8, 8}, {capacity / 4, 1}};
    // The blocks are only placed, not written: a block across the end would
    // overwrite whatever follows the buffer.
    std::vector<void*> blocks;
    for (const request& r : pass) blocks.push_back(scratch.allocate(r.bytes, r.alignment));
    // The first block of a pass after a rewind starts the buffer.
    const void* buffer = blocks.front();
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      EXPECT_TRUE(inside_or_outside(blocks[b], pass[b].bytes, buffer, capacity))
          << "block " << b << " after " << filled << " of " << capacity << " bytes";
    }
  }
}

// Alignments beyond the buffer's get blocks of their own, every time.
TEST(ReusableScratch, WideAlignmentsAreHonoured) {
  reusable_scratch scratch;
  for (int round = 0; round < 2; ++round) {
    take(scratch, {{10, 8}, {256, 256}, {64, 64}});
    scratch.rewind();
  }
}

// Requests whose end in the buffer would wrap around the size range are
// refused: a wrapped end would fall inside the buffer and hand out a block
// smaller than asked. The buffer and its bookkeeping stay as they were.
TEST(ReusableScratch, RequestsWhoseSizeWrapsAroundAreRefused) {
  constexpr std::size_t largest = std::numeric_limits<std::size_t>::max();
  reusable_scratch scratch;
  take(scratch, computation);
  scratch.rewind();
  const std::size_t capacity = scratch.capacity();
  for (const request r : {request{largest, 1}, request{largest, 64}, request{largest - 7, 8},
                          request{largest - 63, 64}}) {
    // The fill mark off any alignment, so that the request needs padding.
    const std::vector<void*> first = take(scratch, {{3, 1}});
    EXPECT_THROW(static_cast<void>(scratch.allocate(r.bytes, r.alignment)), std::bad_alloc)
        << r.bytes << " bytes aligned to " << r.alignment;
    scratch.rewind();
    EXPECT_EQ(scratch.capacity(), capacity);
    EXPECT_EQ(take(scratch, {{3, 1}}), first);
    scratch.rewind();
  }
}

// A request the system cannot serve throws, like every memory resource, and
// leaves the buffer as it was: the next rewind does not try to grow to it.
TEST(ReusableScratch, RequestThatCannotBeServedLeavesTheBufferAsItWas) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer aborts on an allocation it cannot serve instead of failing it";
#endif
  reusable_scratch scratch;
  take(scratch, computation);
  scratch.rewind();
  const std::size_t capacity = scratch.capacity();
  const std::vector<void*> blocks = take(scratch, computation);
  EXPECT_THROW(static_cast<void>(scratch.allocate(std::size_t{1} << 62, 64)), std::bad_alloc);
  scratch.rewind();
  EXPECT_EQ(scratch.capacity(), capacity);
  EXPECT_EQ(take(scratch, computation), blocks);
}

}  // namespace

/*
 * Tests the owning n_array container: how it asks a polymorphic memory resource for storage, and
 * what copy and move construction and assignment do to buffers, shapes, capacities and resources.
 * A recording_resource wraps the heap and logs each allocate and deallocate call. This lets the
 * tests compare byte counts, alignments and pointers before and after an array leaves scope.
 * Further cases cover zero-length shapes, copying a general matrix into symmetric storage,
 * refusing shapes whose size would wrap, and the panic on a non-square source.
 */
#include "n_array/n_array.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory_resource>
#include <new>
#include <utility>
#include <vector>

#include "common/scoped_allocator.h"
#include "common/scratch_memory.h"
#include "test_support/vector_views.h"

namespace {

using quarn::n_array;
using quarn::test_support::to_vector;

// Forwards to the heap and records every request. Resources with the same
// pool id compare equal.
class recording_resource : public std::pmr::memory_resource {
 public:
  // One logged call: the pointer returned or released, with the byte count and alignment that were
  // passed in.
  struct request {
    void* pointer;
    std::size_t bytes;
    std::size_t alignment;
  };

  // Equality depends on pool_id, so two distinct resources built with the same id compare equal,
  // and an array may take a buffer from another array on such a resource.
  explicit recording_resource(int pool_id = 0) : pool_id_{pool_id} {}

  // Appended in call order, so tests can index these vectors to match each release to its
  // allocation.
  std::vector<request> allocations;
  std::vector<request> deallocations;

 private:
  // Allocates first and logs only on success, so a throwing heap leaves no entry.
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    void* p = std::pmr::new_delete_resource()->allocate(bytes, alignment);
    allocations.push_back({p, bytes, alignment});
    return p;
  }
  // Logs the byte count and alignment the caller claims before releasing, so tests can check that
  // they match the allocation.
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
    deallocations.push_back({p, bytes, alignment});
    std::pmr::new_delete_resource()->deallocate(p, bytes, alignment);
  }
  // Needs both the same dynamic type and the same pool id; any other memory_resource compares
  // unequal.
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    const auto* recording = dynamic_cast<const recording_resource*>(&other);
    return recording != nullptr && recording->pool_id_ == pool_id_;
  }

  int pool_id_;
};

// Entry i holds i + 0.5 (n = 3 gives 0.5, 1.5, 2.5), so no entry is zero or equals its index, and
// copies can be checked by value.
n_array<double, 1> iota_vector(std::int64_t n, std::pmr::memory_resource* resource) {
  n_array<double, 1> v{n, resource};
  for (std::int64_t i = 0; i < n; ++i) v[i] = static_cast<double>(i) + 0.5;
  return v;
}

// A 3 by 5 matrix takes one block of exactly 15 doubles at 64-byte alignment, and returns that
// same pointer, size and alignment when destroyed.
TEST(NArrayTest, StorageIsExactAndAlignedAndReturnedAsTaken) {
  recording_resource resource;
  {
    n_array<double, 2> m{3, 5, &resource};
    ASSERT_EQ(resource.allocations.size(), 1u);
    EXPECT_EQ(resource.allocations[0].bytes, 15 * sizeof(double));
    EXPECT_EQ(resource.allocations[0].alignment, 64u);
    EXPECT_EQ(m.capacity(), 15);
    // Column-major with the row count as leading dimension.
    m(2, 3) = 7.0;
    // Element (2, 3) sits at i + j * rows = 2 + 3 * 3 = 11.
    EXPECT_EQ(m.data()[2 + 3 * 3], 7.0);
  }
  // The array is destroyed at this point, so exactly one release must have happened.
  ASSERT_EQ(resource.deallocations.size(), 1u);
  EXPECT_EQ(resource.deallocations[0].pointer, resource.allocations[0].pointer);
  EXPECT_EQ(resource.deallocations[0].bytes, 15 * sizeof(double));
  EXPECT_EQ(resource.deallocations[0].alignment, 64u);
}

// Any shape with a zero extent keeps a null data pointer, and copying or moving such an array asks
// the resource for nothing either.
TEST(NArrayTest, ZeroLengthArraysOwnNothing) {
  recording_resource resource;
  {
    n_array<double, 1> empty{0, &resource};
    n_array<double, 2> no_columns{4, 0, &resource};
    // The symmetric form takes a single side length, here 0.
    n_array<double, 2, quarn::symmetric_structure> no_rows{0, &resource};
    EXPECT_EQ(empty.data(), nullptr);
    EXPECT_EQ(no_columns.data(), nullptr);
    EXPECT_EQ(no_rows.data(), nullptr);
    EXPECT_EQ(empty.capacity(), 0);

    // Built from a resource alone; assigning the empty array into it must leave it null and
    // unallocated.
    n_array<double, 1> copy{&resource};
    copy = empty;
    n_array<double, 1> moved{std::move(empty)};
    EXPECT_EQ(copy.data(), nullptr);
    EXPECT_EQ(copy.size(), 0);
    EXPECT_EQ(moved.data(), nullptr);
    EXPECT_EQ(moved.size(), 0);
  }
  EXPECT_TRUE(resource.allocations.empty());
  EXPECT_TRUE(resource.deallocations.empty());
}

// Copy assignment keeps the target's resource. It reuses the buffer while the source fits the
// capacity (4 into 10). Otherwise it takes a block of exactly the source's size (25) and releases
// the old 10-double block.
TEST(NArrayTest, CopyAssignmentReusesCapacityAndGrowsExactly) {
  recording_resource resource;
  n_array<double, 1> target{10, &resource};
  double* const buffer = target.data();

  // The source lives on the default resource, so the target's unchanged resource shows that a copy
  // does not adopt the source's resource.
  const n_array<double, 1> small = iota_vector(4, std::pmr::get_default_resource());
  target = small;
  EXPECT_EQ(target.data(), buffer);
  EXPECT_EQ(target.size(), 4);
  EXPECT_EQ(target.capacity(), 10);
  EXPECT_EQ(target.resource(), &resource);
  EXPECT_EQ(to_vector(target), to_vector(small));
  // Still only the original 10-double block, so shrinking did not reallocate.
  EXPECT_EQ(resource.allocations.size(), 1u);

  const n_array<double, 1> large = iota_vector(25, std::pmr::get_default_resource());
  target = large;
  EXPECT_EQ(target.capacity(), 25);
  EXPECT_EQ(to_vector(target), to_vector(large));
  ASSERT_EQ(resource.allocations.size(), 2u);
  EXPECT_EQ(resource.allocations[1].bytes, 25 * sizeof(double));
  ASSERT_EQ(resource.deallocations.size(), 1u);
  EXPECT_EQ(resource.deallocations[0].pointer, buffer);
  EXPECT_EQ(resource.deallocations[0].bytes, 10 * sizeof(double));
}

// The move takes the buffer, shape and capacity. The source is left 0 by 0 with a null buffer but
// keeps its resource, so it can still allocate later.
TEST(NArrayTest, MoveConstructionTakesEverythingAndEmptiesSource) {
  recording_resource resource;
  n_array<double, 2> source{2, 3, &resource};
  double* const buffer = source.data();
  n_array<double, 2> target{std::move(source)};
  EXPECT_EQ(target.data(), buffer);
  EXPECT_EQ(target.rows(), 2);
  EXPECT_EQ(target.cols(), 3);
  EXPECT_EQ(target.capacity(), 6);
  EXPECT_EQ(target.resource(), &resource);
  EXPECT_EQ(source.data(), nullptr);
  EXPECT_EQ(source.rows(), 0);
  EXPECT_EQ(source.cols(), 0);
  EXPECT_EQ(source.capacity(), 0);
  EXPECT_EQ(source.resource(), &resource);
}

TEST(NArrayTest, MoveAssignmentOnEqualResourcesTransfersTheBuffer) {
  recording_resource first{1};
  recording_resource equal_to_first{1};
  // Runs once with the target's own resource and once with a distinct resource of the same pool
  // id; in both runs the resources compare equal, so the buffer moves over.
  for (recording_resource* source_resource : {&first, &equal_to_first}) {
    n_array<double, 1> target = iota_vector(2, &first);
    double* const old_buffer = target.data();
    n_array<double, 1> source = iota_vector(5, source_resource);
    double* const buffer = source.data();
    // Read fresh in each pass, because the log keeps entries from the previous iteration.
    const std::size_t deallocations_before = first.deallocations.size();

    target = std::move(source);
    EXPECT_EQ(target.data(), buffer);
    EXPECT_EQ(target.size(), 5);
    EXPECT_EQ(target.capacity(), 5);
    EXPECT_EQ(target.resource(), &first);
    EXPECT_EQ(source.data(), nullptr);
    EXPECT_EQ(source.size(), 0);
    // Exactly one release: the target's old 2-element block; the buffer taken from the source is
    // not freed.
    ASSERT_EQ(first.deallocations.size(), deallocations_before + 1);
    EXPECT_EQ(first.deallocations.back().pointer, old_buffer);

    target = std::move(target);  // the same buffer: nothing happens
    EXPECT_EQ(target.data(), buffer);
    EXPECT_EQ(target.size(), 5);
  }
}

// When the resources compare unequal, move assignment copies the values into storage from the
// target's resource and leaves the source untouched. Both directions are tried: from the scoped
// allocator to the default resource and back.
TEST(NArrayTest, MoveAssignmentAcrossResourcesCopiesAndKeepsSource) {
  quarn::scoped_allocator allocator;
  struct direction {
    std::pmr::memory_resource* target;
    std::pmr::memory_resource* source;
  };
  for (const direction d : {direction{std::pmr::get_default_resource(), &allocator},
                            direction{&allocator, std::pmr::get_default_resource()}}) {
    n_array<double, 1> target{d.target};
    n_array<double, 1> source = iota_vector(6, d.source);
    // Kept so the test can show that the target got a new buffer while the source still owns this
    // one.
    const double* const buffer = source.data();
    const std::vector<double> values = to_vector(source);

    target = std::move(source);
    EXPECT_NE(target.data(), buffer);
    EXPECT_EQ(target.resource(), d.target);
    EXPECT_EQ(to_vector(target), values);
    EXPECT_EQ(source.data(), buffer);
    EXPECT_EQ(to_vector(source), values);
  }
}

// General is filled column-major with 1 to 9, so general(2, 0) is 3. Assigning it to symmetric
// storage copies only the entries with i >= j, and the strictly upper ones keep the -1 fill.
TEST(NArrayTest, SymmetricCopyTakesOnlyTheLowerTriangle) {
  n_array<double, 2> general{3, 3};
  for (std::int64_t k = 0; k < 9; ++k) general.data()[k] = static_cast<double>(k + 1);
  n_array<double, 2, quarn::symmetric_structure> symmetric{3};
  for (double& v : symmetric) v = -1.0;

  symmetric = general;
  EXPECT_EQ(symmetric.rows(), 3);
  EXPECT_EQ(symmetric.cols(), 3);
  for (std::int64_t j = 0; j < 3; ++j) {
    for (std::int64_t i = 0; i < 3; ++i) {
      EXPECT_EQ(symmetric(i, j), i >= j ? general(i, j) : -1.0) << i << ", " << j;
    }
  }
}

// Shapes whose element count overflows 64 bits, or whose byte size
// overflows std::size_t, once wrapped around asked for a block far smaller
// than the shape; they are refused before the resource is asked.
TEST(NArrayTest, SizesBeyondAnyAllocationAreRefusedBeforeAllocating) {
  constexpr std::int64_t bytes_wrap = (std::int64_t{1} << 61) + 1;  // 8 times it is 2^64 + 8
  constexpr std::int64_t count_wraps = std::int64_t{1} << 32;       // squared it is 2^64
  constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
  // Each entry pairs a label with a builder that constructs the shape on the given resource and
  // discards it, since only the throw matters.
  const std::vector<std::pair<const char*, std::function<void(std::pmr::memory_resource*)>>>
      requests{
          {"vector",
           [](auto* r) {
             n_array<double, 1>{bytes_wrap, r};
           }},
          {"index vector",
           [](auto* r) {
             n_array<std::int64_t, 1>{bytes_wrap, r};
           }},
          {"matrix, byte size",
           [](auto* r) {
             n_array<double, 2>{bytes_wrap, 1, r};
           }},
          {"matrix, element count",
           [](auto* r) {
             n_array<double, 2>{count_wraps, count_wraps, r};
           }},
          {"matrix, element count of a large side",
           [](auto* r) {
             // Each side fits in 64 bits, but 3 * (2^62 - 1) passes the largest int64.
             n_array<double, 2>{3, largest / 2, r};
           }},
          {"symmetric",
           [](auto* r) {
             n_array<double, 2, quarn::symmetric_structure>{count_wraps, r};
           }},
          {"scratch vector", [](auto* r) { quarn::scratch_vector<double>(*r, bytes_wrap); }},
          {"scratch matrix",
           [](auto* r) { quarn::scratch_matrix<double>(*r, count_wraps, count_wraps); }},
      };
  for (const auto& [name, request] : requests) {
    recording_resource resource;
    // An empty log shows that the size check runs before the resource is asked, not after a failed
    // allocation.
    EXPECT_THROW(request(&resource), std::bad_alloc) << name;
    EXPECT_TRUE(resource.allocations.empty()) << name;
  }
}

// Assigning a 2 by 3 matrix to symmetric storage must abort with the shape panic message.
TEST(NArrayDeathTest, SymmetricArrayRefusesNonSquareSource) {
  // The threadsafe style re-executes the test binary for the death check instead of forking the
  // current process state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const n_array<double, 2> wide{2, 3};
  n_array<double, 2, quarn::symmetric_structure> symmetric{2};
  EXPECT_DEATH(
      symmetric = wide,
      testing::EndsWith("src/n_array/n_array.h:145 panic: shape must be equal dimensional"));
}

}  // namespace

/*
 * Tests are_group_ids_consecutive and make_regularization_groups. The first must report whether
 * the distinct ids form 0..k-1, optionally allowing -1 as a fixed marker, without changing the
 * caller's list, including for a list bigger than the scratch arena. The second must return one id
 * per column for each grouping mode, 64-byte aligned and counted in the allocator's bytes_taken.
 * Mode none must allocate nothing and return an empty view.
 */
#include "model/regularization_groups.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "common/scoped_allocator.h"

namespace {

using quarn::model::are_group_ids_consecutive;
using quarn::model::make_regularization_groups;
using quarn::model::regularization_grouping_mode;

// The two flags are the expected answers with -1 disallowed and with -1 allowed.
struct consecutive_case {
  std::vector<long> ids;
  bool without_fixed;
  bool with_fixed;
};

// Duplicates and order do not matter, -1 passes only when allowed, and -2 never passes. With -1
// allowed, {-1, -1} leaves no other ids and passes, while {-1, 1} leaves {1}, which does not start
// at 0.
TEST(AreGroupIdsConsecutive, DistinctIdsMustBeZeroToKMinusOne) {
  const std::vector<consecutive_case> cases = {
      {{}, true, true},
      {{0}, true, true},
      {{0, 0, 0}, true, true},
      {{2, 0, 1, 1}, true, true},
      {{0, 2}, false, false},
      {{1}, false, false},
      {{1, 2}, false, false},
      {{0, 1, 3}, false, false},
      {{-1, 0, 1}, false, true},
      {{1, -1, 0, -1}, false, true},
      {{-1, -1}, false, true},
      {{-1}, false, true},
      {{-1, 1}, false, false},
      {{-2, 0}, false, false},
      {{-2, -1, 0}, false, false},
  };
  for (const consecutive_case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.ids));
    const std::vector<long> before = c.ids;
    const auto count = static_cast<std::int64_t>(c.ids.size());
    EXPECT_EQ(c.without_fixed, are_group_ids_consecutive(c.ids.data(), count, false));
    EXPECT_EQ(c.with_fixed, are_group_ids_consecutive(c.ids.data(), count, true));
    // The function must not sort or otherwise modify the caller's ids.
    EXPECT_EQ(before, c.ids);
  }
}

TEST(AreGroupIdsConsecutive, ListLargerThanTheScratchArena) {
  // 300000 ids need more than the 2 MiB arena, so the copy lives on the heap.
  std::vector<long> ids(300000);
  std::iota(ids.begin(), ids.end(), 0L);
  // The ids run from 299999 down to 0, so every id from 0 to 299999 is present once.
  std::reverse(ids.begin(), ids.end());
  EXPECT_TRUE(are_group_ids_consecutive(ids.data(), static_cast<std::int64_t>(ids.size()), false));
  // ids[1234] held 299999 - 1234 = 298765. Replacing it leaves a gap, so both calls fail even
  // though -1 is allowed in the second.
  ids[1234] = -1;
  EXPECT_FALSE(are_group_ids_consecutive(ids.data(), static_cast<std::int64_t>(ids.size()), false));
  EXPECT_FALSE(are_group_ids_consecutive(ids.data(), static_cast<std::int64_t>(ids.size()), true));
}

struct groups_case {
  regularization_grouping_mode mode;
  std::int64_t num_features;
  bool regularize_bias_column;
  std::vector<long> ids;
};

TEST(MakeRegularizationGroups, IdsPerModeAndBiasColumn) {
  using mode = regularization_grouping_mode;
  // all puts every column in group 0. feature_bias gives the bias column group 1, but only when
  // the bias is regularized and so gets an entry. With 0 features, that leaves the single id {1}.
  const std::vector<groups_case> cases = {
      {mode::all, 3, false, {0, 0, 0}},          {mode::all, 3, true, {0, 0, 0, 0}},
      {mode::feature_bias, 3, false, {0, 0, 0}}, {mode::feature_bias, 3, true, {0, 0, 0, 1}},
      {mode::feature_bias, 0, true, {1}},        {mode::all, 1, true, {0, 0}},
  };
  for (const groups_case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << static_cast<int>(c.mode) << ", features "
                                      << c.num_features << ", bias " << c.regularize_bias_column);
    quarn::scoped_allocator allocator;
    const quarn::n_array_view<long, 1> ids =
        make_regularization_groups(allocator, c.mode, c.num_features, c.regularize_bias_column);
    ASSERT_EQ(static_cast<std::int64_t>(c.ids.size()), ids.size());
    EXPECT_EQ(c.ids, std::vector<long>(ids.begin(), ids.end()));
    // The ids must start on a 64-byte boundary.
    EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(ids.data()) % 64);
    // The allocator must account for at least the bytes of the returned ids.
    EXPECT_GE(allocator.bytes_taken(), sizeof(long) * c.ids.size());
  }
}

TEST(MakeRegularizationGroups, ModeNoneAllocatesNothing) {
  for (const bool regularize_bias_column : {false, true}) {
    quarn::scoped_allocator allocator;
    const quarn::n_array_view<long, 1> ids = make_regularization_groups(
        allocator, regularization_grouping_mode::none, 3, regularize_bias_column);
    // Mode none returns a null, empty view and takes no bytes, whatever the bias flag.
    EXPECT_EQ(nullptr, ids.data());
    EXPECT_EQ(0, ids.size());
    EXPECT_EQ(0u, allocator.bytes_taken());
  }
}

}  // namespace

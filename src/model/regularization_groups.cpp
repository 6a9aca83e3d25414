/*
 * Validates and builds the group ids of the ridge model's regularized columns. Validation works on
 * a sorted, deduplicated scratch copy, so the caller's ids are left unchanged. The builder puts
 * every column in group 0, and the bias column goes in group 1 only under feature_bias with a
 * regularized bias column.
 */
#include "model/regularization_groups.h"

#include <algorithm>

#include "common/scratch_memory.h"

namespace quarn::model {

bool are_group_ids_consecutive(const long* ids, std::int64_t count, bool allow_fixed) {
  scoped_allocator scratch;
  long* const sorted = scratch_vector<long>(scratch, count).data();
  long* const sorted_end = sorted + count;
  std::copy(ids, ids + count, sorted);
  std::sort(sorted, sorted_end);
  const long* const distinct_end = std::unique(sorted, sorted_end);
  long expected = 0;
  for (const long* id = sorted; id != distinct_end; ++id) {
    // A -1 sorts before every id of 0 or above, so skipping it leaves the rest to start at 0: {-1,
    // 0, 1} passes. Without allow_fixed, the -1 fails at once against expected 0.
    if (allow_fixed && *id == -1) continue;
    if (*id != expected) return false;
    ++expected;
  }
  return true;
}

n_array_view<long, 1> make_regularization_groups(scoped_allocator& allocator,
                                                 regularization_grouping_mode mode,
                                                 std::int64_t num_features,
                                                 bool regularize_bias_column) {
  if (mode == regularization_grouping_mode::none) return {};
  const std::int64_t count = num_features + (regularize_bias_column ? 1 : 0);
  const n_array_view<long, 1> ids = scratch_vector<long>(allocator, count);
  std::fill(ids.begin(), ids.end(), 0L);
  if (mode == regularization_grouping_mode::feature_bias && regularize_bias_column) {
    ids[num_features] = 1;
  }
  return ids;
}

}  // namespace quarn::model

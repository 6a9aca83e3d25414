#pragma once

// Group-index arrays of the ridge model: one group id per regularized column.

#include <cstdint>

#include "common/scoped_allocator.h"
#include "n_array/n_array.h"

namespace quarn::model {

// How the regularized columns share hyperparameters when no explicit groups
// are given.
enum class regularization_grouping_mode : std::int32_t {
  none = 0,          // one hyperparameter per column
  all = 1,           // one hyperparameter for every column
  feature_bias = 2,  // one for the features, one for a regularized bias column
};

// True when the distinct ids, leaving out -1 under `allow_fixed`, are exactly
// 0, 1, ..., k-1 for some k >= 0.
bool are_group_ids_consecutive(const long* ids, std::int64_t count, bool allow_fixed);

// The group ids of the num_features feature columns and, when
// `regularize_bias_column`, of the bias column after them, in memory of
// `allocator`; empty (no storage) for mode none.
n_array_view<long, 1> make_regularization_groups(scoped_allocator& allocator,
                                                 regularization_grouping_mode mode,
                                                 std::int64_t num_features,
                                                 bool regularize_bias_column);

}  // namespace quarn::model

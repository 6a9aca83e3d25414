/*
 * Computes and stores the statistics used to prepare a linear-linked fit's data, then applies them
 * to features and targets. compute_statistics first gathers the sorted distinct finite targets and
 * checks their count against num_classes. It then fills the per-column means, scales, units and
 * constant-column list through compute_column_statistics. Both transforms only read these stored
 * members, so they rely on the constructor having run. Each transform has one overload that writes
 * into caller memory and one that takes scratch memory from an allocator.
 */
#include "model/linear_linked_regression/detail/data_preprocessor.h"

#include <set>

#include "common/numerics.h"
#include "common/scratch_memory.h"
#include "model/linear_linked_regression/invalid_target_error.h"
#include "model/normalizer.h"

namespace quarn::model::linear_linked_regression_detail {

namespace {

// The distinct values in increasing order; equal values (-0.0 and +0.0
// among them) count once.
std::vector<double> distinct_finite_labels(n_array_view<const double, 1> y) {
  std::set<double> distinct;
  for (const double value : y) {
    if (!is_finite(value)) throw invalid_target_error{};
    distinct.insert(value);
  }
  return {distinct.begin(), distinct.end()};
}

}  // namespace

void data_preprocessor::compute_statistics(n_array_view<const double, 1> y,
                                           n_array_view<const double, 2> X) {
  // The targets first: data without rows, however many columns it claims,
  // is refused before anything is allocated per column.
  labels = distinct_finite_labels(y);
  // The check is on distinct values, not rows: with num_classes 2, y = {3, 3, 7} gives labels {3,
  // 7} and passes, while y = {3, 3} gives one label and throws.
  if (static_cast<std::int64_t>(labels.size()) != num_classes) throw invalid_target_error{};
  normalization_options flags;
  flags.center_features = center_features;
  flags.with_bias = with_bias;
  flags.rescale_features = rescale_features;
  // These sizes include the bias column when with_bias is set.
  column_means = n_array<double, 1>{num_variables};
  column_scales = n_array<double, 1>{num_variables};
  column_units = n_array<double, 1>{num_variables};
  constant_columns = compute_column_statistics(flags, X, column_means, column_scales, column_units);
}

n_array_view<double, 2> data_preprocessor::transform_features(n_array_view<const double, 2> X,
                                                              n_array_view<double, 2> out) const {
  return normalize_features(column_means, column_scales, column_units, constant_columns, with_bias,
                            X, out);
}

n_array_view<double, 2> data_preprocessor::transform_features(
    scoped_allocator& allocator, n_array_view<const double, 2> X) const {
  // The output has room for the bias column: a 5 x 3 X with bias gets a 5 x 4 matrix.
  const std::int64_t cols = X.cols() + (with_bias ? 1 : 0);
  return transform_features(X, scratch_matrix<double>(allocator, X.rows(), cols));
}

n_array_view<double, 1> data_preprocessor::transform_target(n_array_view<const double, 1> y,
                                                            n_array_view<double, 1> out) const {
  // Only labels[0] is compared, and it is the smallest label. With labels {3, 7}, a target of 3
  // maps to -1 and every other value maps to +1.
  for (std::int64_t i = 0; i < out.size(); ++i) out[i] = y[i] == labels[0] ? -1.0 : 1.0;
  return out;
}

n_array_view<double, 1> data_preprocessor::transform_target(scoped_allocator& allocator,
                                                            n_array_view<const double, 1> y) const {
  return transform_target(y, scratch_vector<double>(allocator, y.size()));
}

}  // namespace quarn::model::linear_linked_regression_detail

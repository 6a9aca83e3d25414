#pragma once

// Preparation of the training data of a linear-linked fit: per-column
// offsets and divisors of the features, an optional constant bias column,
// and the coding of the two target labels as -1 and +1.

#include <cstdint>
#include <vector>

#include "common/scoped_allocator.h"
#include "n_array/n_array.h"

namespace quarn::model::linear_linked_regression_detail {

struct data_preprocessor {
  // Reads center_features, rescale_features, with_bias and num_classes from
  // the model options. y holds the n targets, X is n x p column-major.
  // Throws invalid_target_error for a target that is not finite or a number
  // of distinct target values other than num_classes (no targets at all
  // among them), before any work on the columns.
  template <class Options>
  data_preprocessor(const Options& options, n_array_view<const double, 1> y,
                    n_array_view<const double, 2> X)
      : center_features{options.center_features},
        rescale_features{options.rescale_features},
        with_bias{options.with_bias},
        num_classes{options.num_classes},
        num_variables{X.cols() + (options.with_bias ? 1 : 0)} {
    compute_statistics(y, X);
  }

  // The n x num_variables normalized design (normalize_features):
  // (x_ij - mean_j) / scale_j for the features, exactly 0 in the constant
  // columns, then 1 / sqrt(n) in the bias column. Returns `out`.
  n_array_view<double, 2> transform_features(n_array_view<const double, 2> X,
                                             n_array_view<double, 2> out) const;
  // The same into memory taken from `allocator`.
  n_array_view<double, 2> transform_features(scoped_allocator& allocator,
                                             n_array_view<const double, 2> X) const;

  // -1.0 for the smaller label, +1.0 otherwise. Returns `out`.
  n_array_view<double, 1> transform_target(n_array_view<const double, 1> y,
                                           n_array_view<double, 1> out) const;
  // The same into memory taken from `allocator`.
  n_array_view<double, 1> transform_target(scoped_allocator& allocator,
                                           n_array_view<const double, 1> y) const;

  bool center_features;
  bool rescale_features;
  bool with_bias;
  std::int64_t num_classes;
  std::int64_t num_variables;  // p, plus one for the bias column
  // On the default memory resource: they outlive the fit in the fitted model.
  n_array<double, 1> column_means;
  n_array<double, 1> column_scales;
  std::vector<double> labels;  // the distinct target values, increasing
  // A column's scale is column_scales[j] * column_units[j], the unit a power
  // of two, 1 unless the column's norm passes the largest double
  // (compute_column_statistics).
  n_array<double, 1> column_units;
  // The columns found constant around their means (compute_column_statistics).
  n_array<std::int64_t, 1> constant_columns;

 private:
  void compute_statistics(n_array_view<const double, 1> y, n_array_view<const double, 2> X);
};

}  // namespace quarn::model::linear_linked_regression_detail

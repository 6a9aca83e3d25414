#pragma once

// Centring and rescaling of a design matrix and its target. The ridge and
// warped models fit normalized data and use the recorded statistics to map
// weights back into data units or to normalize new rows.

#include <cstdint>

#include "common/scoped_allocator.h"
#include "n_array/n_array.h"

namespace quarn {

// The scale rule of every column j of X, around means[j]: its norm
// (euclidean_norm_in_unit: safe from overflow and underflow) as
// scales[j] * units[j], the unit a power of two, 1 unless the norm passes the
// largest double, so that no scale leaves the double range; or 1.0 in unit 1
// when that norm is no more than the rounding of the column's values leaves:
// an exact 0 (a column constant around its mean, or no rows), or the noise
// that centring a constant column whose mean does not come back exactly
// leaves behind. NaN stays NaN. Entries past X.cols() are left alone.
// Returns, in increasing order, the columns at that rounding level: the
// constant ones.
n_array<std::int64_t, 1> column_scales(n_array_view<const double, 1> means,
                                       n_array_view<double, 1> scales,
                                       n_array_view<double, 1> units,
                                       n_array_view<const double, 2> features);

namespace model {

struct normalization_options {
  bool center_target = true;     // subtract the target mean
  bool center_features = true;   // subtract each feature column's mean
  bool with_bias = false;        // append a bias column to the normalized design
  bool rescale_target = true;    // divide the centred target by its Euclidean norm
  bool rescale_features = true;  // divide each centred column by its Euclidean norm
};

// The target statistics alone: the mean (compensated_mean) when centring,
// else 0; the norm of the centred target (euclidean_norm_around) when
// rescaling, an exact 0 becoming 1.0, else 1.0. A norm that passes the
// largest double is infinite: the models refuse such a target.
void compute_target_normalization(const normalization_options& options,
                                  n_array_view<const double, 1> target, double& mean,
                                  double& scale);

// The feature statistics of the normalizer, shared with the logistic data
// preparation: means (compensated_mean) when center_features, else 0; scales
// and units by quarn::column_scales when rescale_features, else 1.0; with_bias
// adds the last column with mean 0 and scale sqrt(n). The target flags are
// not read. The three outputs have X.cols() + with_bias entries. Returns the
// constant columns of quarn::column_scales, whether or not they are rescaled
// (without centring only a column of zeros is one).
n_array<std::int64_t, 1> compute_column_statistics(const normalization_options& flags,
                                                   n_array_view<const double, 2> features,
                                                   n_array_view<double, 1> means,
                                                   n_array_view<double, 1> scales,
                                                   n_array_view<double, 1> units);

// out(i, j) = (X(i, j) - means[j]) / (scales[j] * units[j]) for the feature
// columns, computed as (X(i, j) / units[j] - means[j] / units[j]) / scales[j]
// so that nothing leaves the double range, but exactly 0 in the constant
// columns, and 1 / scales[p] in the bias column p when with_bias. Returns
// `out`.
n_array_view<double, 2> normalize_features(n_array_view<const double, 1> means,
                                           n_array_view<const double, 1> scales,
                                           n_array_view<const double, 1> units,
                                           n_array_view<const std::int64_t, 1> constant_columns,
                                           bool with_bias, n_array_view<const double, 2> features,
                                           n_array_view<double, 2> out);

// Column and target statistics of one training set. Scales are Euclidean
// norms, so with both feature flags every normalized column but a constant
// one (all zeros) has zero mean and unit norm. With a bias column it comes
// last (index p), with mean 0 and scale sqrt(n): its normalized entries are
// 1/sqrt(n).
struct normalizer {
  // The target's length gives the target statistics and the matrix's row
  // count the column statistics; the caller makes them agree.
  normalizer(const normalization_options& flags, n_array_view<const double, 1> target,
             n_array_view<const double, 2> features);

  // Writes the normalized design, n rows by num_columns, into `out`.
  n_array_view<double, 2> transform_features(n_array_view<const double, 2> features,
                                             n_array_view<double, 2> out) const;
  // The same into n by num_columns doubles taken from `allocator`.
  n_array_view<double, 2> transform_features(scoped_allocator& allocator,
                                             n_array_view<const double, 2> features) const;

  // out[i] = (y[i] - target_mean) / target_scale.
  n_array_view<double, 1> transform_target(n_array_view<const double, 1> target,
                                           n_array_view<double, 1> out) const;
  n_array_view<double, 1> transform_target(scoped_allocator& allocator,
                                           n_array_view<const double, 1> target) const;

  normalization_options options;
  std::int64_t num_columns;  // p, plus one for the bias column
  n_array<double, 1> column_means;
  n_array<double, 1> column_scales;
  double target_mean = 0.0;
  double target_scale = 1.0;
  // A column's norm is column_scales[j] * column_units[j]: the unit is a
  // power of two, 1 unless that norm passes the largest double.
  n_array<double, 1> column_units;
  // The constant columns of compute_column_statistics, zero in every
  // normalized design.
  n_array<std::int64_t, 1> constant_columns;
};

}  // namespace model
}  // namespace quarn

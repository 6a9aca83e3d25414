#include "model/normalizer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/numerics.h"
#include "common/scoped_allocator.h"
#include "common/scratch_memory.h"

namespace quarn {
namespace {

// How many units of rounding of its values a column's norm around its mean
// may reach and still count as constant. The compensated mean of n equal
// values c is within 1.5 eps |c| of c, so centring leaves every entry at most
// that far from 0 and the centred norm at most 1.5 sqrt(n) eps |c|; entries
// that differ only in their last bits add a few units more. Eight units leave
// room for both, and a column is kept as soon as its root-mean-square
// deviation exceeds eight units of its largest value (2e-15 relative): one
// that varies by 1e-13 of its magnitude, say, still gets its own scale. The
// bound grows with sqrt(n) like the noise, not with n, since the compensated
// mean's error does not grow with the row count.
constexpr double rounding_units_of_a_constant_column = 8.0;

// Units of rounding of values up to `largest`: eps times it, and no less
// than the smallest subnormal, the rounding unit of the smallest values.
double rounding_unit(double largest) {
  return std::max(machine_epsilon * largest, std::numeric_limits<double>::denorm_min());
}

// A column's norm around its mean (norm * unit, in the unit of
// euclidean_norm_in_unit), and whether that norm is no more than the rounding
// of its values leaves (true for an exact 0 and for no rows). A norm that is
// NaN or infinite, or passes the largest double, is not at rounding level,
// whatever the bound.
struct column_spread {
  norm_in_unit norm;
  bool at_rounding_level;
};

column_spread spread_around(n_array_view<const double, 1> column, double mean) {
  const norm_in_unit norm = euclidean_norm_in_unit(column, mean);
  const double bound = rounding_units_of_a_constant_column *
                       std::sqrt(static_cast<double>(column.size())) *
                       rounding_unit(largest_magnitude(column));
  return {norm, norm.unit == 1.0 && is_finite(norm.norm) && norm.norm <= bound};
}

// A norm at rounding level cannot divide; such data is left unscaled.
norm_in_unit usable_scale(const column_spread& spread) {
  return spread.at_rounding_level ? norm_in_unit{1.0, 1.0} : spread.norm;
}

void fill(n_array_view<double, 1> values, double value) {
  for (double& v : values) v = value;
}

}  // namespace

n_array<std::int64_t, 1> column_scales(n_array_view<const double, 1> means,
                                       n_array_view<double, 1> scales,
                                       n_array_view<double, 1> units,
                                       n_array_view<const double, 2> features) {
  scoped_allocator scratch;
  const n_array_view<std::int64_t, 1> constant =
      scratch_vector<std::int64_t>(scratch, features.cols());
  std::int64_t num_constant = 0;
  for (std::int64_t j = 0; j < features.cols(); ++j) {
    const column_spread spread = spread_around(features.column(j), means[j]);
    const norm_in_unit scale = usable_scale(spread);
    scales[j] = scale.norm;
    units[j] = scale.unit;
    if (spread.at_rounding_level) constant[num_constant++] = j;
  }
  n_array<std::int64_t, 1> constant_columns{num_constant};
  std::copy(constant.begin(), constant.begin() + num_constant, constant_columns.begin());
  return constant_columns;
}

namespace model {

void compute_target_normalization(const normalization_options& options,
                                  n_array_view<const double, 1> target, double& mean,
                                  double& scale) {
  mean = options.center_target ? compensated_mean(target) : 0.0;
  if (!options.rescale_target) {
    scale = 1.0;
    return;
  }
  const double norm = euclidean_norm_around(target, mean);
  scale = norm == 0.0 ? 1.0 : norm;
}

n_array<std::int64_t, 1> compute_column_statistics(const normalization_options& flags,
                                                   n_array_view<const double, 2> features,
                                                   n_array_view<double, 1> means,
                                                   n_array_view<double, 1> scales,
                                                   n_array_view<double, 1> units) {
  fill(means, 0.0);
  if (flags.center_features) {
    for (std::int64_t j = 0; j < features.cols(); ++j) {
      means[j] = compensated_mean(features.column(j));
    }
  }
  n_array<std::int64_t, 1> constant_columns = column_scales(means, scales, units, features);
  if (!flags.rescale_features) {
    fill(scales, 1.0);
    fill(units, 1.0);
  }
  if (flags.with_bias) {
    const std::int64_t bias = features.cols();
    means[bias] = 0.0;
    scales[bias] = std::sqrt(static_cast<double>(features.rows()));
    units[bias] = 1.0;
  }
  return constant_columns;
}

n_array_view<double, 2> normalize_features(n_array_view<const double, 1> means,
                                           n_array_view<const double, 1> scales,
                                           n_array_view<const double, 1> units,
                                           n_array_view<const std::int64_t, 1> constant_columns,
                                           bool with_bias, n_array_view<const double, 2> features,
                                           n_array_view<double, 2> out) {
  const std::int64_t p = features.cols();
  if (with_bias) fill(out.column(p), 1.0 / scales[p]);
  for (std::int64_t j = 0; j < p; ++j) {
    // Dividing by a power of two is exact, and in unit 1 the entry is
    // (x - mean) / scale itself.
    const double down = 1.0 / units[j];
    const double mean = means[j] * down;
    for (std::int64_t i = 0; i < features.rows(); ++i) {
      out(i, j) = (features(i, j) * down - mean) / scales[j];
    }
  }
  // Centring leaves rounding noise in a constant column; exact zeros give it
  // no weight and keep its values out of every prediction.
  for (const std::int64_t j : constant_columns) fill(out.column(j), 0.0);
  return out;
}

normalizer::normalizer(const normalization_options& flags, n_array_view<const double, 1> target,
                       n_array_view<const double, 2> features)
    : options{flags},
      num_columns{features.cols() + (flags.with_bias ? 1 : 0)},
      column_means{num_columns},
      column_scales{num_columns},
      column_units{num_columns},
      constant_columns{
          compute_column_statistics(options, features, column_means, column_scales, column_units)} {
  compute_target_normalization(options, target, target_mean, target_scale);
}

n_array_view<double, 2> normalizer::transform_features(n_array_view<const double, 2> features,
                                                       n_array_view<double, 2> out) const {
  return normalize_features(column_means, column_scales, column_units, constant_columns,
                            options.with_bias, features, out);
}

n_array_view<double, 2> normalizer::transform_features(
    scoped_allocator& allocator, n_array_view<const double, 2> features) const {
  const std::int64_t rows = features.rows();
  const std::int64_t cols = features.cols() + (options.with_bias ? 1 : 0);
  return transform_features(features, scratch_matrix<double>(allocator, rows, cols));
}

n_array_view<double, 1> normalizer::transform_target(n_array_view<const double, 1> target,
                                                     n_array_view<double, 1> out) const {
  for (std::int64_t i = 0; i < out.size(); ++i) out[i] = (target[i] - target_mean) / target_scale;
  return out;
}

n_array_view<double, 1> normalizer::transform_target(scoped_allocator& allocator,
                                                     n_array_view<const double, 1> target) const {
  return transform_target(target, scratch_vector<double>(allocator, target.size()));
}

}  // namespace model
}  // namespace quarn

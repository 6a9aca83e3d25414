#include "model/normalizer.h"

#include <cmath>

#include "common/numerics.h"
#include "common/scratch_memory.h"

namespace quarn {
namespace {

// A norm that is exactly zero cannot divide; such data is left unscaled.
double usable_scale(double sum_of_squares) {
  const double scale = std::sqrt(sum_of_squares);
  return scale == 0.0 ? 1.0 : scale;
}

void fill(n_array_view<double, 1> values, double value) {
  for (double& v : values) v = value;
}

}  // namespace

void column_scales(n_array_view<const double, 1> means, n_array_view<double, 1> scales,
                   n_array_view<const double, 2> features) {
  for (std::int64_t j = 0; j < features.cols(); ++j) {
    double sum_of_squares = 0.0;
    for (const double x : features.column(j)) {
      const double deviation = x - means[j];
      sum_of_squares += deviation * deviation;
    }
    scales[j] = usable_scale(sum_of_squares);
  }
}

namespace model {

void compute_target_normalization(const normalization_options& options,
                                  n_array_view<const double, 1> target, double& mean,
                                  double& scale) {
  mean = options.center_target ? compensated_sum(target) / static_cast<double>(target.size()) : 0.0;
  if (!options.rescale_target) {
    scale = 1.0;
    return;
  }
  double sum_of_squares = 0.0;
  for (const double y : target) {
    const double deviation = y - mean;
    sum_of_squares += deviation * deviation;
  }
  scale = usable_scale(sum_of_squares);
}

void compute_column_statistics(const normalization_options& flags,
                               n_array_view<const double, 2> features,
                               n_array_view<double, 1> means, n_array_view<double, 1> scales) {
  if (flags.center_features) {
    quarn::column_means(features, means);
  } else {
    fill(means, 0.0);
  }
  if (flags.rescale_features) {
    quarn::column_scales(means, scales, features);
  } else {
    fill(scales, 1.0);
  }
  if (flags.with_bias) {
    const std::int64_t bias = features.cols();
    means[bias] = 0.0;
    scales[bias] = std::sqrt(static_cast<double>(features.rows()));
  }
}

n_array_view<double, 2> normalize_features(n_array_view<const double, 1> means,
                                           n_array_view<const double, 1> scales, bool with_bias,
                                           n_array_view<const double, 2> features,
                                           n_array_view<double, 2> out) {
  const std::int64_t p = features.cols();
  if (with_bias) fill(out.column(p), 1.0 / scales[p]);
  for (std::int64_t j = 0; j < p; ++j) {
    for (std::int64_t i = 0; i < features.rows(); ++i) {
      out(i, j) = (features(i, j) - means[j]) / scales[j];
    }
  }
  return out;
}

normalizer::normalizer(const normalization_options& flags, n_array_view<const double, 1> target,
                       n_array_view<const double, 2> features)
    : options{flags},
      num_columns{features.cols() + (flags.with_bias ? 1 : 0)},
      column_means{num_columns},
      column_scales{num_columns} {
  compute_column_statistics(options, features, column_means, column_scales);
  compute_target_normalization(options, target, target_mean, target_scale);
}

n_array_view<double, 2> normalizer::transform_features(n_array_view<const double, 2> features,
                                                       n_array_view<double, 2> out) const {
  return normalize_features(column_means, column_scales, options.with_bias, features, out);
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

#include "model/warped_linear_regression/warped_linear_regression_model.h"

#include <cmath>

#include "common/qr_least_squares.h"
#include "common/scoped_allocator.h"
#include "common/scratch_memory.h"
#include "model/warped_linear_regression/gauss_hermite_rule.h"

namespace quarn::model {
namespace {

constexpr double sqrt_two = 1.4142135623730951;
constexpr double sqrt_pi = 1.7724538509055159;

}  // namespace

void warped_linear_regression_model::predict_latent(n_array_view<const double, 2> features,
                                                    n_array_view<double, 1> mean,
                                                    n_array_view<double, 1> variance) const {
  scoped_allocator scratch;
  const n_array_view<double, 2> normalized = normalizer.transform_features(scratch, features);
  prediction_variances(regressors, mean, variance, noise_variance, factor, normalized);
}

void warped_linear_regression_model::predict(n_array_view<const double, 2> features,
                                             std::int32_t num_nodes, n_array_view<double, 1> out,
                                             double tolerance) const {
  scoped_allocator scratch;
  const std::int64_t n = features.rows();
  const n_array_view<double, 1> mean = scratch_vector<double>(scratch, n);
  const n_array_view<double, 1> variance = scratch_vector<double>(scratch, n);
  predict_latent(features, mean, variance);

  const auto [nodes, weights] = gauss_hermite_rule(num_nodes);
  const n_array_view<double, 1> points = scratch_vector<double>(scratch, nodes.size());
  const n_array_view<double, 1> targets = scratch_vector<double>(scratch, nodes.size());
  for (std::int64_t i = 0; i < n; ++i) {
    // z = mean + sqrt(2) s t turns the normal density into the weight e^(-t^2).
    const double spread = sqrt_two * std::sqrt(variance[i]);
    for (std::int64_t j = 0; j < nodes.size(); ++j) points[j] = mean[i] + spread * nodes[j];
    warper->invert(points, targets, tolerance);
    double sum = 0.0;
    for (std::int64_t j = 0; j < nodes.size(); ++j) sum += weights[j] * targets[j];
    out[i] = sum / sqrt_pi;
  }
}

}  // namespace quarn::model

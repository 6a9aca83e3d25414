/*
 * Predicts from a fitted warped linear regression in blocks of rows, so scratch memory does not
 * grow with the row count. predict_latent_block copies one block of features, normalizes it in
 * place and gets latent means and variances from prediction_variances. predict_latent writes each
 * block straight into the caller's outputs. predict instead reuses one block-sized scratch buffer
 * and turns each latent normal into an expected raw target by Gauss-Hermite quadrature over the
 * inverted warping.
 */
#include "model/warped_linear_regression/warped_linear_regression_model.h"

#include <algorithm>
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

void warped_linear_regression_model::predict_latent_block(const borrowed_matrix& features,
                                                          n_array_view<double, 1> mean,
                                                          n_array_view<double, 1> variance) const {
  scoped_allocator scratch;
  const std::int64_t rows = features.rows();
  const n_array_view<double, 2> normalized =
      scratch_matrix<double>(scratch, rows, normalizer.num_columns);
  features.copy_rows(0, rows, normalized.data(), rows);
  // Normalized in place: each entry is read before it is replaced, and the
  // bias column, when there is one, lies beyond the copied rows.
  normalizer.transform_features(
      n_array_view<const double, 2>{normalized.data(), rows, features.cols()}, normalized);
  prediction_variances(regressors, mean, variance, noise_variance, factor, normalized);
}

void warped_linear_regression_model::predict_latent(const borrowed_matrix& features,
                                                    n_array_view<double, 1> mean,
                                                    n_array_view<double, 1> variance) const {
  const std::int64_t n = features.rows();
  // The block size depends only on the normalized column count.
  const std::int64_t block = rows_per_block(normalizer.num_columns);
  for (std::int64_t first = 0; first < n; first += block) {
    // Only the last block can be shorter: n = 1000 with block = 384 gives blocks of 384, 384 and
    // 232.
    const std::int64_t count = std::min(block, n - first);
    predict_latent_block(features.row_range(first, first + count), mean.subview(first, count),
                         variance.subview(first, count));
  }
}

void warped_linear_regression_model::predict(const borrowed_matrix& features,
                                             std::int32_t num_nodes, n_array_view<double, 1> out,
                                             double tolerance) const {
  scoped_allocator scratch;
  const std::int64_t n = features.rows();
  // Capping the block at n keeps a small input from allocating a full block. With n = 0 the block
  // is 0 and the loop below never runs.
  const std::int64_t block = std::min(n, rows_per_block(normalizer.num_columns));
  const n_array_view<double, 1> mean = scratch_vector<double>(scratch, block);
  const n_array_view<double, 1> variance = scratch_vector<double>(scratch, block);

  // The rule clamps num_nodes, so points and targets are sized from nodes.size(), not from
  // num_nodes.
  const auto [nodes, weights] = gauss_hermite_rule(num_nodes);
  const n_array_view<double, 1> points = scratch_vector<double>(scratch, nodes.size());
  const n_array_view<double, 1> targets = scratch_vector<double>(scratch, nodes.size());
  for (std::int64_t first = 0; first < n; first += block) {
    const std::int64_t count = std::min(block, n - first);
    // Every block writes from offset 0 of the shared scratch buffers, which are overwritten on
    // each pass.
    predict_latent_block(features.row_range(first, first + count), mean.subview(0, count),
                         variance.subview(0, count));
    for (std::int64_t i = 0; i < count; ++i) {
      // z = mean + sqrt(2) s t turns the normal density into the weight e^(-t^2).
      const double spread = sqrt_two * std::sqrt(variance[i]);
      for (std::int64_t j = 0; j < nodes.size(); ++j) points[j] = mean[i] + spread * nodes[j];
      // A solver error thrown here leaves the rows before this one already written to out.
      warper->invert(points, targets, tolerance);
      double sum = 0.0;
      for (std::int64_t j = 0; j < nodes.size(); ++j) sum += weights[j] * targets[j];
      // The weights sum to sqrt(pi), so a constant inverse would return exactly that constant.
      out[first + i] = sum / sqrt_pi;
    }
  }
}

}  // namespace quarn::model

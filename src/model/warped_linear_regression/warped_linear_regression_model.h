#pragma once

// A fitted warped linear regression: a strictly increasing warping f of the
// target and a Gaussian linear model of the latent target f(y) on the
// normalized features.

#include <cstdint>
#include <memory>

#include "common/borrowed_matrix.h"
#include "model/normalizer.h"
#include "model/target_warper.h"
#include "n_array/n_array.h"
#include "optimization/optimization_result.h"

namespace quarn::model {

struct warped_linear_regression_model {
  // Latent mean x_i^T regressors and variance noise_variance (1 + |L^-1 x_i|^2)
  // of every row, x_i the normalized row; both are in the latent space of the
  // normalized targets. X is read a block of rows at a time (rows_per_block),
  // so the scratch memory is bounded whatever the row count.
  void predict_latent(const borrowed_matrix& features, n_array_view<double, 1> mean,
                      n_array_view<double, 1> variance) const;
  // The expected target E[f^-1(z)] for z ~ N(mean_i, variance_i) of every row,
  // by the Gauss-Hermite rule of min(num_nodes, 50) points (num_nodes >= 1),
  // inverting f within the relative tolerance. Passes on the inversion's
  // solver errors. Reads X a block of rows at a time, as predict_latent.
  void predict(const borrowed_matrix& features, std::int32_t num_nodes, n_array_view<double, 1> out,
               double tolerance) const;

  model::normalizer normalizer;
  optimization_result optimization;  // x holds the warping parameters
  std::shared_ptr<target_warper> warper;
  n_array<double, 1> regressors;  // p weights, in normalized units
  double noise_variance = 0.0;
  // p x p; its lower triangle is R^T, R the triangular factor of the
  // normalized design.
  n_array<double, 2> factor;

 private:
  // predict_latent of one block of rows.
  void predict_latent_block(const borrowed_matrix& features, n_array_view<double, 1> mean,
                            n_array_view<double, 1> variance) const;
};

}  // namespace quarn::model

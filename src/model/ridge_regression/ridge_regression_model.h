#pragma once

#include <cstdint>

#include "common/borrowed_matrix.h"
#include "model/normalizer.h"
#include "n_array/n_array.h"
#include "optimization/optimization_result.h"

namespace quarn::model {

// A fitted ridge regression: weights and intercept in the units of the data,
// the hyperparameters the search found and the search's result. Immutable;
// every array lives on the default memory resource.
class ridge_regression_model {
 public:
  // From the statistics of the normalized training data, the search's result
  // (taken over), the m weights in normalized units, the hyperparameters of
  // the regularized columns and their group ids; no ids stand for one group
  // per weight, 0..m-1.
  ridge_regression_model(const normalizer& normalization, optimization_result&& optimization,
                         n_array_view<const double, 1> normalized_weights,
                         n_array_view<const double, 1> hyperparameters,
                         n_array_view<const std::int64_t, 1> groups);

  // out[i] = intercept + row i of X times the feature weights; X has one
  // column per feature (the bias is already in the intercept) and is read
  // where it lies (affine_product).
  void predict(const borrowed_matrix& features, n_array_view<double, 1> out) const;

  double target_mean() const noexcept { return target_mean_; }
  bool with_bias() const noexcept { return with_bias_; }
  double intercept() const noexcept { return intercept_; }
  const optimization_result& optimization() const noexcept { return optimization_; }
  // The p feature weights, then the bias weight when with_bias().
  n_array_view<const double, 1> weights() const noexcept { return weights_; }
  // One hyperparameter per regularized column, in normalized units; their
  // squares are the penalties.
  n_array_view<const double, 1> regularization() const noexcept { return regularization_; }
  n_array_view<const std::int64_t, 1> groups() const noexcept { return groups_; }
  // The criterion's value at the optimum.
  double score() const noexcept { return score_; }

 private:
  double target_mean_;
  bool with_bias_;
  double intercept_ = 0.0;
  optimization_result optimization_;
  n_array<double, 1> weights_;
  n_array<double, 1> regularization_;
  n_array<std::int64_t, 1> groups_;
  double score_;
};

}  // namespace quarn::model

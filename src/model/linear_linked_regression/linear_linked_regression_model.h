#pragma once

// A fitted logistic (linear-linked) model: weights and intercept in the
// units of the given features, the preprocessing statistics and labels of
// its training data, and the result of its hyperparameter search.

#include <cstdint>
#include <memory>
#include <vector>

#include "common/borrowed_matrix.h"
#include "model/linear_linked_regression/detail/data_preprocessor.h"
#include "model/linear_linked_regression/linear_loss_link.h"
#include "model/regularizer.h"
#include "n_array/n_array.h"
#include "optimization/optimization_result.h"

namespace quarn::model {

struct linear_linked_regression_model {
  // Takes the statistics and labels of `preparation`, the weights fitted on
  // its normalized design and the search result over; folds the column
  // means and scales into the weights and the intercept.
  linear_linked_regression_model(linear_linked_regression_detail::data_preprocessor&& preparation,
                                 std::shared_ptr<linear_loss_link> loss_link,
                                 std::shared_ptr<const model::regularizer> regularizer,
                                 n_array<double, 1>&& normalized_weights,
                                 optimization_result&& optimization);

  // out_i = probability of the larger label for row i of X, which has the
  // training data's feature columns (not checked) and is read where it lies
  // (affine_product).
  void predict_probabilities(const borrowed_matrix& X, n_array_view<double, 1> out) const;
  // out_i = the more probable label; a probability of exactly 0.5 gives the
  // larger one.
  void predict(const borrowed_matrix& X, n_array_view<double, 1> out) const;
  // The weights without the bias entry.
  n_array_view<const double, 1> feature_weights() const noexcept;

  double intercept = 0.0;
  bool center_features;
  bool rescale_features;
  bool with_bias;
  std::int64_t num_classes;
  std::int64_t num_variables;
  n_array<double, 1> column_means;
  n_array<double, 1> column_scales;
  std::vector<double> labels;  // increasing
  std::shared_ptr<linear_loss_link> loss_link;
  std::shared_ptr<const model::regularizer> regularizer;
  n_array<double, 1> weights;  // the bias weight, when there is one, last
  // Its `x` are the hyperparameters; `converged` whether the search met its
  // tolerances.
  optimization_result optimization;
  // A column's scale is column_scales[j] * column_units[j] (data_preprocessor).
  n_array<double, 1> column_units;
};

}  // namespace quarn::model

#include "model/linear_linked_regression/linear_linked_regression_model.h"

#include <algorithm>
#include <utility>

namespace quarn::model {

linear_linked_regression_model::linear_linked_regression_model(
    linear_linked_regression_detail::data_preprocessor&& preparation,
    std::shared_ptr<linear_loss_link> loss_link,
    std::shared_ptr<const model::regularizer> regularizer, n_array<double, 1>&& normalized_weights,
    optimization_result&& optimization)
    : center_features{preparation.center_features},
      rescale_features{preparation.rescale_features},
      with_bias{preparation.with_bias},
      num_classes{preparation.num_classes},
      num_variables{preparation.num_variables},
      column_means{std::move(preparation.column_means)},
      column_scales{std::move(preparation.column_scales)},
      labels{std::move(preparation.labels)},
      loss_link{std::move(loss_link)},
      regularizer{std::move(regularizer)},
      weights{std::move(normalized_weights)},
      optimization{std::move(optimization)},
      column_units{std::move(preparation.column_units)} {
  // A weight in its column's unit, and its share of the offset from the mean
  // in that unit too: dividing by a power of two is exact, and a weight that
  // is too small for the double range in the data's units rounds once, to a
  // subnormal or 0, on its own, instead of taking its share with it.
  double offset = 0.0;
  for (std::int64_t j = 0; j < num_variables; ++j) {
    const double weight = weights[j] / column_scales[j];
    weights[j] = weight / column_units[j];
    offset += weight * (column_means[j] / column_units[j]);
  }
  intercept = with_bias ? weights[num_variables - 1] - offset : -offset;
}

void linear_linked_regression_model::predict_probabilities(const borrowed_matrix& X,
                                                           n_array_view<double, 1> out) const {
  affine_product(X, feature_weights(), intercept, out);
  loss_link->compute_inverse_link(out, out);
}

void linear_linked_regression_model::predict(const borrowed_matrix& X,
                                             n_array_view<double, 1> out) const {
  predict_probabilities(X, out);
  // The labels in locals, which the writes cannot change: the choice is
  // then a select rather than a branch that random data mispredicts.
  const double smaller = labels[0];
  const double larger = labels[1];
  for (double& e : out) e = e >= 0.5 ? larger : smaller;
}

n_array_view<const double, 1> linear_linked_regression_model::feature_weights() const noexcept {
  return {weights.data(), num_variables - (with_bias ? 1 : 0)};
}

}  // namespace quarn::model

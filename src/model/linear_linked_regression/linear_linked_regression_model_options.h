#pragma once

// The settings of a logistic (linear-linked) fit, filled by the caller and
// read by fit_linear_linked_regression.

#include <cstdint>
#include <functional>
#include <memory>

#include "model/linear_linked_regression/linear_loss_link.h"
#include "n_array/n_array.h"
#include "optimization/trust_region_optimizer.h"

namespace quarn::model {

struct linear_linked_regression_model_options {
  linear_linked_regression_model_options() = default;
  // Moves every member, then fills each empty one with its default: the
  // hyperparameter optimizer with tolerances 1e-4 and 0.1, the weight
  // optimizer with 1e-4 and 1e-4, and the logistic log-likelihood link.
  linear_linked_regression_model_options(linear_linked_regression_model_options&& other);

  // The data preparation reads these five.
  bool center_features = true;
  bool rescale_features = true;
  bool with_bias = true;
  std::int64_t num_classes = 2;
  // Read only when the fit makes the default penalty: whether the bias
  // column is penalized like the features.
  bool regularize_bias = false;

  std::shared_ptr<linear_loss_link> loss_link;
  std::shared_ptr<trust_region_optimizer> hyperparameter_optimizer;
  std::shared_ptr<trust_region_optimizer> weight_optimizer;
  // Fills the start hyperparameters; without it the regularizer's own start
  // values are used.
  std::function<void(n_array_view<double, 1>)> optimizer_initializer;
};

// The defaults of the move constructor, one at a time.
std::shared_ptr<trust_region_optimizer> make_default_hyperparameter_optimizer();
std::shared_ptr<trust_region_optimizer> make_default_weight_optimizer();
std::shared_ptr<linear_loss_link> make_default_loss_link();

}  // namespace quarn::model

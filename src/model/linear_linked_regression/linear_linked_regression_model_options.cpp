/*
 * Supplies the default trust-region optimizers and logistic loss link for linear-linked fits. The
 * options' move constructor moves every member and then replaces any empty pointer with one of
 * these defaults. The defaults are made fresh on each call.
 */
#include "model/linear_linked_regression/linear_linked_regression_model_options.h"

#include <utility>

#include "model/linear_linked_regression/logistic_log_likelihood_loss_link.h"
#include "optimization/trust_region_optimizer_options.h"

namespace quarn::model {

namespace {

// Both defaults share tolerance 1e-4 and differ only in tolerance2.
std::shared_ptr<trust_region_optimizer> make_optimizer(double tolerance2) {
  trust_region_optimizer_options options;
  options.tolerance = 1e-4;
  options.tolerance2 = tolerance2;
  return make_trust_region_optimizer(options);
}

}  // namespace

std::shared_ptr<trust_region_optimizer> make_default_hyperparameter_optimizer() {
  // The hyperparameter search runs with the looser tolerance2.
  return make_optimizer(0.1);
}

std::shared_ptr<trust_region_optimizer> make_default_weight_optimizer() {
  return make_optimizer(1e-4);
}

std::shared_ptr<linear_loss_link> make_default_loss_link() {
  return make_logistic_log_likelihood_loss_link();
}

linear_linked_regression_model_options::linear_linked_regression_model_options(
    linear_linked_regression_model_options&& other)
    : center_features{other.center_features},
      rescale_features{other.rescale_features},
      with_bias{other.with_bias},
      num_classes{other.num_classes},
      regularize_bias{other.regularize_bias},
      loss_link{std::move(other.loss_link)},
      hyperparameter_optimizer{std::move(other.hyperparameter_optimizer)},
      weight_optimizer{std::move(other.weight_optimizer)},
      optimizer_initializer{std::move(other.optimizer_initializer)} {
  // This runs after the moves, so a source whose pointers were empty still yields usable options.
  // Moving a shared_ptr leaves the source empty.
  if (!hyperparameter_optimizer) hyperparameter_optimizer = make_default_hyperparameter_optimizer();
  if (!weight_optimizer) weight_optimizer = make_default_weight_optimizer();
  if (!loss_link) loss_link = make_default_loss_link();
}

}  // namespace quarn::model

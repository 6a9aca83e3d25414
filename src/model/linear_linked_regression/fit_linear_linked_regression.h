#pragma once

#include <memory>

#include "model/linear_linked_regression/linear_linked_regression_model.h"
#include "model/linear_linked_regression/linear_linked_regression_model_options.h"
#include "model/regularizer.h"
#include "n_array/n_array.h"

namespace quarn::model {

// Fits a two-class model to the n targets y and the n x p features X (the
// caller checks that the row counts agree): normalizes the data, chooses the
// regularizer's hyperparameters by minimizing the approximate leave-one-out
// loss, and returns the model with the weights fitted there. An empty
// regularizer means one ridge hyperparameter shared by every feature (and
// by the bias only under regularize_bias).
//
// Throws invalid_target_error for unusable targets, optimizer_undefined_error
// when the criterion is not defined at the start hyperparameters, and passes
// on whatever the initializer throws; weights or an intercept that are not
// finite in the data's units throw std::runtime_error non_finite_fit_message.
// A search that ends early on an optimizer error still gives a model, with
// optimization.converged false.
linear_linked_regression_model fit_linear_linked_regression(
    const linear_linked_regression_model_options& options, n_array_view<const double, 1> y,
    std::shared_ptr<const regularizer>&& regularizer, n_array_view<const double, 2> X);

}  // namespace quarn::model

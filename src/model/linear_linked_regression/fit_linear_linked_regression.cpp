/*
 * Fits a two-class model in four steps: data_preprocessor derives the column statistics and
 * labels, the design and target are built from them, and both are moved into an approximate
 * leave-one-out objective whose hyperparameters the search optimizes. The objective's inner
 * weights at the end of the search become the model's weights. The design must be filled and
 * checked before it moves, and the weights must be read after optimize returns. The model
 * constructor then folds the column statistics into the weights, so the finiteness check comes
 * last.
 */
#include "model/linear_linked_regression/fit_linear_linked_regression.h"

#include <algorithm>
#include <utility>

#include "common/large_matrix.h"
#include "model/finite_fit.h"
#include "model/linear_linked_regression/detail/aloocv_objective.h"
#include "model/linear_linked_regression/detail/data_preprocessor.h"
#include "model/ridge_regularizer.h"
#include "model/variable_mapping.h"

namespace quarn::model {

namespace {

template <class Pointer, class Make>
Pointer or_default(const Pointer& pointer, Make make) {
  // make runs only when the pointer is empty.
  return pointer ? pointer : make();
}

std::shared_ptr<const regularizer> make_default_regularizer(
    const linear_linked_regression_model_options& options, std::int64_t num_variables) {
  // With a bias that regularize_bias leaves unpenalized, fixed is 1, otherwise 0.
  const std::int64_t fixed = options.with_bias && !options.regularize_bias ? 1 : 0;
  return std::make_shared<ridge_regularizer>(variable_mapping{num_variables, fixed});
}

}  // namespace

linear_linked_regression_model fit_linear_linked_regression(
    const linear_linked_regression_model_options& options, n_array_view<const double, 1> y,
    std::shared_ptr<const regularizer>&& regularizer, n_array_view<const double, 2> X) {
  linear_linked_regression_detail::data_preprocessor preparation{options, y, X};
  // num_variables counts the bias column when with_bias holds.
  if (!regularizer) regularizer = make_default_regularizer(options, preparation.num_variables);

  // The design gets one column per variable, the bias column included.
  n_array<double, 2> design = make_large_matrix(X.rows(), preparation.num_variables);
  preparation.transform_features(X, design);
  require_finite_design(design);
  n_array<double, 1> target{y.size()};
  preparation.transform_target(y, target);

  // Options filled without the move constructor still get its defaults.
  const auto objective = linear_linked_regression_detail::make_aloocv_objective(
      or_default(options.weight_optimizer, make_default_weight_optimizer),
      or_default(options.loss_link, make_default_loss_link), std::move(regularizer),
      std::move(design), std::move(target));

  // The regularizer has been moved into the objective, so it is read back through it.
  n_array<double, 1> start{objective->shared_regularizer()->num_hyperparameters()};
  if (options.optimizer_initializer) {
    options.optimizer_initializer(start);
  } else {
    objective->shared_regularizer()->initial_hyperparameters(start);
  }
  const auto hyperparameter_optimizer =
      or_default(options.hyperparameter_optimizer, make_default_hyperparameter_optimizer);
  // A search that stops early still returns its result here rather than throwing.
  optimization_result search = optimize(*hyperparameter_optimizer, *objective, start);

  const auto inner = objective->inner_weights();
  // The model gets its own copy, independent of the objective that ends with this call.
  n_array<double, 1> weights{inner.size()};
  std::copy(inner.begin(), inner.end(), weights.begin());
  linear_linked_regression_model fitted{std::move(preparation), objective->shared_loss_link(),
                                        objective->shared_regularizer(), std::move(weights),
                                        std::move(search)};
  require_finite_fit(fitted.weights, fitted.intercept);
  return fitted;
}

}  // namespace quarn::model

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "model/normalizer.h"
#include "model/ridge_regression/ridge_regression_model.h"
#include "model/ridge_regression/ridge_regression_model_options.h"
#include "model/ridge_regression/ridge_regression_objective.h"
#include "n_array/n_array.h"
#include "optimization/objective.h"

namespace quarn::model {

// Throws std::runtime_error "no data points" for an empty target. The fits
// and make_objective below begin with it, before any work per column: with
// no data there is nothing to cross-validate.
void require_data_points(n_array_view<const double, 1> target);

// Drives every ridge fit: normalizes the data, minimizes the chosen
// criterion over one hyperparameter per regularized column or per group of
// columns, and returns the fitted model in data units. Immutable after
// construction, but for the state of its initializer. Throughout, y has n
// entries, X is n by p, m = p plus the bias column, and k = p plus the bias
// column when it is regularized.
class ridge_regression_model_descriptor {
 public:
  // Takes every option over; an empty optimizer becomes a trust-region
  // optimizer with tolerances 1e-4 and 1e-3, an empty initializer one that
  // writes 0.1 everywhere.
  explicit ridge_regression_model_descriptor(ridge_regression_model_options&& options);

  // Refuses data the criteria cannot fit before anything is allocated:
  // require_data_points, then std::runtime_error too_few_rows_message when X
  // has fewer rows than coefficients (its columns and the bias column). Every
  // fit and make_objective begin with it.
  void require_fittable_data(n_array_view<const double, 1> target,
                             n_array_view<const double, 2> features) const;

  // With explicit group ids (one per regularized column, exactly 0..K-1) the
  // search has one hyperparameter per group; without them the grouping mode
  // decides. The initializer's and the optimizer's start-point errors
  // propagate, as do the range-risk criterion's rank error, the refusals of
  // require_fittable_data and the refusal of weights that are not finite in
  // the data's units (non_finite_fit_message).
  ridge_regression_model fit(n_array_view<const double, 1> target,
                             n_array_view<const std::int64_t, 1> groups,
                             n_array_view<const double, 2> features) const;

  // Groups the k regularized columns into at most num_groups >= 1 groups:
  // first one shared hyperparameter is fitted, then the columns are grouped
  // by the magnitude of their weights and refitted with one hyperparameter
  // per group. At least k groups is the ungrouped fit, one group the shared
  // one.
  ridge_regression_model fit_with_group_count(n_array_view<const double, 1> target,
                                              std::int64_t num_groups,
                                              n_array_view<const double, 2> features) const;

  // The criterion over the search variables, and their number. Without
  // explicit groups a bias column counts as regularized whenever it exists.
  std::pair<std::int64_t, std::unique_ptr<second_order_objective>> make_objective(
      n_array_view<const double, 1> target, n_array_view<const std::int64_t, 1> groups,
      n_array_view<const double, 2> features) const;

  // The initializer of the searches, for an owner that must reach what it
  // holds (the Python binding shows a Python callable inside it to the cycle
  // collector and drops it there).
  const std::function<void(n_array_view<double, 1>)>& initializer() const noexcept {
    return options_.optimizer_initializer;
  }
  std::function<void(n_array_view<double, 1>)>& initializer() noexcept {
    return options_.optimizer_initializer;
  }

 private:
  using ridge_objective = ridge_regression_detail::ridge_regression_objective;

  std::unique_ptr<ridge_objective> make_ridge_objective(
      const normalizer& normalization, n_array_view<const double, 1> target,
      n_array_view<const double, 2> features) const;

  ridge_regression_model fit_ungrouped(std::int64_t num_regularized,
                                       const normalizer& normalization,
                                       ridge_objective& objective) const;

  ridge_regression_model fit_grouped(n_array_view<const std::int64_t, 1> groups,
                                     const normalizer& normalization,
                                     std::shared_ptr<ridge_objective> objective) const;

  // Minimizes over one variable per group and writes each column's group
  // value into `hyperparameters`.
  optimization_result search_grouped(n_array_view<const std::int64_t, 1> groups,
                                     std::shared_ptr<ridge_objective> objective,
                                     n_array_view<double, 1> hyperparameters) const;

  // Whether the data has a bias column that gets a hyperparameter.
  bool regularizes_bias_column(const normalizer& normalization) const noexcept;

  ridge_regression_model_options options_;
};

}  // namespace quarn::model

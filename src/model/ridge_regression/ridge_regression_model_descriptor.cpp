/*
 * Turns options, a target, features and optional group ids into a fitted ridge_regression_model.
 * Each entry point checks the data, normalizes it and builds the criterion chosen by
 * objective_mode over the normalized design. It then searches the hyperparameters with the
 * trust-region optimizer, starting from the point the initializer writes, computes the weights at
 * the result and builds a model, refusing one that is not finite. fit prefers the caller's groups,
 * then groups from grouping_mode, and otherwise uses one hyperparameter per regularized column.
 * fit_with_group_count groups columns by the squared weights of a shared-penalty fit.
 * make_objective returns the search objective and its dimension without fitting.
 */
#include "model/ridge_regression/ridge_regression_model_descriptor.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "common/large_matrix.h"
#include "common/panic.h"
#include "common/scoped_allocator.h"
#include "model/finite_fit.h"
#include "model/regularization_groups.h"
#include "model/ridge_regression/gcv_objective.h"
#include "model/ridge_regression/group_by_magnitude.h"
#include "model/ridge_regression/loocv_objective.h"
#include "model/ridge_regression/range_risk_objective.h"
#include "model/ridge_regression/ridge_algebra.h"
#include "model/ridge_regression/saturated_start_error.h"
#include "model/ridge_regression/shared_penalty_objective.h"
#include "n_array/n_array_copy.h"
#include "optimization/grouped_variable_objective.h"
#include "optimization/optimizer_errors.h"

namespace quarn::model {
namespace {

constexpr const char* descriptor_source_path =
    "src/model/ridge_regression/ridge_regression_model_descriptor.cpp";
// The line and path are handed to panic so that a weight failure in fit_ungrouped reports this
// location.
constexpr int weight_fit_failure_line = 60;
constexpr const char* weight_fit_failure = "failed to fit weight vector";

// The optimizer evaluated the objective at every point it returns, so the
// weights cannot fail there: a failure is a broken invariant.
void compute_weights_or_terminate(ridge_regression_detail::ridge_regression_objective& objective,
                                  point_view hyperparameters, n_array_view<double, 1> weights) {
  // A failure ends the process instead of throwing, so no caller's handler can treat it as a data
  // error.
  if (objective.compute_weights(hyperparameters, weights)) return;
  std::fprintf(stderr, "%s\n", weight_fit_failure);
  std::terminate();
}

// The fitted model, refused when its weights or intercept overflowed in the
// data's units.
ridge_regression_model finite_model(ridge_regression_model&& model) {
  // The model is moved out only after its weights and intercept pass the finiteness check.
  require_finite_fit(model.weights(), model.intercept());
  return std::move(model);
}

// The search from `start`. Where the criterion is undefined there only
// because its leave-one-out sum has lost its digits at the per-column point
// `criterion_start`, the design is nearly saturated, and the failure says so.
optimization_result search_from(trust_region_optimizer& optimizer,
                                second_order_objective& search_objective, point_view start,
                                ridge_regression_detail::ridge_regression_objective& criterion,
                                point_view criterion_start) {
  try {
    return optimize(optimizer, search_objective, start);
  } catch (const optimizer_undefined_error&) {
    // Only undefined-point errors are examined. One whose per-column start loses digits becomes
    // saturated_start_error, and every other one is rethrown unchanged.
    if (criterion.loses_digits_at(criterion_start)) throw saturated_start_error{};
    throw;
  }
}

// The ids are 0..K-1 with every id used.
std::int64_t group_count(n_array_view<const std::int64_t, 1> groups) {
  // K is the largest id plus one: ids {0, 2, 1, 2} give 3 groups.
  return *std::max_element(groups.begin(), groups.end()) + 1;
}

}  // namespace

void require_data_points(n_array_view<const double, 1> target) {
  if (target.empty()) throw std::runtime_error{"no data points"};
}

void ridge_regression_model_descriptor::require_fittable_data(
    n_array_view<const double, 1> target, n_array_view<const double, 2> features) const {
  require_data_points(target);
  // A bias adds one coefficient, so 5 features with a bias need at least 6 rows.
  const std::int64_t num_coefficients =
      features.cols() + (options_.normalization.with_bias ? 1 : 0);
  if (features.rows() < num_coefficients) {
    throw std::runtime_error{ridge_regression_detail::too_few_rows_message};
  }
}

ridge_regression_model_descriptor::ridge_regression_model_descriptor(
    ridge_regression_model_options&& options)
    : options_{std::move(options)} {
  if (!options_.optimizer) {
    // Without a caller's optimizer, a trust-region optimizer with these default tolerances is
    // used.
    options_.optimizer = make_trust_region_optimizer({.tolerance = 1e-4, .tolerance2 = 1e-3});
  }
  if (!options_.optimizer_initializer) {
    options_.optimizer_initializer = [](n_array_view<double, 1> start) {
      // The default start puts 0.1 in every hyperparameter.
      std::fill(start.begin(), start.end(), 0.1);
    };
  }
}

ridge_regression_model ridge_regression_model_descriptor::fit(
    n_array_view<const double, 1> target, n_array_view<const std::int64_t, 1> groups,
    n_array_view<const double, 2> features) const {
  require_fittable_data(target, features);
  scoped_allocator scratch;
  const normalizer normalization{options_.normalization, target, features};
  std::unique_ptr<ridge_objective> objective =
      make_ridge_objective(normalization, target, features);
  // The caller's groups take precedence over grouping_mode.
  if (!groups.empty()) return fit_grouped(groups, normalization, std::move(objective));

  const bool bias_regularized = regularizes_bias_column(normalization);
  // An empty result means the mode asks for one hyperparameter per regularized column.
  const n_array_view<const std::int64_t, 1> mode_groups = make_regularization_groups(
      scratch, options_.grouping_mode, features.cols(), bias_regularized);
  if (mode_groups.empty()) {
    // The bool adds one: 4 features with a regularized bias give 5 hyperparameters.
    return fit_ungrouped(features.cols() + bias_regularized, normalization, *objective);
  }
  return fit_grouped(mode_groups, normalization, std::move(objective));
}

ridge_regression_model ridge_regression_model_descriptor::fit_with_group_count(
    n_array_view<const double, 1> target, std::int64_t num_groups,
    n_array_view<const double, 2> features) const {
  require_fittable_data(target, features);
  const normalizer normalization{options_.normalization, target, features};
  std::unique_ptr<ridge_objective> unique_objective =
      make_ridge_objective(normalization, target, features);
  const std::int64_t num_regularized = features.cols() + regularizes_bias_column(normalization);
  // With at least as many groups as regularized columns, each column gets its own hyperparameter.
  // For example, 5 groups over 3 columns fit ungrouped.
  if (num_groups >= num_regularized) {
    return fit_ungrouped(num_regularized, normalization, *unique_objective);
  }

  // Ownership becomes shared because the grouped and shared-penalty objectives of both stages hold
  // the same criterion.
  std::shared_ptr<ridge_objective> objective{std::move(unique_objective)};
  scoped_allocator scratch;
  n_array<std::int64_t, 1> groups{num_regularized, &scratch};
  std::fill(groups.begin(), groups.end(), 0);
  // All ids are 0 here, so a single group fits directly, with no second stage.
  if (num_groups == 1) return fit_grouped(groups, normalization, std::move(objective));

  // Stage 1: one shared hyperparameter; its result only serves the grouping.
  n_array<double, 1> shared_hyperparameters{num_regularized, &scratch};
  // With all ids 0, search_grouped writes the one shared value into every entry.
  search_grouped(groups, objective, shared_hyperparameters);
  n_array<double, 1> weights{normalization.num_columns, &scratch};
  // The weights cover num_columns, which includes an unpenalized bias column when there is one.
  compute_weights_or_terminate(*objective, shared_hyperparameters, weights);

  // Stage 2: columns whose penalized weights are alike share a
  // hyperparameter. The unpenalized bias weight, if any, comes last and is
  // left out.
  n_array<double, 1> squared_weights{num_regularized, &scratch};
  // Only the first num_regularized weights are squared. An unregularized bias weight sits after
  // them and takes no part in the grouping.
  std::transform(weights.begin(), weights.begin() + num_regularized, squared_weights.begin(),
                 [](double w) { return w * w; });
  // group_by_magnitude rewrites the ids, and the same criterion is searched again under the new
  // grouping.
  group_by_magnitude(squared_weights, num_groups, groups);
  return fit_grouped(groups, normalization, std::move(objective));
}

std::pair<std::int64_t, std::unique_ptr<second_order_objective>>
ridge_regression_model_descriptor::make_objective(n_array_view<const double, 1> target,
                                                  n_array_view<const std::int64_t, 1> groups,
                                                  n_array_view<const double, 2> features) const {
  require_fittable_data(target, features);
  scoped_allocator scratch;
  const normalizer normalization{options_.normalization, target, features};
  std::unique_ptr<ridge_objective> objective =
      make_ridge_objective(normalization, target, features);
  if (groups.empty()) {
    groups = make_regularization_groups(scratch, options_.grouping_mode, features.cols(),
                                        normalization.options.with_bias);
  }
  // Without groups, the objective is the criterion itself, with one variable per normalized
  // column.
  if (groups.empty()) return {normalization.num_columns, std::move(objective)};
  // With groups, the search space has one variable per group.
  return {group_count(groups),
          std::make_unique<grouped_variable_objective>(
              copy_to_n_array(groups), std::shared_ptr<ridge_objective>{std::move(objective)})};
}

std::unique_ptr<ridge_regression_detail::ridge_regression_objective>
ridge_regression_model_descriptor::make_ridge_objective(
    const normalizer& normalization, n_array_view<const double, 1> target,
    n_array_view<const double, 2> features) const {
  // The target scale is checked before the design is allocated.
  require_target_scale_in_range(normalization.target_scale);
  n_array<double, 2> design = make_large_matrix(features.rows(), normalization.num_columns);
  n_array<double, 1> normalized_target{target.size()};
  normalization.transform_features(features, design);
  // The design and the target are both checked for finiteness before any criterion factors them.
  require_finite_design(design);
  normalization.transform_target(target, normalized_target);
  require_finite_target(normalized_target);
  switch (options_.objective_mode) {
    case ridge_regression_objective_mode::gcv:
      return std::make_unique<ridge_regression_detail::gcv_objective>(normalized_target, design);
    case ridge_regression_objective_mode::range_risk:
      // range_risk_objective keeps its own R factor and X^T y, so the local design may be released
      // on return. loocv_objective below instead takes over the design and the target by move.
      return std::make_unique<ridge_regression_detail::range_risk_objective>(normalized_target,
                                                                             design);
    default:
      return std::make_unique<ridge_regression_detail::loocv_objective>(
          std::move(design), std::move(normalized_target));
  }
}

ridge_regression_model ridge_regression_model_descriptor::fit_ungrouped(
    std::int64_t num_regularized, const normalizer& normalization,
    ridge_objective& objective) const {
  n_array<double, 1> start{num_regularized};
  options_.optimizer_initializer(start);
  // The initializer's point serves both as the search start and as the per-column point checked
  // for lost digits.
  optimization_result result = search_from(*options_.optimizer, objective, start, objective, start);
  n_array<double, 1> weights{normalization.num_columns};
  // Unlike the grouped path, a failure here goes through panic with this file's location.
  if (!objective.compute_weights(result.x, weights)) {
    panic(weight_fit_failure, weight_fit_failure_line, descriptor_source_path);
  }
  // result.x is copied before result is moved into the model.
  const n_array<double, 1> hyperparameters = result.x;
  return finite_model({normalization, std::move(result), weights, hyperparameters, {}});
}

ridge_regression_model ridge_regression_model_descriptor::fit_grouped(
    n_array_view<const std::int64_t, 1> groups, const normalizer& normalization,
    std::shared_ptr<ridge_objective> objective) const {
  // There is one hyperparameter per regularized column, which is groups.size(); they are filled
  // from the per-group values.
  n_array<double, 1> hyperparameters{groups.size()};
  optimization_result result = search_grouped(groups, objective, hyperparameters);
  n_array<double, 1> weights{normalization.num_columns};
  compute_weights_or_terminate(*objective, hyperparameters, weights);
  return finite_model({normalization, std::move(result), weights, hyperparameters, groups});
}

optimization_result ridge_regression_model_descriptor::search_grouped(
    n_array_view<const std::int64_t, 1> groups, std::shared_ptr<ridge_objective> objective,
    n_array_view<double, 1> hyperparameters) const {
  // The start has one entry per group.
  n_array<double, 1> start{group_count(groups)};
  options_.optimizer_initializer(start);
  // The reference is taken before objective may be moved away below. The copy held by grouped
  // keeps the criterion alive.
  ridge_objective& criterion = *objective;
  grouped_variable_objective grouped{copy_to_n_array(groups), objective};
  // Every column's start, where the criterion itself judges a failed start.
  grouped.expand_point(start, hyperparameters);
  if (start.size() == 1) {
    // One hyperparameter for every column: the criterion's own evaluation
    // along it, where it has one.
    if (const auto shared = ridge_regression_detail::make_shared_penalty_objective(
            std::move(objective), groups.size())) {
      optimization_result result =
          search_from(*options_.optimizer, *shared, start, criterion, hyperparameters);
      // The single optimum is broadcast to every column.
      std::fill(hyperparameters.begin(), hyperparameters.end(), result.x[0]);
      return result;
    }
  }
  optimization_result result =
      search_from(*options_.optimizer, grouped, start, criterion, hyperparameters);
  // The per-group optimum is expanded back to one value per column.
  grouped.expand_point(result.x, hyperparameters);
  return result;
}

bool ridge_regression_model_descriptor::regularizes_bias_column(
    const normalizer& normalization) const noexcept {
  // The bias column is penalized only when the normalization adds one and the options ask for its
  // regularization.
  return normalization.options.with_bias && options_.regularize_bias;
}

}  // namespace quarn::model

#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "model/normalizer.h"
#include "model/regularization_groups.h"
#include "n_array/n_array.h"
#include "optimization/trust_region_optimizer.h"

namespace quarn::model {

// The criterion whose minimum picks the ridge hyperparameters.
enum class ridge_regression_objective_mode : std::int32_t {
  loocv = 0,       // leave-one-out cross-validation error
  gcv = 1,         // leave-one-out error of the rotated problem
  range_risk = 2,  // estimated prediction risk
};

// Everything a ridge fit is configured by. Empty members are replaced by the
// defaults when the record is moved into a descriptor.
struct ridge_regression_model_options {
  ridge_regression_objective_mode objective_mode = ridge_regression_objective_mode::loocv;
  // How columns share hyperparameters when no explicit groups are given.
  regularization_grouping_mode grouping_mode = regularization_grouping_mode::none;
  normalization_options normalization;
  // With a bias column: whether it gets a hyperparameter (otherwise it is
  // not penalized).
  bool regularize_bias = false;
  // The optimizer of the hyperparameter search.
  std::unique_ptr<trust_region_optimizer> optimizer;
  // Fills a start point of the search in place.
  std::function<void(n_array_view<double, 1>)> optimizer_initializer;
};

}  // namespace quarn::model

#pragma once

// What a warped linear regression is configured with, and the descriptor that
// fits it: normalize the data, minimize the warped objective over the warping
// parameters, build the fitted warper and solve the linear model of the
// latent targets.

#include <cstdint>
#include <functional>
#include <memory>

#include "model/normalizer.h"
#include "model/target_warper.h"
#include "model/target_warper_descriptor.h"
#include "model/warped_linear_regression/warped_linear_regression_model.h"
#include "n_array/n_array.h"
#include "optimization/objective.h"
#include "optimization/trust_region_optimizer.h"

namespace quarn::model {

struct warped_linear_regression_model_options {
  normalization_options normalization;
  // Budget of the objective's re-draws of flat warping steps in one fit.
  std::int64_t max_restarts = 0;
  std::unique_ptr<trust_region_optimizer> optimizer;  // may be empty
  // Fills the start point of the search; may be empty.
  std::function<void(n_array_view<double, 1>)> optimizer_initializer;
  std::unique_ptr<target_warper_descriptor> warper_descriptor;
};

// Fills every entry with a uniform value in [-1, 1) from std::mt19937 seeded
// with 0 afresh on each call, so every call writes the same values.
void default_warping_initializer(n_array_view<double, 1> parameters);

class warped_linear_regression_model_descriptor {
 public:
  // Takes the options over, the warper descriptor into a shared pointer; an
  // empty optimizer becomes the default trust-region optimizer and an empty
  // initializer default_warping_initializer.
  explicit warped_linear_regression_model_descriptor(
      warped_linear_regression_model_options&& options);

  // X is n x p and y has n entries, p < n. Passes on the objective's
  // std::runtime_error for linearly dependent columns and the exceptions of
  // the initializer and the optimizer; regressors or a noise variance that
  // are not finite throw std::runtime_error non_finite_fit_message.
  warped_linear_regression_model fit(n_array_view<const double, 2> features,
                                     n_array_view<const double, 1> target);

  // A warper with the given parameters (3 per step) over the raw targets y,
  // normalized with the options' target flags.
  std::unique_ptr<target_warper> make_warper(n_array_view<const double, 1> parameters,
                                             n_array_view<const double, 1> target) const;

  // The warped objective of these data, with no practical restart limit.
  std::unique_ptr<second_order_objective> make_objective(
      n_array_view<const double, 2> features, n_array_view<const double, 1> target) const;

  warped_linear_regression_model_options options;  // its warper_descriptor is empty
  std::shared_ptr<const target_warper_descriptor> warper_descriptor;
};

}  // namespace quarn::model

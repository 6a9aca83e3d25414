// Every regularizer kind's derivatives, in the weights up to the fourth order
// and in the hyperparameters up to the second, against finite differences,
// over a mapping with several groups (members out of order) and fixed
// variables.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/bridge_regularizer.h"
#include "model/elastic_regularizer.h"
#include "model/lasso_regularizer.h"
#include "model/ridge_regularizer.h"
#include "test_support/regularizer_checks.h"

namespace {

using quarn::model::regularizer;
using quarn::model::variable_assignment;
using quarn::model::variable_mapping;

// Group 0 = {1, 4, 7}, group 1 = {0, 6}, group 2 = {3}; variable 2 fixed at
// 0.0, variable 5 at 0.7.
const std::vector<variable_assignment> three_groups{1L, 0L, 0.0, 2L, 0L, 0.7, 1L, 0L};

variable_mapping three_group_mapping() {
  return variable_mapping{static_cast<std::int64_t>(three_groups.size()), three_groups.data()};
}

// Weights for a threshold of 0.5 and for one of 0.01: some in the smoothed
// region, the others outside, none within a step of the threshold.
const std::vector<double> weights_for_half{0.4, -1.1, 2.5, 0.2, -0.3, 1.7, 0.6, -0.05};
const std::vector<double> weights_for_hundredth{0.004, -1.1, 2.5, -0.0063,
                                                0.002, 1.7,  0.6, -0.0071};

struct kind_case {
  std::string name;
  std::function<std::unique_ptr<regularizer>()> make;
  std::vector<double> theta;
  std::vector<double> w;
  double step;
  double tolerance;
};

// A factory of the smoothed kind Kind over the three-group mapping.
template <class Kind>
std::function<std::unique_ptr<regularizer>()> smoothed(double threshold) {
  return [threshold] { return std::make_unique<Kind>(three_group_mapping(), threshold); };
}

std::vector<kind_case> kind_cases() {
  using quarn::model::bridge_regularizer;
  using quarn::model::elastic_regularizer;
  using quarn::model::lasso_regularizer;
  const auto ridge = [] {
    return std::make_unique<quarn::model::ridge_regularizer>(three_group_mapping());
  };
  const std::vector<double> one_per_group{0.8, -1.3, 2.1};
  const std::vector<double> two_per_group{0.8, -1.3, 2.1, 1.4, 0.6, -0.9};
  // A zero exponent parameter makes the penalty |w| in group 1.
  const std::vector<double> bridge_theta{0.8, -1.3, 2.1, 1.2, 0.0, -0.5};
  const auto& half = weights_for_half;
  const auto& hundredth = weights_for_hundredth;
  return {
      {"ridge", ridge, one_per_group, half, 1e-5, 1e-7},
      {"lasso, threshold 0.5", smoothed<lasso_regularizer>(0.5), one_per_group, half, 1e-5, 1e-7},
      {"lasso, threshold 0.01", smoothed<lasso_regularizer>(0.01), one_per_group, hundredth, 1e-7,
       1e-6},
      {"lasso, threshold 0", smoothed<lasso_regularizer>(0.0), {0.8, 0.0, 2.1}, half, 1e-5, 1e-7},
      {"elastic net, threshold 0.5", smoothed<elastic_regularizer>(0.5), two_per_group, half, 1e-5,
       1e-7},
      {"elastic net, threshold 0.01", smoothed<elastic_regularizer>(0.01), two_per_group, hundredth,
       1e-7, 1e-6},
      {"bridge, threshold 0.5", smoothed<bridge_regularizer>(0.5), bridge_theta, half, 1e-5, 1e-7},
      {"bridge, threshold 0.01", smoothed<bridge_regularizer>(0.01), bridge_theta, hundredth, 1e-7,
       1e-6},
      {"bridge, threshold 0", smoothed<bridge_regularizer>(0.0), bridge_theta, half, 1e-5, 1e-7},
  };
}

TEST(RegularizerKinds, DerivativesMatchFiniteDifferences) {
  for (const auto& c : kind_cases()) {
    SCOPED_TRACE(c.name);
    const auto penalty = c.make();
    quarn::test_support::expect_derivatives_match_finite_differences(*penalty, c.theta, c.w, c.step,
                                                                     c.tolerance);
  }
}

}  // namespace

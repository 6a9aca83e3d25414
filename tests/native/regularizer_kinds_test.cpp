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

std::vector<kind_case> kind_cases() {
  const auto lasso = [](double threshold) {
    return [threshold] {
      return std::make_unique<quarn::model::lasso_regularizer>(three_group_mapping(), threshold);
    };
  };
  const auto elastic = [](double threshold) {
    return [threshold] {
      return std::make_unique<quarn::model::elastic_regularizer>(three_group_mapping(), threshold);
    };
  };
  return {
      {"ridge",
       [] { return std::make_unique<quarn::model::ridge_regularizer>(three_group_mapping()); },
       {0.8, -1.3, 2.1},
       weights_for_half,
       1e-5,
       1e-7},
      {"lasso, threshold 0.5", lasso(0.5), {0.8, -1.3, 2.1}, weights_for_half, 1e-5, 1e-7},
      {"lasso, threshold 0.01", lasso(0.01), {0.8, -1.3, 2.1}, weights_for_hundredth, 1e-7, 1e-6},
      {"lasso, threshold 0", lasso(0.0), {0.8, 0.0, 2.1}, weights_for_half, 1e-5, 1e-7},
      {"elastic net, threshold 0.5",
       elastic(0.5),
       {0.8, -1.3, 2.1, 1.4, 0.6, -0.9},
       weights_for_half,
       1e-5,
       1e-7},
      {"elastic net, threshold 0.01",
       elastic(0.01),
       {0.8, -1.3, 2.1, 1.4, 0.6, -0.9},
       weights_for_hundredth,
       1e-7,
       1e-6},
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

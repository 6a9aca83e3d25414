/*
 * Tests range_risk_objective, built from a target vector and a design matrix and evaluated at a
 * point x of penalty values. The value is compared against a dense reference built from
 * ridge_penalties, for x with as many entries as design columns and with one more. Construction
 * must throw a runtime_error with a fixed message when design columns are linearly dependent. A
 * square design must make value, gradient and Hessian evaluation all report false.
 */
#include "model/ridge_regression/range_risk_objective.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/normalizer.h"
#include "n_array/n_array.h"
#include "test_support/dense_reference.h"
#include "test_support/dependent_columns.h"
#include "test_support/ridge_problem.h"

namespace {

using quarn::n_array;
using quarn::model::ridge_regression_detail::range_risk_objective;
using test_support::dense_matrix;

// The reference expands x into per-column penalties with ridge_penalties, using the design's
// column count, and evaluates range_risk densely.
double direct_range_risk(const test_support::ridge_problem& problem, const std::vector<double>& x) {
  return static_cast<double>(test_support::range_risk(
      dense_matrix{problem.design.view()}, test_support::to_dense(problem.target),
      test_support::ridge_penalties(x, problem.design.cols())));
}

TEST(RangeRiskObjectiveTest, ValueMatchesItsDefinition) {
  const auto problem = test_support::make_ridge_problem(16, 3, true, 80);
  range_risk_objective objective{problem.target, problem.design};
  for (const std::vector<double>& x :
       {std::vector<double>{0.4, 1.7, 0.9}, std::vector<double>{0.2, 0.6, 1.1, 3.0}}) {
    double value = 0.0;
    // ASSERT stops the test if the objective reports no value, so no stale value is compared.
    ASSERT_TRUE(objective.compute_value({x.data(), static_cast<std::int64_t>(x.size())}, &value));
    EXPECT_NEAR(value, direct_range_risk(problem, x), 1e-12) << "k = " << x.size();
  }
}

struct dependent_case {
  const char* name;
  std::int64_t duplicate_of;  // -1: column 1 becomes zero instead
};

class RangeRiskRankTest : public testing::TestWithParam<dependent_case> {};

TEST_P(RangeRiskRankTest, RankDeficientDesignIsRejected) {
  auto problem = test_support::make_ridge_problem(10, 3, true, 81);
  const std::int64_t source = GetParam().duplicate_of;
  for (std::int64_t i = 0; i < 10; ++i) {
    // Column 1 becomes a copy of column 2, or all zeros when duplicate_of is negative.
    problem.design(i, 1) = source < 0 ? 0.0 : problem.design(i, source);
  }
  try {
    range_risk_objective objective{problem.target, problem.design};
    // This line is reached only if the constructor accepts the dependent design.
    FAIL() << "no error for a rank-deficient design";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string{error.what()}, "feature_matrix has linear dependent columns");
  }
}

INSTANTIATE_TEST_SUITE_P(Designs, RangeRiskRankTest,
                         testing::Values(dependent_case{"identical_columns", 2},
                                         dependent_case{"zero_column", -1}),
                         [](const testing::TestParamInfo<dependent_case>& info) {
                           return std::string{info.param.name};
                         });

TEST(RangeRiskRankTest, ExactlyDependentColumnsAreRefusedOverManyDataSets) {
  test_support::expect_refused_exactly_when_dependent(
      [](const quarn::model::normalizer& normalization, const test_support::raw_design& data) {
        const std::int64_t n = data.features.rows();
        n_array<double, 2> design{n, normalization.num_columns};
        n_array<double, 1> target{n};
        normalization.transform_features(data.features, design);
        normalization.transform_target(data.target, target);
        range_risk_objective objective{target, design};
      });
}

TEST(RangeRiskObjectiveTest, SquareDesignHasNoNoiseEstimateAndNoDefinedPoint) {
  const auto problem = test_support::make_ridge_problem(4, 3, true, 82);
  range_risk_objective objective{problem.target, problem.design};
  const std::vector<double> x{0.5, 0.5, 0.5, 0.5};
  double value = 0.0;
  std::vector<double> gradient(4);
  std::vector<double> hessian(16);
  // A design with as many rows as coefficients leaves no residual degrees of freedom for a noise
  // estimate, so each call returns false instead of producing a value.
  EXPECT_FALSE(objective.compute_value({x.data(), 4}, &value));
  EXPECT_FALSE(objective.compute_gradient({x.data(), 4}, {gradient.data(), 4}));
  EXPECT_FALSE(objective.compute_hessian({x.data(), 4}, {hessian.data(), 4, 4}));
}

}  // namespace

#include "model/ridge_regression/range_risk_objective.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "n_array/n_array.h"
#include "test_support/dense_reference.h"
#include "test_support/ridge_problem.h"

namespace {

using quarn::n_array;
using quarn::model::ridge_regression_detail::range_risk_objective;
using test_support::dense_matrix;
using test_support::dense_vector;

// |y - X w|^2 - |y|^2 + 2 sigma^2 trace(X M^-1 X^T), sigma^2 from least squares.
double direct_range_risk(const test_support::ridge_problem& problem, const std::vector<double>& x) {
  const std::int64_t n = problem.design.rows();
  const std::int64_t m = problem.design.cols();
  const dense_matrix dx{problem.design.view()};
  const dense_vector y = test_support::to_dense(problem.target);

  const dense_vector least_squares = test_support::ridge_weights(dx, y, dense_vector(m, 0.0L));
  const dense_vector least_squares_fit = test_support::multiply(dx, least_squares);
  long double noise_variance = 0.0L;
  for (std::int64_t i = 0; i < n; ++i) {
    noise_variance += (y[i] - least_squares_fit[i]) * (y[i] - least_squares_fit[i]);
  }
  noise_variance /= static_cast<long double>(n - m);

  const dense_vector penalties = test_support::ridge_penalties(x, m);
  const dense_vector fit =
      test_support::multiply(dx, test_support::ridge_weights(dx, y, penalties));
  long double residual = 0.0L;
  for (std::int64_t i = 0; i < n; ++i) residual += (y[i] - fit[i]) * (y[i] - fit[i]);
  const dense_matrix hat = test_support::multiply(
      dx, test_support::multiply(test_support::inverse(test_support::penalized_gram(dx, penalties)),
                                 test_support::transpose(dx)));
  long double trace = 0.0L;
  for (std::int64_t i = 0; i < n; ++i) trace += hat(i, i);
  return static_cast<double>(residual - test_support::dot(y, y) + 2.0L * noise_variance * trace);
}

TEST(RangeRiskObjectiveTest, ValueMatchesItsDefinition) {
  const auto problem = test_support::make_ridge_problem(16, 3, true, 80);
  range_risk_objective objective{problem.target, problem.design};
  for (const std::vector<double>& x :
       {std::vector<double>{0.4, 1.7, 0.9}, std::vector<double>{0.2, 0.6, 1.1, 3.0}}) {
    double value = 0.0;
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
    problem.design(i, 1) = source < 0 ? 0.0 : problem.design(i, source);
  }
  try {
    range_risk_objective objective{problem.target, problem.design};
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

TEST(RangeRiskObjectiveTest, SquareDesignHasNoNoiseEstimateAndNoDefinedPoint) {
  const auto problem = test_support::make_ridge_problem(4, 3, true, 82);
  range_risk_objective objective{problem.target, problem.design};
  const std::vector<double> x{0.5, 0.5, 0.5, 0.5};
  double value = 0.0;
  std::vector<double> gradient(4);
  std::vector<double> hessian(16);
  EXPECT_FALSE(objective.compute_value({x.data(), 4}, &value));
  EXPECT_FALSE(objective.compute_gradient({x.data(), 4}, {gradient.data(), 4}));
  EXPECT_FALSE(objective.compute_hessian({x.data(), 4}, {hessian.data(), 4, 4}));
}

}  // namespace

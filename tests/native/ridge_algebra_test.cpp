/*
 * Tests the individual ridge steps against dense reference results from test_support: the QR
 * factor of the design, the product of the transposed design with the target, the solve for
 * penalized weights, and the noise variance from the factor's Q part. The tests chain the steps in
 * one fixed order. qr_factor runs with a scoped allocator, copy_upper_triangle copies its r,
 * design_transpose_target forms the right-hand side, and solve_ridge_weights takes the
 * hyperparameters, that right-hand side, an output array and the triangle. Expected weights come
 * from ridge_penalties and ridge_weights on the same problem.
 */
#include "model/ridge_regression/ridge_algebra.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "common/scoped_allocator.h"
#include "n_array/n_array.h"
#include "test_support/dense_reference.h"
#include "test_support/ridge_problem.h"

namespace {

namespace detail = quarn::model::ridge_regression_detail;
using quarn::n_array;
using test_support::dense_matrix;
using test_support::dense_vector;

// One parametrized solve: the name, which also becomes the generated test's suffix, whether
// make_ridge_problem adds a bias column, and the hyperparameters handed unchanged to both solver
// and reference.
struct weights_case {
  const char* name;
  bool with_bias;
  std::vector<double> hyperparameters;  // fewer than the columns: the rest are unpenalized
};

class RidgeWeightsTest : public testing::TestWithParam<weights_case> {};

TEST_P(RidgeWeightsTest, SolveTheRegularizedNormalEquations) {
  const weights_case& c = GetParam();
  // With 4 features the design has 5 columns when a bias is added, so five hyperparameters
  // penalize every column while four leave the last one free.
  const auto problem = test_support::make_ridge_problem(20, 4, c.with_bias, 21);
  const std::int64_t m = problem.design.cols();
  quarn::scoped_allocator allocator;
  // The solver works from a plain owning copy of R's upper triangle rather than from the
  // factorization itself.
  const n_array<double, 2> r =
      detail::copy_upper_triangle(detail::qr_factor(allocator, problem.design).r);
  const n_array<double, 1> xty = detail::design_transpose_target(problem.design, problem.target);
  const auto& x = c.hyperparameters;
  n_array<double, 1> weights{m};
  // ASSERT rather than EXPECT, because after a false return the weights would not be meaningful to
  // compare.
  ASSERT_TRUE(detail::solve_ridge_weights({x.data(), static_cast<std::int64_t>(x.size())}, xty,
                                          weights, r));

  // The reference solve runs in test_support's dense types and is cast back to double, so 1e-12
  // measures the solver's own rounding.
  const dense_matrix dx{problem.design.view()};
  const dense_vector expected = test_support::ridge_weights(
      dx, test_support::to_dense(problem.target), test_support::ridge_penalties(x, m));
  for (std::int64_t j = 0; j < m; ++j) {
    EXPECT_NEAR(weights(j), static_cast<double>(expected[j]), 1e-12) << "weight " << j;
  }
}

// Cases cover all columns penalized, a free bias, negative hyperparameters, two of four columns
// free, and a penalty of 1e8 on one column.
INSTANTIATE_TEST_SUITE_P(
    Cases, RidgeWeightsTest,
    testing::Values(weights_case{"every_column_penalized", true, {0.4, 1.3, 0.7, 2.0, 0.9}},
                    weights_case{"bias_unpenalized", true, {0.4, 1.3, 0.7, 2.0}},
                    weights_case{"negative_hyperparameters", false, {-0.4, 1.3, -0.7, 2.0}},
                    weights_case{"two_columns_unpenalized", false, {0.5, 0.8}},
                    weights_case{"very_large_penalty", true, {1e8, 1.0, 1.0, 1.0}}),
    [](const testing::TestParamInfo<weights_case>& info) { return std::string{info.param.name}; });

// A penalty of 1e150 on the first column must shrink its weight below 1e-290, while the others at
// 0.5 keep magnitudes above 1e-3, and the solve must still succeed.
TEST(RidgeAlgebraTest, HugePenaltyDrivesItsWeightToZeroWhileTheFactorStaysDefined) {
  const auto problem = test_support::make_ridge_problem(15, 3, false, 22);
  quarn::scoped_allocator allocator;
  const n_array<double, 2> r =
      detail::copy_upper_triangle(detail::qr_factor(allocator, problem.design).r);
  const n_array<double, 1> xty = detail::design_transpose_target(problem.design, problem.target);
  const std::vector<double> x{1e150, 0.5, 0.5};
  n_array<double, 1> weights{3};
  ASSERT_TRUE(detail::solve_ridge_weights({x.data(), 3}, xty, weights, r));
  EXPECT_LT(std::abs(weights(0)), 1e-290);
  EXPECT_GT(std::abs(weights(1)), 1e-3);
}

// The third column lies beyond the two hyperparameters, so it is unpenalized, and it is all zero.
// The system is singular, the solve must return false, and the weights must keep their earlier
// values.
TEST(RidgeAlgebraTest, RankDeficientUnpenalizedColumnsCannotBeFactored) {
  auto problem = test_support::make_ridge_problem(10, 2, false, 23);
  n_array<double, 2> design{10, 3};
  for (std::int64_t i = 0; i < 10; ++i) {
    design(i, 0) = problem.design(i, 0);
    design(i, 1) = problem.design(i, 1);
    design(i, 2) = 0.0;  // unpenalized and empty: A is singular
  }
  quarn::scoped_allocator allocator;
  const n_array<double, 2> r = detail::copy_upper_triangle(detail::qr_factor(allocator, design).r);
  const n_array<double, 1> xty = detail::design_transpose_target(design, problem.target);
  const std::vector<double> x{0.5, 0.5};
  n_array<double, 1> weights{3};
  // A sentinel, so any write made by the failed solve would show.
  for (double& w : weights) w = 7.0;
  EXPECT_FALSE(detail::solve_ridge_weights({x.data(), 2}, xty, weights, r));
  for (const double w : weights) EXPECT_EQ(w, 7.0);
}

// qr_factor must leave the design unchanged and must not alias its storage. R^T R must reproduce
// X^T X, and the 12 by 4 design gives a 12 by 4 factored matrix with 4 tau coefficients.
TEST(RidgeAlgebraTest, QrFactorLeavesTheDesignAndReproducesItsGram) {
  const auto problem = test_support::make_ridge_problem(12, 3, true, 24);
  const n_array<double, 2> original = problem.design;
  quarn::scoped_allocator allocator;
  const detail::qr_factorization qr = detail::qr_factor(allocator, problem.design);
  EXPECT_NE(qr.r.data, problem.design.data());
  EXPECT_EQ(qr.q.factored_matrix.rows, 12);
  EXPECT_EQ(qr.q.factored_matrix.cols, 4);
  EXPECT_EQ(qr.q.tau.size(), 4);
  for (std::int64_t j = 0; j < 4; ++j) {
    for (std::int64_t i = 0; i < 12; ++i) EXPECT_EQ(problem.design(i, j), original(i, j));
    for (std::int64_t l = 0; l <= j; ++l) {
      double from_r = 0.0;
      double direct = 0.0;
      // Entry (l, j) of R^T R sums t only up to l because R is upper triangular. Checking l ≤ j
      // covers the symmetric Gram matrix.
      for (std::int64_t t = 0; t <= l; ++t) from_r += qr.r(t, l) * qr.r(t, j);
      for (std::int64_t i = 0; i < 12; ++i) direct += original(i, l) * original(i, j);
      EXPECT_NEAR(from_r, direct, 1e-13);
    }
  }
}

TEST(RidgeAlgebraTest, NoiseVarianceIsTheLeastSquaresResidualVariance) {
  const auto problem = test_support::make_ridge_problem(14, 3, true, 25);
  quarn::scoped_allocator allocator;
  const detail::qr_factorization qr = detail::qr_factor(allocator, problem.design);
  const dense_matrix dx{problem.design.view()};
  const dense_vector dy = test_support::to_dense(problem.target);
  // A zero penalty on all 4 columns gives the plain least-squares fit.
  const dense_vector coefficients = test_support::ridge_weights(dx, dy, dense_vector(4, 0.0L));
  const dense_vector fitted = test_support::multiply(dx, coefficients);
  long double residual = 0.0L;
  for (std::int64_t i = 0; i < 14; ++i) residual += (dy[i] - fitted[i]) * (dy[i] - fitted[i]);
  // The residual sum of squares is divided by n - m = 14 - 4 = 10 degrees of freedom, and m
  // reaches estimate_noise_variance as its column count of 4.
  EXPECT_NEAR(detail::estimate_noise_variance(qr.q, 4, problem.target),
              static_cast<double>(residual / 10.0L), 1e-14);
}

}  // namespace

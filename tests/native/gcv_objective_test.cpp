#include "model/ridge_regression/gcv_objective.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "model/ridge_regression/real_fourier_transform.h"
#include "n_array/n_array.h"
#include "test_support/dense_reference.h"
#include "test_support/random_arrays.h"
#include "test_support/ridge_problem.h"

namespace {

namespace detail = quarn::model::ridge_regression_detail;
using quarn::n_array;
using test_support::dense_matrix;
using test_support::dense_vector;

// How often frequency f counts in a unitary real transform of length n.
double frequency_weight(std::int64_t f, std::int64_t n) { return (0 < f && f < n - f) ? 2.0 : 1.0; }

class FourierRotateTest : public testing::TestWithParam<std::int64_t> {};

TEST_P(FourierRotateTest, MatchesTheDirectTransformWithNegatedImaginaryParts) {
  const std::int64_t n = GetParam();
  const std::int64_t frequencies = n / 2 + 1;
  const n_array<double, 2> columns = quarn::test_support::random_normal_matrix(n, 2, 70);
  // Real parts in rows 0..F-1 and imaginary parts in rows F..2F-1 of each column.
  n_array<double, 2> out{2 * frequencies, 2};
  detail::fourier_rotate(columns, {out.data(), frequencies, 2, 1, 2 * frequencies},
                         {out.data() + frequencies, frequencies, 2, 1, 2 * frequencies});
  for (std::int64_t c = 0; c < 2; ++c) {
    for (std::int64_t f = 0; f < frequencies; ++f) {
      long double re = 0.0L;
      long double im = 0.0L;
      for (std::int64_t t = 0; t < n; ++t) {
        const long double angle = -2.0L * std::numbers::pi_v<long double> * f * t / n;
        re += columns(t, c) * std::cos(angle);
        im += columns(t, c) * std::sin(angle);
      }
      const long double scale = std::sqrt(static_cast<long double>(n));
      EXPECT_NEAR(out(f, c), static_cast<double>(re / scale), 1e-13) << "f = " << f;
      EXPECT_NEAR(out(frequencies + f, c), static_cast<double>(-im / scale), 1e-13) << "f = " << f;
    }
    EXPECT_EQ(out(frequencies, c), 0.0) << "frequency 0 is real";
    if (n % 2 == 0) {
      EXPECT_NEAR(out(2 * frequencies - 1, c), 0.0, 1e-15) << "frequency n/2 is real";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, FourierRotateTest, testing::Values(1, 2, 7, 10));

TEST(FourierRotate, ColumnsWithoutRowsGiveTheEmptySum) {
  const n_array<double, 2> columns{0, 2};
  n_array<double, 2> out{2, 2};
  std::fill(out.begin(), out.end(), std::nan(""));
  detail::fourier_rotate(columns, {out.data(), 1, 2, 1, 2}, {out.data() + 1, 1, 2, 1, 2});
  for (const double entry : out) EXPECT_EQ(entry, 0.0);
}

TEST(GcvObjective, ProblemWithoutRowsOrColumnsHasTheEmptySumAsValue) {
  detail::gcv_objective objective{quarn::n_array_view<const double, 1>{nullptr, 0},
                                  quarn::n_array_view<const double, 2>{nullptr, 0, 0}};
  double value = std::nan("");
  EXPECT_TRUE(objective.compute_value({nullptr, 0}, &value));
  EXPECT_EQ(value, 0.0);
}

class GcvObjectiveTest : public testing::TestWithParam<std::int64_t> {};

TEST_P(GcvObjectiveTest, RotatedProblemKeepsResidualNorms) {
  const std::int64_t n = GetParam();
  const auto problem = test_support::make_ridge_problem(n, 3, true, 71);
  detail::gcv_objective objective{problem.target, problem.design};
  const auto design = objective.rotated_design();
  const auto target = objective.rotated_target();
  const std::int64_t frequencies = n / 2 + 1;
  ASSERT_EQ(design.rows(), 2 * frequencies);
  ASSERT_EQ(design.cols(), 4);
  ASSERT_EQ(target.size(), 2 * frequencies);

  std::mt19937 generator{72};
  std::normal_distribution<double> normal;
  for (int trial = 0; trial < 3; ++trial) {
    std::vector<double> w(4);
    for (double& e : w) e = normal(generator);
    long double original = 0.0L;
    for (std::int64_t i = 0; i < n; ++i) {
      long double residual = problem.target(i);
      for (std::int64_t j = 0; j < 4; ++j) residual -= problem.design(i, j) * w[j];
      original += residual * residual;
    }
    long double rotated = 0.0L;
    for (std::int64_t r = 0; r < 2 * frequencies; ++r) {
      long double residual = target(r);
      for (std::int64_t j = 0; j < 4; ++j) residual -= design(r, j) * w[j];
      rotated += frequency_weight(r % frequencies, n) * residual * residual;
    }
    EXPECT_NEAR(static_cast<double>(rotated), static_cast<double>(original), 1e-12 * original);
  }
}

TEST_P(GcvObjectiveTest, ValueIsTheLeaveOneFrequencyOutErrorOfTheRotatedProblem) {
  const std::int64_t n = GetParam();
  const auto problem = test_support::make_ridge_problem(n, 3, true, 73);
  detail::gcv_objective objective{problem.target, problem.design};
  const std::vector<double> x{0.6, 1.4, 0.3};
  double value = 0.0;
  ASSERT_TRUE(objective.compute_value({x.data(), 3}, &value));

  // M from the unrotated design; the hat matrix and fit on the rotated rows.
  const dense_matrix dx{problem.design.view()};
  const dense_matrix m_inverse =
      test_support::inverse(test_support::penalized_gram(dx, test_support::ridge_penalties(x, 4)));
  const dense_vector w = test_support::ridge_weights(dx, test_support::to_dense(problem.target),
                                                     test_support::ridge_penalties(x, 4));
  const auto design = objective.rotated_design();
  const auto target = objective.rotated_target();
  const std::int64_t frequencies = n / 2 + 1;
  long double expected = 0.0L;
  for (std::int64_t f = 0; f < frequencies; ++f) {
    long double leverage = 0.0L;
    long double squared_errors = 0.0L;
    for (const std::int64_t r : {f, f + frequencies}) {
      long double fitted = 0.0L;
      for (std::int64_t a = 0; a < 4; ++a) {
        fitted += design(r, a) * w[a];
        for (std::int64_t b = 0; b < 4; ++b)
          leverage += design(r, a) * m_inverse(a, b) * design(r, b);
      }
      squared_errors += (target(r) - fitted) * (target(r) - fitted);
    }
    expected += frequency_weight(f, n) * squared_errors / ((1.0L - leverage) * (1.0L - leverage));
  }
  EXPECT_NEAR(value, static_cast<double>(expected), 1e-11 * static_cast<double>(expected));
}

// With one penalty on every column the rotation spreads the hat matrix
// evenly: every frequency has the leverage trace / n, and the criterion is
// the classical generalized cross-validation |y - X w|^2 / (1 - trace / n)^2.
TEST_P(GcvObjectiveTest, WithOneSharedPenaltyTheValueIsTheClassicalCriterion) {
  const std::int64_t n = GetParam();
  const auto problem = test_support::make_ridge_problem(n, 3, true, 74);
  detail::gcv_objective objective{problem.target, problem.design};
  const dense_matrix x{problem.design.view()};
  const dense_vector y = test_support::to_dense(problem.target);
  for (const double shared : {0.3, 1.7}) {
    SCOPED_TRACE(shared);
    const std::vector<double> hyperparameters(4, shared);
    double value = 0.0;
    ASSERT_TRUE(objective.compute_value({hyperparameters.data(), 4}, &value));
    const dense_vector penalties = test_support::ridge_penalties(hyperparameters, 4);
    const long double rss =
        test_support::residual_sum_of_squares(x, y, test_support::ridge_weights(x, y, penalties));
    const long double spread = 1.0L - test_support::hat_trace(x, penalties) / n;
    const double expected = static_cast<double>(rss / (spread * spread));
    EXPECT_NEAR(value, expected, 1e-12 * expected);
  }
}

// Before its Fourier transform the rotated design is S V^T over zero rows,
// from the singular value decomposition of the design: rows that are
// orthogonal, with norms (the singular values) in descending order. The
// transform is undone here term by term.
TEST_P(GcvObjectiveTest, RotatedDesignIsTheTransformOfTheSingularRows) {
  const std::int64_t n = GetParam();
  const auto problem = test_support::make_ridge_problem(n, 3, true, 75);
  detail::gcv_objective objective{problem.target, problem.design};
  const auto rotated = objective.rotated_design();
  const std::int64_t m = rotated.cols();
  const std::int64_t frequencies = n / 2 + 1;
  dense_matrix rows(n, m);
  for (std::int64_t t = 0; t < n; ++t) {
    for (std::int64_t f = 0; f < frequencies; ++f) {
      const long double angle = 2.0L * std::numbers::pi_v<long double> * f * t / n;
      for (std::int64_t j = 0; j < m; ++j) {
        rows(t, j) += frequency_weight(f, n) * (rotated(f, j) * std::cos(angle) +
                                                rotated(frequencies + f, j) * std::sin(angle));
      }
    }
    for (std::int64_t j = 0; j < m; ++j) rows(t, j) /= std::sqrt(static_cast<long double>(n));
  }
  const dense_matrix products = test_support::multiply(rows, test_support::transpose(rows));
  for (std::int64_t t = 0; t < n; ++t) {
    for (std::int64_t u = 0; u < t; ++u) {
      EXPECT_NEAR(static_cast<double>(products(t, u)), 0.0, 1e-13) << t << ", " << u;
    }
    if (t >= m) {
      EXPECT_NEAR(static_cast<double>(products(t, t)), 0.0, 1e-13) << t;
    } else if (t > 0) {
      EXPECT_LT(products(t, t), products(t - 1, t - 1)) << t;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(RowCounts, GcvObjectiveTest, testing::Values(12, 13));

}  // namespace

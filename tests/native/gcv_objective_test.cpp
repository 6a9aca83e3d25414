#include "model/ridge_regression/gcv_objective.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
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

double value_at(detail::gcv_objective& objective, const std::vector<double>& x) {
  double value = 0.0;
  EXPECT_TRUE(objective.compute_value({x.data(), static_cast<std::int64_t>(x.size())}, &value));
  return value;
}

// The design's columns in the given order.
n_array<double, 2> reorder(const n_array<double, 2>& design, const std::vector<std::int64_t>& order) {
  n_array<double, 2> result{design.rows(), design.cols()};
  for (std::int64_t j = 0; j < design.cols(); ++j) {
    for (std::int64_t i = 0; i < design.rows(); ++i) result(i, j) = design(i, order[j]);
  }
  return result;
}

// Orthonormal columns by modified Gram-Schmidt, in extended precision.
n_array<double, 2> orthonormal_columns(std::int64_t rows, std::int64_t cols, unsigned seed) {
  const n_array<double, 2> random = quarn::test_support::random_normal_matrix(rows, cols, seed);
  std::vector<std::vector<long double>> basis;
  for (std::int64_t j = 0; j < cols; ++j) {
    std::vector<long double> v(rows);
    for (std::int64_t i = 0; i < rows; ++i) v[i] = random(i, j);
    for (const auto& b : basis) {
      long double projection = 0.0L;
      for (std::int64_t i = 0; i < rows; ++i) projection += b[i] * v[i];
      for (std::int64_t i = 0; i < rows; ++i) v[i] -= projection * b[i];
    }
    long double norm = 0.0L;
    for (const long double e : v) norm += e * e;
    for (long double& e : v) e /= std::sqrt(norm);
    basis.push_back(v);
  }
  n_array<double, 2> result{rows, cols};
  for (std::int64_t j = 0; j < cols; ++j) {
    for (std::int64_t i = 0; i < rows; ++i) result(i, j) = static_cast<double>(basis[j][i]);
  }
  return result;
}

// Two blocks of columns orthogonal to each other, and a target that lies in
// the first block and the complement: the target has no component, beyond
// rounding, along the singular vectors of the second block, so their signs
// cannot come from it. They still must not follow the column order.
TEST(GcvObjective, SingularVectorsOrthogonalToTheTargetTakeSignsIndependentOfTheColumnOrder) {
  constexpr std::int64_t n = 14;
  for (unsigned seed = 300; seed < 330; ++seed) {
    SCOPED_TRACE(seed);
    const n_array<double, 2> basis = orthonormal_columns(n, 5, seed);
    const n_array<double, 2> mixing = quarn::test_support::random_normal_matrix(4, 4, seed + 1000);
    n_array<double, 2> design{n, 4};
    n_array<double, 1> target{n};
    for (std::int64_t i = 0; i < n; ++i) {
      // Columns 0 and 2 from the first block, 1 and 3 from the second.
      for (std::int64_t j = 0; j < 4; ++j) {
        const std::int64_t block = j % 2 == 0 ? 0 : 2;
        design(i, j) = basis(i, block) * mixing(0, j) + basis(i, block + 1) * mixing(1, j);
      }
      target(i) = basis(i, 0) * mixing(2, 0) - basis(i, 1) * mixing(3, 1) + 0.5 * basis(i, 4);
    }
    const std::vector<double> x{0.3, 1.1, 2.4, 0.7};
    detail::gcv_objective objective{target, design};
    const double expected = value_at(objective, x);
    for (const std::vector<std::int64_t>& order :
         {std::vector<std::int64_t>{1, 0, 3, 2}, std::vector<std::int64_t>{3, 2, 1, 0},
          std::vector<std::int64_t>{2, 3, 0, 1}}) {
      detail::gcv_objective reordered{target, reorder(design, order)};
      std::vector<double> reordered_x(4);
      for (std::int64_t j = 0; j < 4; ++j) reordered_x[j] = x[order[j]];
      EXPECT_NEAR(value_at(reordered, reordered_x), expected, 1e-10 * expected);
    }
  }
}

// Orthogonal columns of unit norm have one singular value, and any basis of
// the whole space is a singular basis; the one chosen is that of the
// columns themselves, so the hat matrix stays diagonal in the rotated rows,
// every frequency has the leverage trace / n and the criterion is the
// classical |y - X w|^2 / (1 - trace / n)^2 also with unequal penalties, in
// any column order. Orthogonal designs and principal-component features are
// common; rounding alone decides the library's basis for them. A set of two
// equal singular values among others is checked for the column order too.
TEST(GcvObjective, EqualSingularValuesTakeABasisIndependentOfTheColumnOrder) {
  struct equal_values_case {
    std::int64_t rows;
    bool all_orthogonal;  // otherwise columns 2 and 3 are mixed, 0 and 1 not
    std::int64_t penalized;
  };
  for (const equal_values_case& c : std::vector<equal_values_case>{
           {12, true, 5}, {13, true, 4}, {16, false, 5}, {17, false, 4}}) {
    for (unsigned seed = 400; seed < 420; ++seed) {
      SCOPED_TRACE(testing::Message() << "n = " << c.rows << ", k = " << c.penalized << ", seed "
                                      << seed);
      const std::int64_t n = c.rows;
      const n_array<double, 2> basis = orthonormal_columns(n, 5, seed);
      n_array<double, 2> design{n, 5};
      for (std::int64_t i = 0; i < n; ++i) {
        for (std::int64_t j = 0; j < 5; ++j) design(i, j) = basis(i, j);
        if (!c.all_orthogonal) {
          design(i, 2) = basis(i, 2) + 0.6 * basis(i, 3);
          design(i, 3) = 0.3 * basis(i, 2) - basis(i, 3) + 0.2 * basis(i, 4);
        }
      }
      const n_array<double, 1> target = quarn::test_support::random_normal_vector(n, seed + 50);
      std::mt19937 generator{seed};
      std::uniform_real_distribution<double> uniform{0.2, 2.5};
      std::vector<double> x(c.penalized);
      for (double& e : x) e = uniform(generator);
      detail::gcv_objective objective{target, design};
      const double value = value_at(objective, x);
      if (c.all_orthogonal) {
        const dense_matrix dx{design.view()};
        const dense_vector dy = test_support::to_dense(target);
        const dense_vector penalties = test_support::ridge_penalties(x, 5);
        const long double rss = test_support::residual_sum_of_squares(
            dx, dy, test_support::ridge_weights(dx, dy, penalties));
        const long double spread = 1.0L - test_support::hat_trace(dx, penalties) / n;
        const double classical = static_cast<double>(rss / (spread * spread));
        EXPECT_NEAR(value, classical, 1e-11 * classical);
      }
      // The last column keeps its place when it is not penalized.
      for (const std::vector<std::int64_t>& order :
           {std::vector<std::int64_t>{3, 2, 1, 0, 4}, std::vector<std::int64_t>{1, 3, 0, 2, 4},
            std::vector<std::int64_t>{2, 0, 3, 1, 4}}) {
        detail::gcv_objective reordered{target, reorder(design, order)};
        std::vector<double> reordered_x(c.penalized);
        for (std::int64_t j = 0; j < c.penalized; ++j) reordered_x[j] = x[order[j]];
        EXPECT_NEAR(value_at(reordered, reordered_x), value, 1e-10 * value);
      }
    }
  }
}

// The rotated target, before its Fourier transform, is non-negative along
// every singular pair and (norm, 0, ..., 0) on the complement of the
// columns: the Fourier map of that vector, compared entry by entry.
TEST(GcvObjective, RotatedTargetIsOrientedAndHasOneComplementEntry) {
  constexpr std::int64_t n = 11;
  const auto problem = test_support::make_ridge_problem(n, 3, true, 77);
  detail::gcv_objective objective{problem.target, problem.design};
  const dense_matrix x{problem.design.view()};
  const dense_vector y = test_support::to_dense(problem.target);
  // The least-squares residual norm, from the normal equations.
  const long double residual = std::sqrt(test_support::residual_sum_of_squares(
      x, y, test_support::ridge_weights(x, y, dense_vector(4, 0.0L))));
  // Undo the transform: rows t of the rotated target before it.
  const auto rotated = objective.rotated_target();
  const std::int64_t frequencies = n / 2 + 1;
  std::vector<long double> head(n, 0.0L);
  for (std::int64_t t = 0; t < n; ++t) {
    for (std::int64_t f = 0; f < frequencies; ++f) {
      const long double angle = 2.0L * std::numbers::pi_v<long double> * f * t / n;
      head[t] += frequency_weight(f, n) *
                 (rotated(f) * std::cos(angle) + rotated(frequencies + f) * std::sin(angle));
    }
    head[t] /= std::sqrt(static_cast<long double>(n));
  }
  for (std::int64_t t = 0; t < 4; ++t) EXPECT_GE(head[t], 0.0L) << t;
  EXPECT_NEAR(static_cast<double>(head[4]), static_cast<double>(residual), 1e-13);
  for (std::int64_t t = 5; t < n; ++t) EXPECT_NEAR(static_cast<double>(head[t]), 0.0, 1e-13) << t;
}

// A NaN in the design makes the singular value decomposition fail; the
// objective is refused instead of evaluating garbage.
TEST(GcvObjective, FailedSingularValueDecompositionIsAnError) {
  auto problem = test_support::make_ridge_problem(10, 3, true, 78);
  problem.design(4, 1) = std::nan("");
  try {
    detail::gcv_objective objective{problem.target, problem.design};
    FAIL() << "no error for a design with a NaN";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string{error.what()}, detail::svd_failure_message);
  }
}

}  // namespace

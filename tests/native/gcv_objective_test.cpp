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

// The design's columns in the given order: column j of the result is
// sign[j] times column order[j] (no signs: all +1).
n_array<double, 2> reorder(const n_array<double, 2>& design, const std::vector<std::int64_t>& order,
                           const std::vector<double>& sign = {}) {
  n_array<double, 2> result{design.rows(), design.cols()};
  for (std::int64_t j = 0; j < design.cols(); ++j) {
    const double s = sign.empty() ? 1.0 : sign[j];
    for (std::int64_t i = 0; i < design.rows(); ++i) result(i, j) = s * design(i, order[j]);
  }
  return result;
}

std::vector<double> reorder_point(const std::vector<double>& x,
                                  const std::vector<std::int64_t>& order) {
  std::vector<double> result(x.size());
  for (std::size_t j = 0; j < x.size(); ++j) result[j] = x[static_cast<std::size_t>(order[j])];
  return result;
}

// |y - X w|^2 / (1 - trace / n)^2 in extended precision, with penalties x_j^2
// on the first x.size() columns.
double classical_criterion(const n_array<double, 2>& design, const n_array<double, 1>& target,
                           const std::vector<double>& x) {
  const dense_matrix dx{design.view()};
  const dense_vector dy = test_support::to_dense(target);
  const dense_vector penalties = test_support::ridge_penalties(x, design.cols());
  const long double rss =
      test_support::residual_sum_of_squares(dx, dy, test_support::ridge_weights(dx, dy, penalties));
  const long double spread =
      1.0L - test_support::hat_trace(dx, penalties) / static_cast<long double>(design.rows());
  return static_cast<double>(rss / (spread * spread));
}

// Two blocks of columns orthogonal to each other, and a target that lies in
// the first block and the complement: the target has no component, beyond
// rounding, along the singular vectors of the second block, so their signs
// cannot come from it. They still must not follow the column order.
TEST(GcvObjective, SingularVectorsOrthogonalToTheTargetTakeSignsIndependentOfTheColumnOrder) {
  constexpr std::int64_t n = 14;
  for (unsigned seed = 300; seed < 330; ++seed) {
    SCOPED_TRACE(seed);
    const n_array<double, 2> basis = quarn::test_support::orthonormal_columns(n, 5, seed);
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

// Orders and signs of five columns; the last keeps its place, since it may
// be an unpenalized one.
struct column_change {
  std::vector<std::int64_t> order;
  std::vector<double> sign;
};
const std::vector<column_change> column_changes{
    {{3, 2, 1, 0, 4}, {1.0, 1.0, 1.0, 1.0, 1.0}},
    {{1, 3, 0, 2, 4}, {1.0, -1.0, 1.0, 1.0, 1.0}},
    {{2, 0, 3, 1, 4}, {-1.0, 1.0, 1.0, -1.0, -1.0}},
};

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
      SCOPED_TRACE(testing::Message()
                   << "n = " << c.rows << ", k = " << c.penalized << ", seed " << seed);
      const std::int64_t n = c.rows;
      const n_array<double, 2> basis = quarn::test_support::orthonormal_columns(n, 5, seed);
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
        const double classical = classical_criterion(design, target, x);
        EXPECT_NEAR(value, classical, 1e-11 * classical);
      }
      // The last column keeps its place when it is not penalized. Negated
      // columns turn the target's part in them, not its square.
      for (const auto& [order, sign] : column_changes) {
        detail::gcv_objective reordered{target, reorder(design, order, sign)};
        EXPECT_NEAR(value_at(reordered, reorder_point(x, order)), value, 1e-10 * value);
      }
    }
  }
}

// The 2^factors full factorial of levels -1 and +1, the first column slowest.
n_array<double, 2> two_level_factorial(std::int64_t factors) {
  const std::int64_t n = std::int64_t{1} << factors;
  n_array<double, 2> design{n, factors};
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t j = 0; j < factors; ++j) {
      design(i, j) = ((i >> (factors - 1 - j)) & 1) != 0 ? 1.0 : -1.0;
    }
  }
  return design;
}

// The columns of `design` and then one of ones.
n_array<double, 2> with_ones_column(const n_array<double, 2>& design) {
  n_array<double, 2> result{design.rows(), design.cols() + 1};
  std::copy(design.begin(), design.end(), result.begin());
  std::fill(result.begin() + design.size(), result.end(), 1.0);
  return result;
}

// On orthogonal columns of equal norm the target's parts x_j^T y tie often:
// integer responses on a designed experiment, or a target built from
// principal components. Equal parts leave a tied eigenspace of G_E diag(d^2)
// G_E^T, in which the library's basis follows the column order; the
// columns' own basis keeps the criterion the classical one, so it follows
// neither their order nor their signs. Parts that differ by 1e-9 give the
// same criterion.
TEST(GcvObjective, TiedPartsOfTheTargetTakeABasisIndependentOfTheColumnOrder) {
  struct tie_case {
    std::string name;
    n_array<double, 2> design;  // five columns
    n_array<double, 1> target;
    std::int64_t penalized;
  };
  std::vector<tie_case> cases;
  const n_array<double, 2> factorial = with_ones_column(two_level_factorial(4));
  // The report's data: y = F (1, 1, 1, 1) + 2 x1 x2 x3 x4.
  n_array<double, 1> report{16};
  for (std::int64_t i = 0; i < 16; ++i) {
    double effects = 0.0;
    double interaction = 2.0;
    for (std::int64_t j = 0; j < 4; ++j) {
      effects += factorial(i, j);
      interaction *= factorial(i, j);
    }
    report(i) = effects + interaction;
  }
  for (const std::int64_t k : {4, 5}) cases.push_back({"report", factorial, report, k});
  n_array<double, 1> nudged = report;
  for (std::int64_t i = 0; i < 16; ++i) nudged(i) += 1e-9 * factorial(i, 2);
  cases.push_back({"report, one part changed by 1e-9", factorial, nudged, 4});
  std::mt19937 generator{430};
  std::uniform_int_distribution<int> level{0, 5};
  const auto integer_target = [&](std::int64_t n) {
    n_array<double, 1> target{n};
    for (double& e : target) e = level(generator);
    return target;
  };
  for (int trial = 0; trial < 12; ++trial) {
    cases.push_back({"integers on 2^4 and ones", factorial, integer_target(16), 4 + trial % 2});
    cases.push_back({"integers on 2^5", two_level_factorial(5), integer_target(32), 5});
  }
  // Principal components of unit norm and a target with two pairs of equal
  // weights on them, equal to rounding, plus a part off the columns.
  for (unsigned seed = 440; seed < 446; ++seed) {
    const n_array<double, 2> basis = quarn::test_support::orthonormal_columns(20, 6, seed);
    n_array<double, 2> design{20, 5};
    std::copy_n(basis.begin(), design.size(), design.begin());
    const std::vector<double> weights{2.0, 1.0, 2.0, 1.0, 0.5};
    n_array<double, 1> target{20};
    for (std::int64_t i = 0; i < 20; ++i) {
      target(i) = 0.3 * basis(i, 5);
      for (std::int64_t j = 0; j < 5; ++j) target(i) += weights[j] * basis(i, j);
    }
    cases.push_back({"principal components", design, target, 5});
  }

  std::uniform_real_distribution<double> uniform{0.2, 2.5};
  for (const tie_case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << ", k = " << c.penalized);
    detail::gcv_objective objective{c.target, c.design};
    for (int point = 0; point < 3; ++point) {
      std::vector<double> x(c.penalized);
      for (double& e : x) e = uniform(generator);
      const double value = value_at(objective, x);
      const double classical = classical_criterion(c.design, c.target, x);
      EXPECT_NEAR(value, classical, 1e-11 * classical);
      for (const auto& [order, sign] : column_changes) {
        detail::gcv_objective reordered{c.target, reorder(c.design, order, sign)};
        EXPECT_NEAR(value_at(reordered, reorder_point(x, order)), value, 1e-10 * value);
      }
    }
  }
}

// Three orthogonal columns of one norm among correlated ones (a 2^4
// factorial whose first factor a covariate follows), with parts 1, 3,
// 3 (1 + change) and 2 of the target in the factors: the hat matrix is no
// longer diagonal in the rows, so the order of those columns' rows matters.
struct nearly_tied_problem {
  n_array<double, 2> design{16, 5};
  n_array<double, 1> target{16};

  explicit nearly_tied_problem(double change) {
    const n_array<double, 2> factorial = two_level_factorial(4);
    std::copy(factorial.begin(), factorial.end(), design.begin());
    const std::vector<double> parts{1.0, 3.0, 3.0 * (1.0 + change), 2.0};
    for (std::int64_t i = 0; i < 16; ++i) {
      const double x0 = factorial(i, 0);
      const double x1 = factorial(i, 1);
      const double x2 = factorial(i, 2);
      const double x3 = factorial(i, 3);
      // Interactions are orthogonal to the factors and to each other.
      design(i, 4) = x0 + 0.5 * x0 * x1 + 0.3 * x1 * x2 * x3;
      target(i) = 0.7 * design(i, 4) + 0.4 * x0 * x2 * x3;
      for (std::int64_t j = 0; j < 4; ++j) target(i) += parts[j] * factorial(i, j);
    }
  }
};

// Points of the nearly tied problems' criteria.
std::vector<std::vector<double>> nearly_tied_points() {
  std::mt19937 generator{450};
  std::uniform_real_distribution<double> uniform{0.2, 2.5};
  std::vector<std::vector<double>> points(4, std::vector<double>(5));
  for (auto& x : points) {
    for (double& e : x) e = uniform(generator);
  }
  return points;
}

// Parts that differ by less than the library resolves, but more than
// rounding, keep their own order, descending in size, whatever the order
// and signs of the columns.
TEST(GcvObjective, NearlyTiedPartsAmongCorrelatedColumnsAreOrderedBySize) {
  for (const double change : {1e-10, -1e-12}) {
    SCOPED_TRACE(change);
    const nearly_tied_problem problem{change};
    detail::gcv_objective objective{problem.target, problem.design};
    for (const std::vector<double>& x : nearly_tied_points()) {
      const double value = value_at(objective, x);
      for (const auto& [order, sign] : column_changes) {
        detail::gcv_objective reordered{problem.target, reorder(problem.design, order, sign)};
        EXPECT_NEAR(value_at(reordered, reorder_point(x, order)), value, 1e-10 * value);
      }
    }
  }
}

// Parts far enough apart for the library's eigenvalues to order them come
// in descending order of size; as they close in on each other the order
// stays, so the criterion moves with them by no more than their change,
// while the rows of the two columns taken the other way round would move
// it by about 1e-3.
TEST(GcvObjective, PartsComingIntoATieKeepTheOrderOfTheirSizes) {
  for (const double sign : {1.0, -1.0}) {
    SCOPED_TRACE(sign);
    const nearly_tied_problem apart{sign * 1e-6};
    detail::gcv_objective separated{apart.target, apart.design};
    for (const double change : {1e-10, 1e-12}) {
      SCOPED_TRACE(change);
      const nearly_tied_problem close{sign * change};
      detail::gcv_objective tied{close.target, close.design};
      for (const std::vector<double>& x : nearly_tied_points()) {
        const double expected = value_at(separated, x);
        EXPECT_NEAR(value_at(tied, x), expected, 1e-5 * expected);
      }
    }
  }
}

// A column that repeats another to within rounding (here to 2e-13, whose
// singular value is below the rounding bound of the 200-row design's
// largest) leaves a singular value that counts as 0: its row of S V^T is
// rounding, in a direction the column order chose, and the first such row
// is where the complement's part of the target goes. The row is dropped, so
// no column order shows, also where that part is small (1e-3 of the target)
// and the row's rounding would be a visible share of its residual.
TEST(GcvObjective, ColumnRepeatedWithinRoundingLeavesNoTraceOfTheColumnOrder) {
  constexpr std::int64_t n = 200;
  for (unsigned seed = 460; seed < 476; ++seed) {
    SCOPED_TRACE(seed);
    n_array<double, 2> design = quarn::test_support::random_normal_matrix(n, 5, seed);
    const n_array<double, 1> noise = quarn::test_support::random_normal_vector(2 * n, seed + 50);
    n_array<double, 1> target{n};
    for (std::int64_t i = 0; i < n; ++i) {
      design(i, 1) = design(i, 0) * (1.0 + 2e-13 * noise(n + i));
      target(i) = 1e-3 * noise(i);
      for (std::int64_t j = 0; j < 5; ++j) target(i) += (0.5 + 0.3 * j) * design(i, j);
    }
    detail::gcv_objective objective{target, design};
    std::mt19937 generator{seed};
    std::uniform_real_distribution<double> exponent{-3.0, 0.5};
    for (int point = 0; point < 4; ++point) {
      std::vector<double> x(5);
      for (double& e : x) e = std::pow(10.0, exponent(generator));
      const double value = value_at(objective, x);
      for (const auto& [order, sign] : column_changes) {
        detail::gcv_objective reordered{target, reorder(design, order, sign)};
        EXPECT_NEAR(value_at(reordered, reorder_point(x, order)), value, 1e-10 * value);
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

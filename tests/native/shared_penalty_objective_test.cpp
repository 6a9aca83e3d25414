// The evaluation of the ridge criteria along one shared hyperparameter
// against the grouped per-column criterion it stands for.

#include "model/ridge_regression/shared_penalty_objective.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "model/ridge_regression/gcv_objective.h"
#include "model/ridge_regression/gcv_shared_penalty.h"
#include "model/ridge_regression/loocv_objective.h"
#include "n_array/n_array.h"
#include "optimization/grouped_variable_objective.h"
#include "optimization/trust_region_optimizer.h"
#include "test_support/function_objective.h"
#include "test_support/random_arrays.h"
#include "test_support/ridge_problem.h"

namespace {

namespace detail = quarn::model::ridge_regression_detail;
using quarn::n_array;

enum class criterion { loocv, gcv };

std::shared_ptr<detail::ridge_regression_objective> make_objective(
    criterion c, const test_support::ridge_problem& problem) {
  if (c == criterion::gcv) {
    return std::make_shared<detail::gcv_objective>(problem.target, problem.design);
  }
  n_array<double, 2> design = problem.design;
  n_array<double, 1> target = problem.target;
  return std::make_shared<detail::loocv_objective>(std::move(design), std::move(target));
}

// The per-column criterion with its first k columns in one group.
std::unique_ptr<quarn::grouped_variable_objective> one_group(
    std::shared_ptr<detail::ridge_regression_objective> objective, std::int64_t k) {
  n_array<std::int64_t, 1> ids{k};
  for (std::int64_t& id : ids) id = 0;
  return std::make_unique<quarn::grouped_variable_objective>(std::move(ids), std::move(objective));
}

struct evaluation {
  bool value_defined = false;
  bool gradient_defined = false;
  bool hessian_defined = false;
  double value = 0.0;
  double gradient = 0.0;
  double hessian = 0.0;
};

evaluation evaluate(quarn::second_order_objective& objective, double t) {
  evaluation e;
  const quarn::point_view x{&t, 1};
  e.value_defined = objective.compute_value(x, &e.value);
  e.gradient_defined = objective.compute_gradient(x, {&e.gradient, 1});
  e.hessian_defined = objective.compute_hessian(x, {&e.hessian, 1, 1});
  return e;
}

struct shared_case {
  std::string name;
  std::int64_t rows;
  std::int64_t features;
  bool with_bias;
  std::int64_t unpenalized;  // trailing columns without a hyperparameter
  bool centered = true;      // otherwise the features overlap the bias column
  bool zero_column = false;  // feature 1 is all zeros, as a constant feature normalizes
};

test_support::ridge_problem make_problem(const shared_case& c, unsigned seed) {
  auto problem = test_support::make_ridge_problem(c.rows, c.features, c.with_bias, seed);
  const double root_n = std::sqrt(static_cast<double>(c.rows));
  for (std::int64_t j = 0; j < c.features; ++j) {
    for (std::int64_t i = 0; i < c.rows; ++i) {
      if (!c.centered) problem.design(i, j) += 0.4 * static_cast<double>(j + 1) / root_n;
      if (c.zero_column && j == 1) problem.design(i, j) = 0.0;
    }
  }
  return problem;
}

// Even and odd row counts (the Fourier rotation's frequency n/2), k = m and
// k < m, a design barely taller than wide (the diagonal sums of the rotated
// problem wrap around the circle), one spanning several row blocks, and a
// zero column among the penalized ones.
const std::vector<shared_case>& cases() {
  static const std::vector<shared_case> table{
      {"bias_unpenalized_even_rows", 24, 4, true, 1},
      {"bias_unpenalized_odd_rows", 25, 4, true, 1},
      {"uncentered_features", 23, 4, true, 1, false},
      {"every_column_penalized", 19, 3, true, 0, false},
      {"no_bias_column", 18, 5, false, 0},
      {"two_unpenalized_columns", 21, 4, true, 2, false},
      {"zero_penalized_column", 22, 4, true, 1, false, true},
      {"zero_penalized_column_no_bias", 17, 3, false, 0, true, true},
      {"barely_taller_than_wide", 6, 4, true, 1, false},
      {"several_row_blocks", 701, 3, true, 1, false},
  };
  return table;
}

// A case's evaluation along t, and the grouped criterion it stands for.
struct objective_pair {
  std::unique_ptr<quarn::second_order_objective> shared;
  std::unique_ptr<quarn::grouped_variable_objective> grouped;
};

objective_pair make_objectives(criterion c, const shared_case& problem_case, unsigned seed) {
  const auto problem = make_problem(problem_case, seed);
  const std::int64_t k = problem.design.cols() - problem_case.unpenalized;
  const auto per_column = make_objective(c, problem);
  return {detail::make_shared_penalty_objective(per_column, k), one_group(per_column, k)};
}

class SharedPenaltyTest : public testing::TestWithParam<criterion> {};

TEST_P(SharedPenaltyTest, ValueAndDerivativesAreThoseOfTheGroupedCriterion) {
  unsigned seed = 90;
  for (const shared_case& c : cases()) {
    SCOPED_TRACE(c.name);
    const auto [shared, grouped] = make_objectives(GetParam(), c, seed++);
    ASSERT_NE(shared, nullptr);
    for (const double t : {0.03, 0.3, 1.7, -0.6, 25.0}) {
      SCOPED_TRACE(testing::Message() << "t = " << t);
      const evaluation expected = evaluate(*grouped, t);
      const evaluation actual = evaluate(*shared, t);
      ASSERT_TRUE(expected.value_defined && expected.gradient_defined && expected.hessian_defined);
      ASSERT_TRUE(actual.value_defined && actual.gradient_defined && actual.hessian_defined);
      EXPECT_NEAR(actual.value, expected.value, 1e-13 * std::abs(expected.value));
      // The grouped derivatives are sums of per-column entries of either
      // sign; their rounding is relative to the largest of them.
      const double derivative_scale = std::abs(expected.value) / std::max(std::abs(t), 0.1);
      EXPECT_NEAR(actual.gradient, expected.gradient, 1e-12 * derivative_scale);
      EXPECT_NEAR(actual.hessian, expected.hessian,
                  1e-11 * derivative_scale / std::max(std::abs(t), 0.1));
    }
  }
}

TEST_P(SharedPenaltyTest, UndefinedWhereTheGroupedCriterionIsUndefined) {
  const auto problem = make_problem(cases()[0], 80);
  const std::int64_t k = problem.design.cols() - 1;
  const auto per_column = make_objective(GetParam(), problem);
  const auto shared = detail::make_shared_penalty_objective(per_column, k);
  ASSERT_NE(shared, nullptr);
  const auto grouped = one_group(per_column, k);
  constexpr double infinity = std::numeric_limits<double>::infinity();
  for (const double t : {0.0, std::numeric_limits<double>::quiet_NaN(), 1e-300, -1e-200, infinity,
                         -infinity, 1e300}) {
    SCOPED_TRACE(testing::Message() << "t = " << t);
    const evaluation expected = evaluate(*grouped, t);
    const evaluation actual = evaluate(*shared, t);
    EXPECT_EQ(actual.value_defined, expected.value_defined);
    EXPECT_EQ(actual.gradient_defined, expected.gradient_defined);
    EXPECT_EQ(actual.hessian_defined, expected.hessian_defined);
  }
}

// With the unpenalized bias column also among the penalized ones, the
// per-column criterion's Gram matrix loses its last pivot as t shrinks; the
// evaluation along t factors that matrix too and gives up where it does.
TEST_P(SharedPenaltyTest, UndefinedWhereTheGramMatrixCannotBeFactored) {
  auto problem = make_problem({"", 20, 3, true, 1}, 83);
  for (std::int64_t i = 0; i < problem.design.rows(); ++i) {
    problem.design(i, 0) = problem.design(i, 3);
  }
  const std::int64_t k = problem.design.cols() - 1;
  const auto per_column = make_objective(GetParam(), problem);
  const auto shared = detail::make_shared_penalty_objective(per_column, k);
  ASSERT_NE(shared, nullptr);
  const auto grouped = one_group(per_column, k);
  int undefined = 0;
  for (double t = 1e-2; t > 1e-40; t *= 0.1) {
    SCOPED_TRACE(testing::Message() << "t = " << t);
    const evaluation expected = evaluate(*grouped, t);
    const evaluation actual = evaluate(*shared, t);
    EXPECT_EQ(actual.value_defined, expected.value_defined);
    undefined += !expected.value_defined;
  }
  EXPECT_GT(undefined, 0);
}

// With as many columns as rows (uncentred features when there is no bias
// column, which centred ones would leave out of their span), 1 - h and the
// residuals both vanish with the penalty while their rounding does not. Both evaluations give up
// where the quotient has lost its digits, and agree wherever they give a value.
TEST_P(SharedPenaltyTest, SaturatedDesignIsDefinedOnlyWhereTheTermsKeepTheirDigits) {
  unsigned seed = 70;
  for (const shared_case& c :
       std::vector<shared_case>{{"bias_unpenalized", 4, 3, true, 1},
                                {"bias_unpenalized_odd", 5, 4, true, 1},
                                {"no_bias_column", 4, 4, false, 0, false},
                                {"no_bias_column_odd", 5, 5, false, 0, false}}) {
    SCOPED_TRACE(c.name);
    const auto [shared, grouped] = make_objectives(GetParam(), c, seed++);
    ASSERT_NE(shared, nullptr);
    for (const double t : {0.3, 0.03, 3e-3, 1e-3, 3e-4, 1e-4, 1e-5, 1e-6, 1e-8, 1e-10, 1e-14}) {
      SCOPED_TRACE(testing::Message() << "t = " << t);
      const evaluation expected = evaluate(*grouped, t);
      const evaluation actual = evaluate(*shared, t);
      if (t >= 0.03) {
        EXPECT_TRUE(expected.value_defined && actual.value_defined);
      }
      if (t <= 1e-6) {
        EXPECT_FALSE(expected.value_defined || actual.value_defined);
      }
      EXPECT_EQ(actual.gradient_defined, actual.value_defined);
      EXPECT_EQ(expected.gradient_defined, expected.value_defined);
      if (expected.value_defined && actual.value_defined) {
        EXPECT_NEAR(actual.value, expected.value, 1e-7 * std::abs(expected.value));
      }
    }
  }
}

// The rotated target of a length-n problem whose rows before the Fourier
// map hold s: real parts first, then imaginary ones, with the frequencies'
// weights.
void fill_rotated_target(const std::vector<double>& s, n_array<double, 1>& target,
                         n_array<double, 1>& weights) {
  const auto n = static_cast<std::int64_t>(s.size());
  const std::int64_t frequencies = n / 2 + 1;
  for (std::int64_t f = 0; f < frequencies; ++f) {
    double real = 0.0;
    double imaginary = 0.0;
    for (std::int64_t r = 0; r < n; ++r) {
      const double angle = 2.0 * std::numbers::pi * static_cast<double>(f * r) / n;
      real += s[r] * std::cos(angle);
      imaginary += s[r] * std::sin(angle);
    }
    target[f] = real / std::sqrt(static_cast<double>(n));
    target[frequencies + f] = imaginary / std::sqrt(static_cast<double>(n));
    weights[f] = (0 < f && f < n - f) ? 2.0 : 1.0;
  }
}

// A rotated problem whose leave-one-out residuals have no real parts: the
// head G = diag(g) with g_r = g_(n-r) and an odd target s (s_r = -s_(n-r)),
// so that the residual (I - T) s of the fit at any t is odd too,
// T = diag(g^2 / (g^2 + t^2)) being symmetric in the same way, and its
// transform imaginary. Every frequency has the leverage trace(T) / n, and
// the criterion is ||(I - T) s||^2 / (1 - trace(T) / n)^2 by Parseval, both
// sums of positive terms that keep their digits at any t.
struct odd_residual_problem {
  static constexpr std::int64_t n = 6;
  static constexpr std::int64_t frequencies = n / 2 + 1;
  std::vector<double> g{1.0, 2.0, 3.0, 0.5, 3.0, 2.0};
  std::vector<double> s{0.0, 0.8, -0.35, 0.0, 0.35, -0.8};
  n_array<double, 2> head{n, n};
  n_array<double, 1> target{2 * frequencies};
  n_array<double, 1> weights{frequencies};
  n_array<double, 1> xty{n};

  odd_residual_problem() {
    for (std::int64_t j = 0; j < n; ++j) {
      for (std::int64_t i = 0; i < n; ++i) head(i, j) = i == j ? g[j] : 0.0;
      xty[j] = g[j] * s[j];
    }
    fill_rotated_target(s, target, weights);
  }

  detail::rotated_problem rotated() const { return {n, head, target, weights, xty, head}; }

  double criterion(double t) const {
    double residuals = 0.0;
    double complement = 0.0;
    for (std::int64_t r = 0; r < n; ++r) {
      const double shrink = t * t / (g[r] * g[r] + t * t);
      residuals += shrink * shrink * s[r] * s[r];
      complement += shrink / n;
    }
    return residuals / (complement * complement);
  }
};

// An upper triangular R with R^T R = G^T G, from the Cholesky factor of
// G^T G in long double.
n_array<double, 2> upper_factor(const n_array<double, 2>& g) {
  const std::int64_t m = g.cols();
  std::vector<long double> gram(m * m, 0.0L);
  for (std::int64_t j = 0; j < m; ++j) {
    for (std::int64_t l = 0; l < m; ++l) {
      for (std::int64_t i = 0; i < g.rows(); ++i) {
        gram[j + l * m] += static_cast<long double>(g(i, j)) * g(i, l);
      }
    }
  }
  std::vector<long double> upper(m * m, 0.0L);
  for (std::int64_t j = 0; j < m; ++j) {
    for (std::int64_t i = 0; i <= j; ++i) {
      long double sum = gram[i + j * m];
      for (std::int64_t c = 0; c < i; ++c) sum -= upper[c + i * m] * upper[c + j * m];
      upper[i + j * m] = i == j ? std::sqrt(sum) : sum / upper[i + i * m];
    }
  }
  n_array<double, 2> r{m, m};
  for (std::int64_t j = 0; j < m; ++j) {
    for (std::int64_t i = 0; i < m; ++i) r(i, j) = static_cast<double>(upper[i + j * m]);
  }
  return r;
}

// A rotated problem of 4 rows whose residual lies in the imaginary part of
// frequency 1 alone: two unpenalized columns of scale 0.3 span rows 0 and 2,
// where the target is large (1e4) and fitted exactly, and two penalized ones
// of scale 0.003 in rows 1 and 3 also load on rows 0 and 2 (at 0.1). Then
// T = diag(1, q, 1, q) with q = 0.003^2 / (0.003^2 + t^2), every frequency
// has the leverage (1 + q) / 2, the residual (1 - q) (1, -1) of rows 1 and
// 3 is the imaginary part of frequency 1, and the criterion is 8 at every
// t. That frequency's real part lies in rows 0 and 2, which the penalty
// does not reach, so its rounding estimate is a hundredth of the imaginary
// part's, while the rounding that the large fitted values leave in rows 1
// and 3 through the small singular values is as the imaginary part's
// estimate says.
struct unpenalized_even_rows_problem {
  static constexpr std::int64_t n = 4;
  static constexpr std::int64_t frequencies = n / 2 + 1;
  static constexpr std::int64_t penalized = n / 2;
  n_array<double, 2> head{n, n};
  n_array<double, 2> r_factor;
  n_array<double, 1> target{2 * frequencies};
  n_array<double, 1> weights{frequencies};
  n_array<double, 1> xty{n};

  explicit unpenalized_even_rows_problem(unsigned seed) {
    const n_array<double, 2> turn =
        quarn::test_support::orthonormal_columns(penalized, penalized, seed);
    const n_array<double, 2> spread =
        quarn::test_support::orthonormal_columns(penalized, penalized, seed + 1);
    const n_array<double, 2> mixing =
        quarn::test_support::random_normal_matrix(penalized, penalized, seed + 2);
    const n_array<double, 1> large = quarn::test_support::random_normal_vector(penalized, seed + 3);
    std::vector<double> s(n);
    std::fill(head.begin(), head.end(), 0.0);
    for (std::int64_t a = 0; a < penalized; ++a) {
      for (std::int64_t j = 0; j < penalized; ++j) {
        head(2 * a + 1, j) = 0.003 * turn(a, j);
        head(2 * a, j) = 0.1 * mixing(a, j);
        head(2 * a, penalized + j) = 0.3 * spread(a, j);
      }
      s[2 * a] = 1e4 * large[a];
      s[2 * a + 1] = a % 2 == 0 ? 1.0 : -1.0;
    }
    r_factor = upper_factor(head);
    for (std::int64_t j = 0; j < n; ++j) {
      long double b = 0.0L;
      for (std::int64_t i = 0; i < n; ++i) b += static_cast<long double>(head(i, j)) * s[i];
      xty[j] = static_cast<double>(b);
    }
    fill_rotated_target(s, target, weights);
  }

  detail::rotated_problem rotated() const { return {n, head, target, weights, xty, r_factor}; }

  double criterion(double) const { return 8.0; }
};

// The gcv evaluation along t bounds the rounding of each part of a frequency
// with that part's own residual and its own rounding estimate. Wherever it
// answers, its value keeps six digits; it answers at more than three of the
// points from t = 0.1 down by `step`.
template <class Problem>
void expect_defined_only_where_the_digits_hold(const Problem& problem, std::int64_t k,
                                               double step) {
  auto evaluation = detail::make_gcv_shared_penalty_evaluation(problem.rotated(), k);
  ASSERT_NE(evaluation, nullptr);
  // Only the evaluation along t answers.
  auto nowhere = std::make_unique<quarn::test_support::function_objective>();
  nowhere->value = [](quarn::point_view) { return std::nan(""); };
  nowhere->gradient = [](quarn::point_view, quarn::gradient_view) {};
  nowhere->hessian = [](quarn::point_view, quarn::hessian_view) {};
  detail::shared_penalty_objective objective{std::move(evaluation), std::move(nowhere)};
  int defined = 0;
  for (double t = 0.1; t > 1e-9; t /= step) {
    SCOPED_TRACE(testing::Message() << "t = " << t);
    double value = 0.0;
    if (!objective.compute_value({&t, 1}, &value)) continue;
    ++defined;
    EXPECT_NEAR(value, problem.criterion(t), 1e-6 * problem.criterion(t));
  }
  EXPECT_GT(defined, 3);
}

// Here the real parts, which have no residual, would let the evaluation
// keep values whose digits are gone.
TEST(GcvSharedPenaltyTest, ImaginaryPartsOfTheResidualsCountInTheLostDigits) {
  const odd_residual_problem problem;
  expect_defined_only_where_the_digits_hold(problem, problem.n, 1.5);
}

// Here the estimate of a frequency's real part would let the evaluation keep
// values whose imaginary part has lost its digits.
TEST(GcvSharedPenaltyTest, ImaginaryPartsHaveRoundingEstimatesOfTheirOwn) {
  for (const unsigned seed : {540u, 550u, 560u}) {
    SCOPED_TRACE(seed);
    const unpenalized_even_rows_problem problem{seed};
    expect_defined_only_where_the_digits_hold(problem, problem.penalized, 1.1);
  }
}

// The projection onto the unpenalized columns needs them independent; when
// they are not, the grouped criterion is left to decide.
TEST_P(SharedPenaltyTest, DependentUnpenalizedColumnsHaveNoSharedPenaltyEvaluation) {
  for (const double difference : {0.0, 1e-12}) {
    SCOPED_TRACE(testing::Message() << "difference " << difference);
    auto problem = make_problem({"", 20, 3, true, 2}, 81);
    // The last feature, unpenalized, is (almost) the unpenalized bias column.
    for (std::int64_t i = 0; i < problem.design.rows(); ++i) {
      problem.design(i, 2) = problem.design(i, 3) * (1.0 + difference * static_cast<double>(i));
    }
    const auto per_column = make_objective(GetParam(), problem);
    EXPECT_EQ(detail::make_shared_penalty_objective(per_column, problem.design.cols() - 2),
              nullptr);
  }
}

// The optimizer sees the same function, so its search ends where the
// grouped search ends, up to the rounding of the two evaluations.
TEST_P(SharedPenaltyTest, SearchEndsWhereTheGroupedSearchEnds) {
  for (const std::size_t index : {std::size_t{0}, std::size_t{2}, std::size_t{6}}) {
    const shared_case& c = cases()[index];
    SCOPED_TRACE(c.name);
    const auto problem = make_problem(c, 82 + static_cast<unsigned>(index));
    const std::int64_t k = problem.design.cols() - c.unpenalized;
    const auto per_column = make_objective(GetParam(), problem);
    const auto shared = detail::make_shared_penalty_objective(per_column, k);
    const auto grouped = one_group(per_column, k);
    const auto optimizer = quarn::make_trust_region_optimizer({.tolerance = 1e-4});
    const double start = 0.1;
    const auto expected = quarn::optimize(*optimizer, *grouped, {&start, 1});
    const auto actual = quarn::optimize(*optimizer, *shared, {&start, 1});
    EXPECT_EQ(actual.converged, expected.converged);
    EXPECT_NEAR(actual.x[0], expected.x[0], 1e-10 * std::abs(expected.x[0]));
    EXPECT_NEAR(actual.value, expected.value, 1e-13 * std::abs(expected.value));
  }
}

INSTANTIATE_TEST_SUITE_P(Criteria, SharedPenaltyTest,
                         testing::Values(criterion::loocv, criterion::gcv),
                         [](const testing::TestParamInfo<criterion>& info) {
                           return std::string{info.param == criterion::loocv ? "loocv" : "gcv"};
                         });

}  // namespace

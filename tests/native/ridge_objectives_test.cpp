// Properties that every ridge criterion shares, checked for each of them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "model/ridge_regression/gcv_objective.h"
#include "model/ridge_regression/loocv_objective.h"
#include "model/ridge_regression/range_risk_objective.h"
#include "n_array/n_array.h"
#include "test_support/dense_reference.h"
#include "test_support/finite_differences.h"
#include "test_support/ridge_problem.h"

namespace {

namespace detail = quarn::model::ridge_regression_detail;
using quarn::n_array;

// The three ridge criteria, each of which runs every parametrized test below.
enum class criterion { loocv, gcv, range_risk };

// Builds a new objective for each call, which the cache test relies on. The loocv objective
// receives moved copies of design and target, while gcv and range_risk take the target first and
// then the design.
std::unique_ptr<detail::ridge_regression_objective> make_objective(
    criterion c, const test_support::ridge_problem& problem) {
  switch (c) {
    case criterion::loocv: {
      n_array<double, 2> design = problem.design;
      n_array<double, 1> target = problem.target;
      return std::make_unique<detail::loocv_objective>(std::move(design), std::move(target));
    }
    case criterion::gcv:
      return std::make_unique<detail::gcv_objective>(problem.target, problem.design);
    case criterion::range_risk:
      return std::make_unique<detail::range_risk_objective>(problem.target, problem.design);
  }
  // Reached only for a value outside the three enumerators.
  return nullptr;
}

// Turns each parameter into the readable test-name suffix loocv, gcv or range_risk.
std::string criterion_name(const testing::TestParamInfo<criterion>& info) {
  switch (info.param) {
    case criterion::loocv:
      return "loocv";
    case criterion::gcv:
      return "gcv";
    case criterion::range_risk:
      return "range_risk";
  }
  return "unknown";
}

class RidgeObjectivesTest : public testing::TestWithParam<criterion> {};

// Shape of a generated problem and the evaluation point. features excludes any bias column, and
// x's length is the number of leading penalized columns.
struct point_case {
  std::int64_t rows;
  std::int64_t features;
  bool with_bias;
  std::vector<double> x;
};

// With a bias column, k = m - 1 leaves the bias unpenalized; k = m penalizes
// it too. Odd and even row counts differ for the Fourier rotation.
const std::vector<point_case>& point_cases() {
  // Static, so the list is built once and shared by both tests that loop over it. The fourth case
  // also checks a negative hyperparameter.
  static const std::vector<point_case> cases{
      {14, 3, true, {0.4, 1.2, 0.7}},
      {15, 3, true, {0.9, 0.3, 1.6, 0.5}},
      {11, 4, false, {0.6, 1.5, 0.25, 1.1}},
      {9, 2, true, {-0.8, 0.45}},
      // Enough rows for the leave-one-out sums to run over several blocks.
      {2501, 3, true, {0.4, 1.2, 0.7}},
  };
  return cases;
}

// Seeds count up from 40, so each case gets a different problem. The comparison of derivatives
// against finite differences is done by test_support.
TEST_P(RidgeObjectivesTest, DerivativesAgreeWithFiniteDifferences) {
  unsigned seed = 40;
  for (const point_case& c : point_cases()) {
    SCOPED_TRACE(testing::Message() << "n = " << c.rows << ", k = " << c.x.size());
    const auto problem = test_support::make_ridge_problem(c.rows, c.features, c.with_bias, seed++);
    const auto objective = make_objective(GetParam(), problem);
    test_support::expect_derivatives_match_differences(*objective, c.x);
  }
}

// compute_weights must match the dense reference to 1e-12 for every criterion and case, including
// the 2501-row one, with seeds counting up from 50.
TEST_P(RidgeObjectivesTest, WeightsSolveTheRegularizedNormalEquations) {
  unsigned seed = 50;
  for (const point_case& c : point_cases()) {
    SCOPED_TRACE(testing::Message() << "n = " << c.rows << ", k = " << c.x.size());
    const auto problem = test_support::make_ridge_problem(c.rows, c.features, c.with_bias, seed++);
    const auto objective = make_objective(GetParam(), problem);
    const std::int64_t m = problem.design.cols();
    n_array<double, 1> weights{m};
    ASSERT_TRUE(
        objective->compute_weights({c.x.data(), static_cast<std::int64_t>(c.x.size())}, weights));
    const test_support::dense_vector expected = test_support::ridge_weights(
        test_support::dense_matrix{problem.design.view()}, test_support::to_dense(problem.target),
        test_support::ridge_penalties(c.x, m));
    for (std::int64_t j = 0; j < m; ++j) {
      EXPECT_NEAR(weights(j), static_cast<double>(expected[j]), 1e-12) << "weight " << j;
    }
  }
}

// Negating every hyperparameter must leave the value and Hessian unchanged and flip the gradient's
// sign. The Hessian is flattened as 3 by 3, hence the index l + 3 * j.
TEST_P(RidgeObjectivesTest, SignOfTheHyperparametersDoesNotMatter) {
  const auto problem = test_support::make_ridge_problem(12, 3, true, 60);
  const auto objective = make_objective(GetParam(), problem);
  const std::vector<double> x{0.5, 1.3, 0.8};
  const std::vector<double> negated{-0.5, -1.3, -0.8};
  EXPECT_NEAR(test_support::value_at(*objective, negated), test_support::value_at(*objective, x),
              1e-14);
  const std::vector<double> gradient = test_support::gradient_at(*objective, x);
  const std::vector<double> negated_gradient = test_support::gradient_at(*objective, negated);
  const std::vector<double> hessian = test_support::hessian_at(*objective, x);
  const std::vector<double> negated_hessian = test_support::hessian_at(*objective, negated);
  for (std::size_t j = 0; j < x.size(); ++j) {
    EXPECT_NEAR(negated_gradient[j], -gradient[j], 1e-13);
    for (std::size_t l = 0; l < x.size(); ++l) {
      EXPECT_NEAR(negated_hessian[l + 3 * j], hessian[l + 3 * j], 1e-12);
    }
  }
}

// An objective may keep what it computed at its last point; whatever the
// order of the calls, every result equals that of a fresh objective asked
// only about that point.
TEST_P(RidgeObjectivesTest, ResultsDoNotDependOnWhatWasAskedBefore) {
  // 3 features plus a bias give 4 columns. Point 1 penalizes all four, while points 0 and 3, which
  // hold equal values, leave the bias free.
  const auto problem = test_support::make_ridge_problem(23, 3, true, 64);
  const std::vector<std::vector<double>> points{
      {0.5, 1.3, 0.8}, {0.5, 1.3, 0.8, 0.2}, {0.7, 0.4, 2.0}, {0.5, 1.3, 0.8}};
  enum class call { value, gradient, hessian, gradient_and_hessian, all };
  // The sequence returns to earlier points and mixes call kinds. For example, point 3 repeats
  // point 0 through a combined call, so any result kept from a previous call must equal a fresh
  // computation.
  const std::vector<std::pair<std::size_t, call>> sequence{
      {0, call::hessian}, {0, call::value},    {0, call::gradient}, {1, call::value},
      {1, call::all},     {2, call::gradient}, {0, call::value},    {3, call::gradient_and_hessian},
      {3, call::hessian}, {2, call::value},    {2, call::hessian},  {1, call::gradient}};
  struct results {
    double value = 0.0;
    std::vector<double> gradient;
    std::vector<double> hessian;
  };
  // Makes one call and returns all three slots. Slots that the call does not fill stay zero for
  // both objectives and so compare equal.
  const auto evaluate = [](detail::ridge_regression_objective& objective,
                           const std::vector<double>& x, call c) {
    const std::int64_t k = static_cast<std::int64_t>(x.size());
    results r{0.0, std::vector<double>(k), std::vector<double>(k * k)};
    const quarn::n_array_view<const double, 1> point{x.data(), k};
    const quarn::n_array_view<double, 1> gradient{r.gradient.data(), k};
    const quarn::n_array_view<double, 2> hessian{r.hessian.data(), k, k};
    switch (c) {
      case call::value:
        EXPECT_TRUE(objective.compute_value(point, &r.value));
        break;
      case call::gradient:
        EXPECT_TRUE(objective.compute_gradient(point, gradient));
        break;
      case call::hessian:
        EXPECT_TRUE(objective.compute_hessian(point, hessian));
        break;
      case call::gradient_and_hessian:
        EXPECT_TRUE(objective.compute_gradient_and_hessian(point, gradient, hessian));
        break;
      case call::all:
        EXPECT_TRUE(objective.compute_value_gradient_hessian(point, &r.value, gradient, hessian));
        break;
    }
    return r;
  };
  const auto objective = make_objective(GetParam(), problem);
  for (std::size_t step = 0; step < sequence.size(); ++step) {
    const auto [point, c] = sequence[step];
    SCOPED_TRACE(testing::Message() << "step " << step);
    const results kept = evaluate(*objective, points[point], c);
    // Exact equality, not a tolerance: the kept objective must produce the same bits as a new one.
    const results fresh = evaluate(*make_objective(GetParam(), problem), points[point], c);
    EXPECT_EQ(kept.value, fresh.value);
    EXPECT_EQ(kept.gradient, fresh.gradient);
    EXPECT_EQ(kept.hessian, fresh.hessian);
  }
}

// A NaN hyperparameter leaves nothing to factor; one whose square, the
// penalty, is beyond the double range no longer shapes the criterion.
TEST_P(RidgeObjectivesTest, UnfactorablePointIsUndefinedAndLeavesOutputsAlone) {
  const auto problem = test_support::make_ridge_problem(10, 2, false, 61);
  const auto objective = make_objective(GetParam(), problem);
  constexpr double infinity = std::numeric_limits<double>::infinity();
  // 1e300 squared overflows. -1.35e154 squared is about 1.82e308, just past the double maximum of
  // about 1.797e308.
  for (const double bad :
       {std::numeric_limits<double>::quiet_NaN(), infinity, -infinity, 1e300, -1.35e154}) {
    SCOPED_TRACE(testing::Message() << "x_1 = " << bad);
    const std::vector<double> x{0.5, bad};
    // Every failed call, compute_weights included, must leave its output exactly at this sentinel.
    constexpr double untouched = 123.0;
    double value = untouched;
    std::vector<double> gradient(2, untouched);
    std::vector<double> hessian(4, untouched);
    std::vector<double> weights(2, untouched);
    EXPECT_FALSE(objective->compute_value({x.data(), 2}, &value));
    EXPECT_FALSE(objective->compute_gradient({x.data(), 2}, {gradient.data(), 2}));
    EXPECT_FALSE(objective->compute_hessian({x.data(), 2}, {hessian.data(), 2, 2}));
    EXPECT_FALSE(objective->compute_weights({x.data(), 2}, {weights.data(), 2}));
    EXPECT_EQ(value, untouched);
    for (const auto* output : {&gradient, &hessian, &weights}) {
      for (const double e : *output) EXPECT_EQ(e, untouched);
    }
  }
}

// The optimizer relies on undefined results for values that are not finite.
TEST_P(RidgeObjectivesTest, OverflowingResultsAreUndefined) {
  auto problem = test_support::make_ridge_problem(8, 2, false, 62);
  // A target scaled by 1e200 gives residuals whose squares, near 1e400, cannot be finite doubles.
  for (double& e : problem.target) e *= 1e200;
  const auto objective = make_objective(GetParam(), problem);
  const std::vector<double> x{0.5, 0.5};
  double value = 0.0;
  std::vector<double> gradient(2);
  std::vector<double> hessian(4);
  EXPECT_FALSE(objective->compute_value({x.data(), 2}, &value));
  EXPECT_FALSE(objective->compute_gradient({x.data(), 2}, {gradient.data(), 2}));
  EXPECT_FALSE(objective->compute_hessian({x.data(), 2}, {hessian.data(), 2, 2}));
}

TEST_P(RidgeObjectivesTest, DesignWithFewerRowsThanColumnsIsRejected) {
  // 3 rows and 3 features plus a bias give 4 columns. Each criterion's constructor must throw
  // runtime_error with exactly this message.
  const auto problem = test_support::make_ridge_problem(3, 3, true, 63);
  try {
    make_objective(GetParam(), problem);
    FAIL() << "no error for 3 rows and 4 columns";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string{error.what()},
              "number of features must be less than the number of data points");
  }
}

// The columns reordered and some of them negated: column j of the result is
// sign[j] times column order[j] of the design. The trailing unpenalized
// columns are among them only when `order` covers them.
test_support::ridge_problem reorder_columns(const test_support::ridge_problem& problem,
                                            const std::vector<std::int64_t>& order,
                                            const std::vector<double>& sign) {
  // Starts from copies of design and target, so columns beyond order.size() keep their values and
  // their place.
  test_support::ridge_problem result{problem.design, problem.target};
  for (std::size_t j = 0; j < order.size(); ++j) {
    for (std::int64_t i = 0; i < problem.design.rows(); ++i) {
      result.design(i, static_cast<std::int64_t>(j)) = sign[j] * problem.design(i, order[j]);
    }
  }
  return result;
}

std::vector<double> reorder_point(const std::vector<double>& x,
                                  const std::vector<std::int64_t>& order) {
  std::vector<double> result(x.size());
  // Each point entry moves with its column: result[j] is x[order[j]], matching column j of
  // reorder_columns.
  for (std::size_t j = 0; j < x.size(); ++j) result[j] = x[static_cast<std::size_t>(order[j])];
  return result;
}

// Every column carries its own penalty and nothing else ties it to its
// place, so a criterion is a function of the data: reordering or negating
// columns, with the point reordered alike, leaves its value alone up to
// rounding. Checked over many random designs, since the library's choices
// that once leaked into the value change with the data.
TEST_P(RidgeObjectivesTest, ValueDoesNotDependOnTheOrderOrSignsOfTheColumns) {
  struct reorder_case {
    std::int64_t rows;
    std::int64_t features;
    bool with_bias;
    std::int64_t penalized;  // k; the columns after it keep their place
  };
  // In {12, 4, true, 5}, k = 5 reaches the bias column. The other cases with a bias leave it
  // unpenalized.
  const std::vector<reorder_case> cases{
      {8, 3, false, 3}, {13, 4, true, 4}, {12, 4, true, 5}, {30, 6, true, 6}, {7, 6, false, 6}};
  unsigned seed = 900;
  for (const reorder_case& c : cases) {
    const std::int64_t k = c.penalized;
    // Three permutations of the first k columns: a reversal, a rotation by one and a swap of the
    // first two. For k = 4 these are {3,2,1,0}, {1,2,3,0} and {1,0,2,3}.
    std::vector<std::vector<std::int64_t>> orders(3, std::vector<std::int64_t>(k));
    for (std::int64_t j = 0; j < k; ++j) {
      orders[0][j] = k - 1 - j;
      orders[1][j] = (j + 1) % k;
      orders[2][j] = j < 2 ? 1 - j : j;
    }
    std::vector<double> negate_second(k, 1.0);
    negate_second[1] = -1.0;
    // The sign patterns either negate no column or negate column 1 only.
    const std::vector<std::vector<double>> signs{std::vector<double>(k, 1.0), negate_second};
    for (int trial = 0; trial < 25; ++trial, ++seed) {
      SCOPED_TRACE(testing::Message() << "n = " << c.rows << ", k = " << k << ", seed " << seed);
      const auto problem = test_support::make_ridge_problem(c.rows, c.features, c.with_bias, seed);
      std::mt19937 generator{seed};
      // Hyperparameters are drawn from [0.2, 2.5), away from zero, by a generator seeded like the
      // problem.
      std::uniform_real_distribution<double> uniform{0.2, 2.5};
      std::vector<double> distinct(k);
      for (double& e : distinct) e = uniform(generator);
      // Two groups of columns sharing a penalty each, as a grouped fit asks.
      std::vector<double> grouped(k);
      // Even columns share distinct[0] and odd columns share distinct[1].
      for (std::int64_t j = 0; j < k; ++j) grouped[j] = j % 2 == 0 ? distinct[0] : distinct[1];
      const auto objective = make_objective(GetParam(), problem);
      for (const auto& order : orders) {
        for (const auto& sign : signs) {
          const auto reordered = make_objective(GetParam(), reorder_columns(problem, order, sign));
          for (const auto* x : {&distinct, &grouped}) {
            const double expected = test_support::value_at(*objective, *x);
            // The tolerance is relative, at 1e-10 of the value, and becomes absolute for values
            // smaller than 1.
            EXPECT_NEAR(test_support::value_at(*reordered, reorder_point(*x, order)), expected,
                        1e-10 * std::max(1.0, std::abs(expected)));
          }
        }
      }
    }
  }
}

// Instantiates every TEST_P above once for each criterion, naming the runs with criterion_name.
INSTANTIATE_TEST_SUITE_P(Criteria, RidgeObjectivesTest,
                         testing::Values(criterion::loocv, criterion::gcv, criterion::range_risk),
                         criterion_name);

}  // namespace

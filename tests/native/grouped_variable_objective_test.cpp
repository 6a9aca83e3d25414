/*
 * Checks quarn::grouped_variable_objective, which wraps an inner second_order_objective, in these
 * tests one of five variables, and a mapping giving each inner variable a group id, and presents
 * an objective over one variable per group. The tests treat it as setting every inner variable to
 * its group's outer value. By the chain rule the outer gradient then sums the inner gradient
 * within each group, and the outer Hessian sums inner Hessian entries over pairs of groups; the
 * tests expect only its lower triangle to be written. test_objective logs the inner operations
 * that run, so the tests can see that each outer operation reaches the inner one of the same kind,
 * that a failed inner result writes nothing, and which hooks pass through. Derivatives are checked
 * against finite differences, exact reference sums, compensated summation and an equivalent sorted
 * mapping.
 */
#include "optimization/grouped_variable_objective.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "test_support/scratch_arena.h"
#include "test_support/vector_views.h"

namespace {

using quarn::const_gradient_view;
using quarn::const_hessian_view;
using quarn::gradient_view;
using quarn::group_mapping_view;
using quarn::grouped_variable_objective;
using quarn::hessian_view;
using quarn::n_array;
using quarn::point_view;
using quarn::test_support::in_scratch_arena;
using quarn::test_support::to_n_array;

// Filler for outputs, so an entry an operation must not write is caught by comparing against it.
constexpr double untouched = -12345.0;

// A smooth non-quadratic function of five variables with couplings between
// every pair of neighbouring groups used below:
//   exp(x0 + x1/2) + x0 x2^2 + sin(x3) x4 + x1^4/4 + x2 x3 x4.
// It records which of its operations were entered, and can be told to
// report every quantity as undefined.
class test_objective : public quarn::second_order_objective {
 public:
  // When false, every compute operation returns false without writing, which exercises the failure
  // paths.
  bool defined = true;
  std::vector<std::string> calls;
  // Copies of what the last on_trial_point_grouped call received.
  std::vector<std::int64_t> grouped_trial_mapping;
  std::vector<double> grouped_trial_point;
  // Addresses of the points last passed to compute_value and compute_gradient, used to test where
  // the expanded point lives.
  const double* last_value_point = nullptr;
  const double* last_gradient_point = nullptr;

  static double value_at(point_view x) {
    return std::exp(x[0] + 0.5 * x[1]) + x[0] * x[2] * x[2] + std::sin(x[3]) * x[4] +
           0.25 * std::pow(x[1], 4) + x[2] * x[3] * x[4];
  }

  bool compute_value(point_view x, double* value) override {
    calls.push_back("value");
    last_value_point = x.data();
    if (defined) *value = value_at(x);
    return defined;
  }
  bool compute_gradient(point_view x, gradient_view g) override {
    calls.push_back("gradient");
    last_gradient_point = x.data();
    if (!defined) return false;
    const double e = std::exp(x[0] + 0.5 * x[1]);
    g[0] = e + x[2] * x[2];
    g[1] = 0.5 * e + std::pow(x[1], 3);
    g[2] = 2.0 * x[0] * x[2] + x[3] * x[4];
    g[3] = std::cos(x[3]) * x[4] + x[2] * x[4];
    g[4] = std::sin(x[3]) + x[2] * x[3];
    return true;
  }
  // The combined operations log their own name and then defer to the base class, so calls.front()
  // names the kind of operation the grouped objective asked for.
  bool compute_value_and_gradient(point_view x, double* value, gradient_view g) override {
    calls.push_back("value_and_gradient");
    return second_order_objective::compute_value_and_gradient(x, value, g);
  }
  bool compute_hessian(point_view x, hessian_view h) override {
    calls.push_back("hessian");
    if (!defined) return false;
    const double e = std::exp(x[0] + 0.5 * x[1]);
    // Lower triangle only; the upper one is filled with junk that a correct
    // reduction never reads.
    const double lower[5][5] = {{e, 0, 0, 0, 0},
                                {0.5 * e, 0.25 * e + 3.0 * x[1] * x[1], 0, 0, 0},
                                {2.0 * x[2], 0.0, 2.0 * x[0], 0, 0},
                                {0.0, 0.0, x[4], -std::sin(x[3]) * x[4], 0},
                                {0.0, 0.0, x[3], std::cos(x[3]) + x[2], 0.0}};
    // Each lower entry is a second derivative of value_at; row 4, column 3 is d2/dx3dx4 = cos(x3)
    // + x2, which links x3 and x4 across groups in several mappings below.
    for (int j = 0; j < 5; ++j) {
      for (int i = 0; i < 5; ++i) h(i, j) = i >= j ? lower[i][j] : 1e6;
    }
    return true;
  }
  bool compute_gradient_and_hessian(point_view x, gradient_view g, hessian_view h) override {
    calls.push_back("gradient_and_hessian");
    return second_order_objective::compute_gradient_and_hessian(x, g, h);
  }
  bool compute_value_gradient_hessian(point_view x, double* value, gradient_view g,
                                      hessian_view h) override {
    calls.push_back("value_gradient_hessian");
    return second_order_objective::compute_value_gradient_hessian(x, value, g, h);
  }
  void on_trial_point(point_view) override { calls.push_back("on_trial_point"); }
  void on_trial_point_grouped(group_mapping_view mapping, point_view y) override {
    calls.push_back("on_trial_point_grouped");
    grouped_trial_mapping.assign(mapping.begin(), mapping.end());
    grouped_trial_point.assign(y.begin(), y.end());
  }
  void on_iteration(double, point_view, const_gradient_view, const_hessian_view) override {
    calls.push_back("on_iteration");
  }
  // adjust_point answers true and accept_convergence false, the opposite of what the hooks test
  // expects from the grouped objective, so a forwarded call would change the result as well as the
  // log.
  bool adjust_point(quarn::n_array_view<double, 1>, double*, gradient_view, hessian_view) override {
    calls.push_back("adjust_point");
    return true;
  }
  bool accept_convergence(double, point_view, const_gradient_view, bool,
                          const_hessian_view) override {
    calls.push_back("accept_convergence");
    return false;
  }
};

n_array<std::int64_t, 1> make_mapping(const std::vector<std::int64_t>& groups) {
  return to_n_array(groups);
}

// The group count is one more than the largest id; for {2, 2, 0, 1, 0} it is 3.
std::int64_t group_count(const std::vector<std::int64_t>& groups) {
  std::int64_t k = 0;
  for (const std::int64_t g : groups) k = std::max(k, g + 1);
  return k;
}

// Keeps a typed pointer to the inner objective beside the wrapper, so tests can set its defined
// flag and read its call log.
struct grouped_fixture {
  explicit grouped_fixture(const std::vector<std::int64_t>& groups)
      : inner{std::make_shared<test_objective>()},
        objective{make_mapping(groups), inner},
        k{group_count(groups)} {}

  std::shared_ptr<test_objective> inner;
  grouped_variable_objective objective;
  std::int64_t k;
};

// For k = 3 the point is (0.3, -0.15, -0.6), so no two groups share a value.
n_array<double, 1> outer_point(std::int64_t k) {
  n_array<double, 1> y{k};
  for (std::int64_t c = 0; c < k; ++c) y[c] = 0.3 - 0.45 * static_cast<double>(c);
  return y;
}

// Entries start at untouched, so any entry an operation leaves unwritten can be detected.
n_array<double, 1> filled_vector(std::int64_t n) {
  n_array<double, 1> v{n};
  for (double& e : v) e = untouched;
  return v;
}

n_array<double, 2> filled_matrix(std::int64_t n) {
  n_array<double, 2> m{n, n};
  for (double& e : m) e = untouched;
  return m;
}

// Central difference of f along every coordinate of y.
n_array<double, 1> numerical_gradient(const std::function<double(point_view)>& f, point_view y) {
  // The truncation error of a central difference shrinks with the step squared, while rounding
  // error grows as the step shrinks; 1e-5 sits between the two.
  const double step = 1e-5;
  n_array<double, 1> g{y.size()};
  n_array<double, 1> shifted{y.size()};
  for (std::int64_t c = 0; c < y.size(); ++c) {
    // shifted is reset from y for each coordinate, so only coordinate c differs from y.
    for (std::int64_t i = 0; i < y.size(); ++i) shifted[i] = y[i];
    shifted[c] = y[c] + step;
    const double up = f(shifted);
    shifted[c] = y[c] - step;
    const double down = f(shifted);
    g[c] = (up - down) / (2.0 * step);
  }
  return g;
}

class GroupedDerivativeTest : public testing::TestWithParam<std::vector<std::int64_t>> {};

// The gradient is checked against differences of the outer value, then each Hessian column c
// against differences of gradient entry c, which match by symmetry; entries above the diagonal
// must still hold untouched, so the outer Hessian writes its lower triangle alone.
TEST_P(GroupedDerivativeTest, GradientAndHessianMatchFiniteDifferences) {
  grouped_fixture f{GetParam()};
  const n_array<double, 1> y = outer_point(f.k);

  const auto value = [&](point_view p) {
    double v = 0.0;
    EXPECT_TRUE(f.objective.compute_value(p, &v));
    return v;
  };
  n_array<double, 1> gradient = filled_vector(f.k);
  ASSERT_TRUE(f.objective.compute_gradient(y, gradient));
  const n_array<double, 1> expected_gradient = numerical_gradient(value, y);
  for (std::int64_t c = 0; c < f.k; ++c) EXPECT_NEAR(gradient[c], expected_gradient[c], 1e-7);

  n_array<double, 2> hessian = filled_matrix(f.k);
  ASSERT_TRUE(f.objective.compute_hessian(y, hessian));
  for (std::int64_t c = 0; c < f.k; ++c) {
    const auto gradient_entry = [&](point_view p) {
      n_array<double, 1> g{f.k};
      EXPECT_TRUE(f.objective.compute_gradient(p, g));
      return g[c];
    };
    const n_array<double, 1> column = numerical_gradient(gradient_entry, y);
    for (std::int64_t r = 0; r < f.k; ++r) {
      if (r >= c) {
        EXPECT_NEAR(hessian(r, c), column[r], 1e-7) << "(" << r << ", " << c << ")";
      } else {
        EXPECT_EQ(hessian(r, c), untouched) << "upper entry (" << r << ", " << c << ")";
      }
    }
  }
}

// Every combined operation reduces exactly as the single ones do.
TEST_P(GroupedDerivativeTest, CombinedOperationsAgreeWithSingleOnes) {
  // Values and entries are compared with exact equality, so the combined calls must reduce in
  // exactly the same way as the single ones.
  grouped_fixture f{GetParam()};
  const n_array<double, 1> y = outer_point(f.k);
  double value = 0.0;
  n_array<double, 1> gradient = filled_vector(f.k);
  n_array<double, 2> hessian = filled_matrix(f.k);
  ASSERT_TRUE(f.objective.compute_value(y, &value));
  ASSERT_TRUE(f.objective.compute_gradient(y, gradient));
  ASSERT_TRUE(f.objective.compute_hessian(y, hessian));

  double value2 = 0.0;
  n_array<double, 1> gradient2 = filled_vector(f.k);
  ASSERT_TRUE(f.objective.compute_value_and_gradient(y, &value2, gradient2));
  EXPECT_EQ(value2, value);
  EXPECT_THAT(gradient2, testing::ElementsAreArray(gradient.begin(), gradient.end()));

  n_array<double, 1> gradient3 = filled_vector(f.k);
  n_array<double, 2> hessian3 = filled_matrix(f.k);
  ASSERT_TRUE(f.objective.compute_gradient_and_hessian(y, gradient3, hessian3));
  EXPECT_THAT(gradient3, testing::ElementsAreArray(gradient.begin(), gradient.end()));
  EXPECT_THAT(hessian3, testing::ElementsAreArray(hessian.begin(), hessian.end()));

  double value4 = 0.0;
  n_array<double, 1> gradient4 = filled_vector(f.k);
  n_array<double, 2> hessian4 = filled_matrix(f.k);
  ASSERT_TRUE(f.objective.compute_value_gradient_hessian(y, &value4, gradient4, hessian4));
  EXPECT_EQ(value4, value);
  EXPECT_THAT(gradient4, testing::ElementsAreArray(gradient.begin(), gradient.end()));
  EXPECT_THAT(hessian4, testing::ElementsAreArray(hessian.begin(), hessian.end()));
}

// All variables in one group, the identity, and two unordered three-group mappings: {1, 0, 1, 2,
// 0} puts variables 1 and 4 in group 0, and {2, 2, 0, 1, 0} puts variables 2 and 4 there.
INSTANTIATE_TEST_SUITE_P(Mappings, GroupedDerivativeTest,
                         testing::Values(std::vector<std::int64_t>{0, 0, 0, 0, 0},
                                         std::vector<std::int64_t>{0, 1, 2, 3, 4},
                                         std::vector<std::int64_t>{1, 0, 1, 2, 0},
                                         std::vector<std::int64_t>{2, 2, 0, 1, 0}));

// The inner gradient and Hessian at the expanded point, the Hessian made full.
struct inner_derivatives {
  std::vector<double> gradient;
  std::vector<std::vector<double>> hessian;
};

// Expands y through the wrapper, then evaluates a separate test_objective so the wrapper's inner
// log is untouched, and mirrors the lower triangle upward because test_objective fills the upper
// one with 1e6.
inner_derivatives inner_at(const grouped_fixture& f, point_view y) {
  n_array<double, 1> x{5};
  f.objective.expand_point(y, x);
  test_objective reference;
  n_array<double, 1> g{5};
  n_array<double, 2> h{5, 5};
  reference.compute_gradient(x, g);
  reference.compute_hessian(x, h);
  inner_derivatives d{{g.begin(), g.end()}, std::vector<std::vector<double>>(5)};
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 5; ++j) d.hessian[i].push_back(i >= j ? h(i, j) : h(j, i));
  }
  return d;
}

// With one variable per group the reduction has nothing to add, so the gradient and the lower
// Hessian must equal the inner ones exactly.
TEST(GroupedVariableObjectiveTest, IdentityMappingReproducesInnerDerivatives) {
  grouped_fixture f{{0, 1, 2, 3, 4}};
  const n_array<double, 1> y = outer_point(5);
  const inner_derivatives d = inner_at(f, y);
  n_array<double, 1> gradient{5};
  n_array<double, 2> hessian = filled_matrix(5);
  ASSERT_TRUE(f.objective.compute_gradient_and_hessian(y, gradient, hessian));
  EXPECT_THAT(gradient, testing::ElementsAreArray(d.gradient));
  for (int c = 0; c < 5; ++c) {
    for (int r = c; r < 5; ++r) EXPECT_EQ(hessian(r, c), d.hessian[r][c]);
  }
}

// With every variable in group 0 each inner variable moves with y0, so the outer gradient is the
// sum of all five inner entries and the outer Hessian the sum of all 25 full entries, both
// triangles included.
TEST(GroupedVariableObjectiveTest, SingleGroupSumsInnerDerivatives) {
  grouped_fixture f{{0, 0, 0, 0, 0}};
  const n_array<double, 1> y = outer_point(1);
  const inner_derivatives d = inner_at(f, y);
  double gradient_sum = 0.0;
  double hessian_sum = 0.0;
  for (int i = 0; i < 5; ++i) {
    gradient_sum += d.gradient[i];
    for (int j = 0; j < 5; ++j) hessian_sum += d.hessian[i][j];
  }
  n_array<double, 1> gradient{1};
  n_array<double, 2> hessian{1, 1};
  ASSERT_TRUE(f.objective.compute_gradient_and_hessian(y, gradient, hessian));
  EXPECT_NEAR(gradient[0], gradient_sum, 1e-13);
  EXPECT_NEAR(hessian(0, 0), hessian_sum, 1e-13);
}

// A quadratic whose gradient is fixed and whose Hessian's lower triangle is
// given by `hessian_lower` (column-major, 3 x 3).
class fixed_derivatives_objective : public quarn::second_order_objective {
 public:
  fixed_derivatives_objective(std::vector<double> gradient, std::vector<double> hessian_lower)
      : gradient_{std::move(gradient)}, hessian_lower_{std::move(hessian_lower)} {}

  bool compute_value(point_view, double* value) override {
    *value = 0.0;
    return true;
  }
  bool compute_gradient(point_view, gradient_view g) override {
    for (std::size_t i = 0; i < gradient_.size(); ++i)
      g[static_cast<std::int64_t>(i)] = gradient_[i];
    return true;
  }
  // Copies the values into the view's storage as given; in the column-major layout index 1 is
  // entry (1, 0) and index 8 is entry (2, 2).
  bool compute_hessian(point_view, hessian_view h) override {
    for (std::size_t i = 0; i < hessian_lower_.size(); ++i) {
      h.data()[i] = hessian_lower_[i];
    }
    return true;
  }

 private:
  std::vector<double> gradient_;
  std::vector<double> hessian_lower_;
};

// The Hessian's group sum is 1e16 at (0, 0), 0.5 at (1, 0) counted once per triangle to make 1,
// and -1e16 at (2, 2). Near 1e16 doubles are 2 apart, so a plain sum rounds 1e16 + 1 back to 1e16
// and ends at 0.
TEST(GroupedVariableObjectiveTest, ReductionsUseCompensatedSums) {
  // In one group both reductions add 1e16, 1 and -1e16 in this order; a
  // plain sum loses the 1.
  grouped_variable_objective objective{
      make_mapping({0, 0, 0}), std::make_shared<fixed_derivatives_objective>(
                                   std::vector{1e16, 1.0, -1e16},
                                   std::vector{1e16, 0.5, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, -1e16})};
  const n_array<double, 1> y = outer_point(1);
  n_array<double, 1> gradient{1};
  n_array<double, 2> hessian{1, 1};
  ASSERT_TRUE(objective.compute_gradient_and_hessian(y, gradient, hessian));
  EXPECT_EQ(gradient[0], 1.0);
  EXPECT_EQ(hessian(0, 0), 1.0);
}

// f with its inner variables listed in another order: inner variable i of
// this objective is variable order[i] of the test objective.
class permuted_objective : public quarn::second_order_objective {
 public:
  explicit permuted_objective(std::vector<int> order) : order_{std::move(order)} {}

  bool compute_value(point_view z, double* value) override {
    const n_array<double, 1> x = unpermute(z);
    return base_.compute_value(x, value);
  }
  bool compute_gradient(point_view z, gradient_view g) override {
    const n_array<double, 1> x = unpermute(z);
    n_array<double, 1> gx{5};
    base_.compute_gradient(x, gx);
    // Entry i of the permuted gradient is the base partial derivative of variable order[i].
    for (int i = 0; i < 5; ++i) g[i] = gx[order_[i]];
    return true;
  }
  bool compute_hessian(point_view z, hessian_view h) override {
    const n_array<double, 1> x = unpermute(z);
    n_array<double, 2> hx{5, 5};
    base_.compute_hessian(x, hx);
    for (int i = 0; i < 5; ++i) {
      for (int j = 0; j <= i; ++j) {
        // The base objective's upper triangle is junk, so each pair is read from the base lower
        // triangle, with the larger index as the row.
        const int a = std::max(order_[i], order_[j]);
        const int b = std::min(order_[i], order_[j]);
        h(i, j) = hx(a, b);
      }
    }
    return true;
  }

 private:
  n_array<double, 1> unpermute(point_view z) const {
    n_array<double, 1> x{5};
    // z lists the base variables in permuted order; writing z[i] to position order[i] restores the
    // base order.
    for (int i = 0; i < 5; ++i) x[order_[i]] = z[i];
    return x;
  }

  std::vector<int> order_;
  test_objective base_;
};

// With order {1, 4, 0, 2, 3} the permuted inner point is (x1, x4, x0, x2, x3), so groups 0, 0, 1,
// 1, 2 cover the same variables as the unordered mapping; 1e-13 allows for sums taken in another
// order, and the upper entries compare equal only if both stay untouched.
TEST(GroupedVariableObjectiveTest, UnorderedMappingMatchesSortedEquivalent) {
  // Groups 1, 0, 1, 2, 0; listing the inner variables by group (1, 4 | 0, 2 |
  // 3) gives the non-decreasing mapping 0, 0, 1, 1, 2 of the same function.
  grouped_fixture unordered{{1, 0, 1, 2, 0}};
  grouped_variable_objective sorted{
      make_mapping({0, 0, 1, 1, 2}),
      std::make_shared<permuted_objective>(std::vector{1, 4, 0, 2, 3})};
  const n_array<double, 1> y = outer_point(3);
  n_array<double, 1> gradient{3};
  n_array<double, 2> hessian = filled_matrix(3);
  n_array<double, 1> sorted_gradient{3};
  n_array<double, 2> sorted_hessian = filled_matrix(3);
  ASSERT_TRUE(unordered.objective.compute_gradient_and_hessian(y, gradient, hessian));
  ASSERT_TRUE(sorted.compute_gradient_and_hessian(y, sorted_gradient, sorted_hessian));
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(gradient[c], sorted_gradient[c], 1e-13);
    for (int r = 0; r < 3; ++r) EXPECT_NEAR(hessian(r, c), sorted_hessian(r, c), 1e-13);
  }
}

TEST(GroupedVariableObjectiveTest, UndefinedInnerResultLeavesOutputsUnwritten) {
  grouped_fixture f{{1, 0, 1, 2, 0}};
  // With defined false every inner compute returns false before writing anything.
  f.inner->defined = false;
  const n_array<double, 1> y = outer_point(3);
  double value = untouched;
  n_array<double, 1> gradient = filled_vector(3);
  n_array<double, 2> hessian = filled_matrix(3);

  // The same value, gradient and hessian are reused by all six calls, so the checks after the loop
  // cover every operation.
  const std::vector<std::pair<std::string, std::function<bool()>>> operations{
      {"value", [&] { return f.objective.compute_value(y, &value); }},
      {"gradient", [&] { return f.objective.compute_gradient(y, gradient); }},
      {"value_and_gradient",
       [&] { return f.objective.compute_value_and_gradient(y, &value, gradient); }},
      {"hessian", [&] { return f.objective.compute_hessian(y, hessian); }},
      {"gradient_and_hessian",
       [&] { return f.objective.compute_gradient_and_hessian(y, gradient, hessian); }},
      {"value_gradient_hessian",
       [&] { return f.objective.compute_value_gradient_hessian(y, &value, gradient, hessian); }},
  };
  for (const auto& [name, operation] : operations) {
    f.inner->calls.clear();
    EXPECT_FALSE(operation()) << name;
    // Each grouped operation goes to the inner operation of the same kind.
    ASSERT_FALSE(f.inner->calls.empty()) << name;
    EXPECT_EQ(f.inner->calls.front(), name);
  }
  EXPECT_EQ(value, untouched);
  EXPECT_THAT(gradient, testing::Each(untouched));
  EXPECT_THAT(hessian, testing::Each(untouched));
}

// The outer adjust_point returns false and accept_convergence true, unlike the inner answers, and
// the log stays empty, so those hooks and a direct on_trial_point_grouped stay in the wrapper.
// Only on_trial_point reaches the inner objective, as on_trial_point_grouped with the wrapper's
// mapping and the outer point unchanged.
TEST(GroupedVariableObjectiveTest, HooksStayOutsideExceptTrialPoint) {
  grouped_fixture f{{1, 0, 1, 2, 0}};
  n_array<double, 1> y = outer_point(3);
  n_array<double, 1> gradient{3};
  n_array<double, 2> hessian{3, 3};
  double value = 0.0;
  ASSERT_TRUE(f.objective.compute_value_gradient_hessian(y, &value, gradient, hessian));
  // Drops the calls made while computing, so only the hooks are logged.
  f.inner->calls.clear();

  f.objective.on_iteration(value, y, gradient, hessian);
  EXPECT_FALSE(f.objective.adjust_point(y, &value, gradient, hessian));
  EXPECT_TRUE(f.objective.accept_convergence(value, y, gradient, false, hessian));
  f.objective.on_trial_point_grouped(group_mapping_view{}, y);
  EXPECT_TRUE(f.inner->calls.empty());

  f.objective.on_trial_point(y);
  EXPECT_THAT(f.inner->calls, testing::ElementsAre("on_trial_point_grouped"));
  EXPECT_THAT(f.inner->grouped_trial_mapping, testing::ElementsAre(1, 0, 1, 2, 0));
  EXPECT_THAT(f.inner->grouped_trial_point, testing::ElementsAreArray(y.begin(), y.end()));
}

// The inner value evaluation must receive a point outside the scratch arena, while the inner
// gradient evaluation receives one inside it; last_value_point and last_gradient_point hold those
// addresses.
TEST(GroupedVariableObjectiveTest, OnlyValueEvaluationsExpandOutsideScratchMemory) {
  grouped_fixture f{{1, 0, 1, 2, 0}};
  const n_array<double, 1> y = outer_point(3);
  double value = 0.0;
  n_array<double, 1> gradient{3};
  ASSERT_TRUE(f.objective.compute_value(y, &value));
  ASSERT_TRUE(f.objective.compute_gradient(y, gradient));

  EXPECT_FALSE(in_scratch_arena(f.inner->last_value_point));
  EXPECT_TRUE(in_scratch_arena(f.inner->last_gradient_point));
}

}  // namespace

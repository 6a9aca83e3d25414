/*
 * Tests the bridge regularizer. It penalizes each grouped weight by a^2 |w|^p, with p = c^2 + 1
 * taken from the group's hyperparameters (a, c). Below the threshold it replaces the power by a
 * polynomial, and it skips weights fixed to a value. Helpers gather the value and the four weight
 * derivatives, and run the dense per-weight operations and the sparse hyperparameter derivatives
 * through member pointers. Cases cover exact squares, agreement at the threshold, the slope at
 * signed zero, fixed variables, the row layout of two groups, a mapping with no groups, NaN
 * weights and an unsmoothed zero weight.
 */
#include "model/bridge_regularizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "test_support/regularizer_checks.h"

namespace {

using quarn::sparse_matrix;
using quarn::model::bridge_regularizer;
using quarn::model::regularizer;
using quarn::model::regularizer_status;
using quarn::model::variable_assignment;
using quarn::model::variable_mapping;
using quarn::test_support::run_dense;
using quarn::test_support::sparse_result;
using quarn::test_support::sparse_sentinel;
using quarn::test_support::to_dense;
using quarn::test_support::view_of;
using dense_op = quarn::test_support::dense_operation;
using sparse_op = quarn::test_support::sparse_operation;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Each assignment is either an integer group index or a double at which the weight is fixed; the
// threshold defaults to 0.01.
bridge_regularizer make_bridge(const std::vector<variable_assignment>& assignments,
                               double threshold = 0.01) {
  return bridge_regularizer{
      variable_mapping{static_cast<std::int64_t>(assignments.size()), assignments.data()},
      threshold};
}

// The derivatives in w, applied in increasing order, each giving one entry per weight.
const dense_op dense_chain[] = {&regularizer::compute_gradient, &regularizer::compute_hessian,
                                &regularizer::compute_third_derivative,
                                &regularizer::compute_fourth_derivative};

// Derivatives with respect to the hyperparameters, each written as a sparse matrix whose columns
// are weights.
const sparse_op sparse_operations[] = {
    &regularizer::compute_gradient_hyperparameter_jacobian,
    &regularizer::compute_gradient_hyperparameter_hessian,
    &regularizer::compute_hessian_hyperparameter_jacobian,
    &regularizer::compute_hessian_hyperparameter_hessian,
    &regularizer::compute_third_derivative_hyperparameter_jacobian};

double value_of(const regularizer& penalty, const std::vector<double>& theta,
                const std::vector<double>& w) {
  // Starts at NaN, so a value the call never writes cannot pass as a real one.
  double value = nan;
  EXPECT_TRUE(penalty.compute_value(view_of(theta), view_of(w), value));
  return value;
}

// The value and the four w-derivatives at one weight.
std::vector<double> derivatives_at(const regularizer& penalty, const std::vector<double>& theta,
                                   double w) {
  // Index m of the result is the m-th derivative; index 0 is the value.
  std::vector<double> result{value_of(penalty, theta, {w})};
  for (const dense_op op : dense_chain) {
    result.push_back(run_dense(penalty, op, theta, {w}, regularizer_status::ok)[0]);
  }
  return result;
}

// With a = c = 1 the power is w^2, which the polynomial reproduces exactly.
TEST(BridgeRegularizer, SquareOnBothSidesOfTheThreshold) {
  // One variable in group 0, so there is one pair (a, c).
  const auto bridge = make_bridge({0L});
  EXPECT_EQ(bridge.num_hyperparameters(), 2);
  const std::vector<double> theta{1.0, 1.0};
  // 0.5 is above the threshold, so the results are w^2 = 0.25, 2w = 1, then 2, 0 and 0.
  EXPECT_EQ(derivatives_at(bridge, theta, 0.5), (std::vector<double>{0.25, 1.0, 2.0, 0.0, 0.0}));
  EXPECT_DOUBLE_EQ(value_of(bridge, theta, {0.01}), 1e-4);
  const auto smoothed = derivatives_at(bridge, theta, 0.005);
  const double expected[5] = {2.5e-5, 0.01, 2.0, 0.0, 0.0};
  // The m-th derivative of w^2 near t = 0.01 has size about t^(2-m), so each tolerance follows
  // that order.
  const double scale[5] = {1e-4, 1e-2, 1.0, 1e2, 1e4};  // the size of each order near t
  for (int m = 0; m < 5; ++m) EXPECT_NEAR(smoothed[m], expected[m], 1e-10 * scale[m]) << m;

  std::vector<double> start(4, nan);
  // Two groups take four hyperparameters, each started at 1, which gives p = 2.
  make_bridge({0L, 1L}).initial_hyperparameters({start.data(), 4});
  EXPECT_EQ(start, (std::vector<double>{1.0, 1.0, 1.0, 1.0}));
}

// The smoothed penalty and its first four derivatives are continuous at the
// threshold, against a^2 |w|^p and its derivatives computed here directly.
TEST(BridgeRegularizer, SmoothingMatchesThePowerAtTheThreshold) {
  const double t = 0.01;
  // c = 0, 0.6, -1.3 and 2 give p = 1, 1.36, 2.69 and 5; c enters only squared.
  for (const double c : {0.0, 0.6, -1.3, 2.0}) {
    SCOPED_TRACE(c);
    const auto bridge = make_bridge({0L}, t);
    const double a = 1.7;
    const std::vector<double> theta{a, c};
    const double p = c * c + 1.0;
    for (const double sign : {1.0, -1.0}) {
      // Just inside the threshold, on each side of zero.
      const auto below = derivatives_at(bridge, theta, sign * t * (1.0 - 1e-12));
      double falling = a * a;
      for (int m = 0; m < 5; ++m) {
        // falling is a^2 p (p-1)...(p-m+1), the factor of the m-th derivative of a^2 |w|^p; odd
        // orders carry the sign of w.
        const double power = (m % 2 ? sign : 1.0) * falling * std::pow(t, p - m);
        EXPECT_NEAR(below[m], power, 1e-7 * a * a * std::pow(t, 1.0 - m)) << "order " << m;
        falling *= p - m;
      }
    }
    // Above the threshold: the power itself.
    const auto above = derivatives_at(bridge, theta, -0.3);
    EXPECT_NEAR(above[0], a * a * std::pow(0.3, p), 1e-14);
    EXPECT_NEAR(above[1], -a * a * p * std::pow(0.3, p - 1), 1e-13);
  }
}

TEST(BridgeRegularizer, SlopeAtZeroWithAndWithoutSmoothing) {
  // a = 1.5 and c = 0 give a slope of a^2 = 2.25 away from zero.
  const std::vector<double> theta{1.5, 0.0};  // p = 1
  const std::vector<double> w{0.0, -0.0};
  // Without smoothing, the sign of zero picks the side: +0.0 gives +2.25 and -0.0 gives -2.25.
  EXPECT_EQ(run_dense(make_bridge({0L, 0L}, 0.0), &regularizer::compute_gradient, theta, w,
                      regularizer_status::ok),
            (std::vector<double>{2.25, -2.25}));
  // With smoothing, both zeros fall in the polynomial branch, whose slope at zero is 0.
  EXPECT_EQ(run_dense(make_bridge({0L, 0L}, 0.01), &regularizer::compute_gradient, theta, w,
                      regularizer_status::ok),
            (std::vector<double>{0.0, 0.0}));
}

// At w = 0 in the smoothing branch only the even orders survive; the
// Hessian is 2 a^2 k_0 / t^2, here with k_0 of the polynomial for |w|^2.
TEST(BridgeRegularizer, ZeroWeightInTheSmoothingBranch) {
  const auto bridge = make_bridge({0L, 0L});
  const std::vector<double> theta{2.0, 1.0};
  const std::vector<double> w{0.0, 0.0};
  EXPECT_EQ(run_dense(bridge, &regularizer::compute_gradient, theta, w, regularizer_status::ok),
            (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(
      run_dense(bridge, &regularizer::compute_third_derivative, theta, w, regularizer_status::ok),
      (std::vector<double>{0.0, 0.0}));
  const auto hessian =
      run_dense(bridge, &regularizer::compute_hessian, theta, w, regularizer_status::ok);
  // k_0 = t^2 for w^2, so the Hessian is 2 a^2.
  EXPECT_NEAR(hessian[0], 8.0, 1e-9);
  // Both weights share the group, so both get the same curvature.
  EXPECT_EQ(hessian[1], hessian[0]);
  // Both are odd orders in w, so at zero weights they store nothing: the status is zero and the
  // sentinel output is left as it was.
  for (const sparse_op op : {&regularizer::compute_gradient_hyperparameter_jacobian,
                             &regularizer::compute_third_derivative_hyperparameter_jacobian}) {
    sparse_sentinel out;
    EXPECT_EQ((bridge.*op)(view_of(theta), view_of(w), out.matrix), regularizer_status::zero);
    EXPECT_TRUE(out.untouched());
  }
}

// Fixed variables add nothing, whatever their value, and have no entries.
TEST(BridgeRegularizer, FixedVariablesAreNotPenalized) {
  const std::vector<double> theta{1.3, 0.8};
  const std::vector<double> w{0.4, -0.9, 0.006};
  // Variables 1 and 2 are fixed at 0.7 and 0.0, so their weights -0.9 and 0.006 are ignored, even
  // though 0.006 is below the threshold.
  const auto with_fixed = make_bridge({0L, 0.7, 0.0});
  const auto alone = make_bridge({0L});
  EXPECT_EQ(value_of(with_fixed, theta, w), value_of(alone, theta, {0.4}));
  for (const dense_op op : dense_chain) {
    const auto out = run_dense(with_fixed, op, theta, w, regularizer_status::ok);
    // Fixed variables get exact zeros in every dense derivative.
    EXPECT_EQ(out[1], 0.0);
    EXPECT_EQ(out[2], 0.0);
  }
  for (const sparse_op op : sparse_operations) {
    sparse_matrix out;
    ASSERT_EQ((with_fixed.*op)(view_of(theta), view_of(w), out), regularizer_status::ok);
    // Only variable 0 has entries in any sparse result.
    for (const std::int64_t column : out.column_indices()) EXPECT_EQ(column, 0);
  }
}

// Two groups: Jacobian rows a_0, a_1, c_0, c_1; of the ten packed rows only
// (a_g, a_g), (a_g, c_g) and (c_g, c_g) hold entries.
TEST(BridgeRegularizer, RowLayoutWithTwoGroups) {
  // Group 0 holds variables 1 and 4, group 1 holds variables 0 and 2, and variable 3 is fixed.
  const auto bridge = make_bridge({1L, 0L, 1L, 0.0, 0L});
  const std::vector<double> theta{0.9, 1.4, 0.7, -0.6};
  const std::vector<double> w{0.3, -0.8, 0.004, 0.5, 1.2};
  sparse_matrix jacobian;
  ASSERT_EQ(bridge.compute_hessian_hyperparameter_jacobian(view_of(theta), view_of(w), jacobian),
            regularizer_status::ok);
  EXPECT_EQ(jacobian.rows(), 4);
  EXPECT_EQ(jacobian.cols(), 5);
  // Two entries per row: a_0 and c_0 cover columns 1 and 4, while a_1 and c_1 cover columns 0 and
  // 2; no row mixes groups.
  EXPECT_EQ(std::vector<std::int64_t>(jacobian.row_offsets().begin(), jacobian.row_offsets().end()),
            (std::vector<std::int64_t>{0, 2, 4, 6, 8}));
  EXPECT_EQ(
      std::vector<std::int64_t>(jacobian.column_indices().begin(), jacobian.column_indices().end()),
      (std::vector<std::int64_t>{1, 4, 0, 2, 1, 4, 0, 2}));

  for (const sparse_op op : {&regularizer::compute_gradient_hyperparameter_hessian,
                             &regularizer::compute_hessian_hyperparameter_hessian}) {
    // The ten rows pack the upper triangle of hyperparameter pairs, ordered a_0, a_1, c_0, c_1,
    // row by row: (a_0,a_0), (a_0,a_1), (a_0,c_0), (a_0,c_1), (a_1,a_1) and so on. Pairs drawn
    // from different groups stay empty.
    const auto packed = sparse_result(bridge, op, theta, w, 10);
    const std::vector<long> members_of_row[10] = {{1, 4}, {},     {1, 4}, {}, {0, 2},
                                                  {},     {0, 2}, {1, 4}, {}, {0, 2}};
    for (std::int64_t row = 0; row < 10; ++row) {
      for (std::int64_t v = 0; v < 5; ++v) {
        bool member = false;
        for (const long m : members_of_row[row]) member |= m == v;
        // Every member entry must be nonzero and every other entry zero, including variable 2,
        // whose weight 0.004 lies in the smoothing branch.
        EXPECT_EQ(packed(row, v) != 0.0, member) << "row " << row << " column " << v;
      }
    }
  }
}

TEST(BridgeRegularizer, MappingWithoutGroups) {
  // Both variables are fixed, so there are no groups and no hyperparameters, and theta is empty.
  const auto bridge = make_bridge({0.0, 0.5});
  EXPECT_EQ(bridge.num_hyperparameters(), 0);
  const std::vector<double> theta;
  const std::vector<double> w{2.0, -4.0};
  EXPECT_EQ(value_of(bridge, theta, w), 0.0);
  for (const dense_op op : dense_chain) {
    EXPECT_EQ(run_dense(bridge, op, theta, w, regularizer_status::ok),
              (std::vector<double>{0.0, 0.0}));
  }
  for (const sparse_op op : sparse_operations) {
    sparse_sentinel out;
    // With no hyperparameter rows, every sparse operation reports zero and writes nothing.
    EXPECT_EQ((bridge.*op)(view_of(theta), view_of(w), out.matrix), regularizer_status::zero);
    EXPECT_TRUE(out.untouched());
  }
}

TEST(BridgeRegularizer, NanWeightTakesThePowerBranch) {
  const auto bridge = make_bridge({0L, 0L});
  const std::vector<double> theta{1.1, 0.9};
  const std::vector<double> w{0.3, nan};
  double value = 0.0;
  // The value call reports failure and its output is NaN.
  EXPECT_FALSE(bridge.compute_value(view_of(theta), view_of(w), value));
  EXPECT_TRUE(std::isnan(value));
  for (const dense_op op : dense_chain) {
    // Dense operations flag undefined, yet the finite weight's entry is still computed.
    const auto out = run_dense(bridge, op, theta, w, regularizer_status::undefined);
    EXPECT_TRUE(std::isfinite(out[0]));
  }
  for (const sparse_op op : sparse_operations) {
    sparse_matrix out;
    // The sparse operations report ok yet store the NaN in column 1, the NaN weight's column.
    ASSERT_EQ((bridge.*op)(view_of(theta), view_of(w), out), regularizer_status::ok);
    bool nan_stored = false;
    for (std::int64_t k = 0; k < out.values().size(); ++k) {
      nan_stored |= std::isnan(out.values()[k]) && out.column_indices()[k] == 1;
    }
    EXPECT_TRUE(nan_stored);
  }
}

// Without smoothing a zero weight with p below the order makes the power
// infinite: the dense result is undefined.
TEST(BridgeRegularizer, ZeroWeightWithoutSmoothing) {
  const auto bridge = make_bridge({0L}, 0.0);
  const std::vector<double> theta{1.0, 0.5};  // p = 1.25
  // The second derivative p (p-1) |w|^(p-2) is infinite at zero because p is below 2, so the call
  // must report undefined.
  run_dense(bridge, &regularizer::compute_hessian, theta, {0.0}, regularizer_status::undefined);
  // The value 0^p is still 0.
  EXPECT_EQ(value_of(bridge, theta, {0.0}), 0.0);
  // A power-branch derivative in c against its closed form.
  sparse_matrix out;
  ASSERT_EQ(bridge.compute_gradient_hyperparameter_jacobian(view_of(theta), view_of({0.4}), out),
            regularizer_status::ok);
  const auto dense = to_dense(out);
  const double p = 1.25;
  // Row 0 is d/da of a^2 p w^(p-1), which is 2 a p w^(p-1) with a = 1. Row 1 is d/dc, which is
  // w^(p-1) (1 + p ln w) times dp/dc = 2c = 1.
  EXPECT_NEAR(dense(0, 0), 2.0 * p * std::pow(0.4, p - 1), 1e-14);
  EXPECT_NEAR(dense(1, 0), 2.0 * 0.5 * std::pow(0.4, p - 1) * (1.0 + p * std::log(0.4)), 1e-14);
}

}  // namespace

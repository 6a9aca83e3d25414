/*
 * Checks a smoothed lasso penalty through the regularizer interface: each test builds a lasso from
 * a list of per-weight assignments, then calls its value method, its dense derivatives and its
 * sparse hyperparameter derivatives on small theta and w vectors. The expected numbers follow θ²
 * times |w| at or above the threshold and θ² times a smoothed curve below it. run_dense takes the
 * status each call must return, and a sparse_sentinel shows whether a call that reports zero left
 * its output unwritten. The tests cover fixed assignments, NaN and signed-zero weights, a zero
 * threshold and a mapping with no groups.
 */
#include "model/lasso_regularizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "test_support/regularizer_checks.h"

namespace {

using quarn::sparse_matrix;
using quarn::model::lasso_regularizer;
using quarn::model::regularizer;
using quarn::model::regularizer_status;
using quarn::model::variable_assignment;
using quarn::model::variable_mapping;
using quarn::test_support::rows_of;
using quarn::test_support::run_dense;
using quarn::test_support::sparse_result;
using quarn::test_support::sparse_sentinel;
using quarn::test_support::view_of;
using dense_op = quarn::test_support::dense_operation;
using sparse_op = quarn::test_support::sparse_operation;

// Outputs are prefilled with NaN, so a passing check shows that the method wrote the value.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// The default threshold: weights with |w| below 0.01 fall in the smoothed region, and |w| equal to
// 0.01 already counts as at the threshold, as the -t weight below shows.
constexpr double t = 0.01;

// Each assignment covers one weight, in order. In these tests an integer such as 0L names a
// hyperparameter group, and a double such as 0.5 fixes that weight's hyperparameter to the value.
lasso_regularizer make_lasso(const std::vector<variable_assignment>& assignments,
                             double threshold = t) {
  return lasso_regularizer{
      variable_mapping{static_cast<std::int64_t>(assignments.size()), assignments.data()},
      threshold};
}

// The tolerance is relative: an expected 1.79712e6 allows an error of about 1.8e-3, and an
// expected 0 allows 1e-9.
void expect_entries_near(const std::vector<double>& actual, const std::vector<double>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t v = 0; v < actual.size(); ++v) {
    EXPECT_NEAR(actual[v], expected[v], 1e-9 * (1.0 + std::fabs(expected[v]))) << "entry " << v;
  }
}

// Hessian, third derivative and fourth derivative, in that order; the expected arrays in the first
// test use the same index k.
const dense_op higher_derivatives[] = {&regularizer::compute_hessian,
                                       &regularizer::compute_third_derivative,
                                       &regularizer::compute_fourth_derivative};

// One weight above the threshold and one below it.
TEST(LassoRegularizer, OneGroupAcrossTheThreshold) {
  // Both weights are in group 0 with θ = 3, so every dense result carries θ² = 9. w = 0.5 lies
  // above the threshold and w = -0.002 below it.
  const auto lasso = make_lasso({0L, 0L});
  const std::vector<double> theta{3.0};
  const std::vector<double> w{0.5, -0.002};
  EXPECT_EQ(lasso.num_hyperparameters(), 1);
  double value = nan;
  EXPECT_TRUE(lasso.compute_value(view_of(theta), view_of(w), value));
  // 9 × (0.5 + 0.001082496): the weight above the threshold adds its absolute value, and the
  // smoothed term for -0.002 adds 0.001082496.
  EXPECT_NEAR(value, 4.509742464, 1e-12);

  const auto ok = regularizer_status::ok;
  // 9 × sign(0.5) for the first entry, and 9 × -0.983616, the smoothed slope at -0.002, for the
  // second.
  expect_entries_near(run_dense(lasso, &regularizer::compute_gradient, theta, w, ok),
                      {9.0, -8.852544});
  // Above the threshold the curvature and the higher derivatives vanish, so only the second weight
  // has nonzero entries.
  const std::vector<double> expected[] = {{0.0, 2.875392e3}, {0.0, 1.79712e6}, {0.0, 3.456e7}};
  for (int k = 0; k < 3; ++k) {
    const auto out = run_dense(lasso, higher_derivatives[k], theta, w, ok);
    EXPECT_EQ(out[0], 0.0);  // written, not left untouched
    expect_entries_near(out, expected[k]);
  }

  // There is one row per case because there is one hyperparameter. Each entry is a θ-derivative of
  // θ² times a per-weight derivative: 2θ = 6 and 2 multiply the slopes 1 and -0.983616, and 6 and
  // 2 multiply the curvature 319.488 to give 1.916928e3 and 638.976.
  const struct {
    sparse_op operation;
    std::vector<double> row;
  } cases[] = {
      {&regularizer::compute_gradient_hyperparameter_jacobian, {6.0, -5.901696}},
      {&regularizer::compute_gradient_hyperparameter_hessian, {2.0, -1.967232}},
      {&regularizer::compute_hessian_hyperparameter_jacobian, {0.0, 1.916928e3}},
      {&regularizer::compute_hessian_hyperparameter_hessian, {0.0, 638.976}},
      {&regularizer::compute_third_derivative_hyperparameter_jacobian, {0.0, 1.19808e6}},
  };
  for (const auto& c : cases) {
    const auto rows = rows_of(sparse_result(lasso, c.operation, theta, w, 1));
    ASSERT_EQ(rows.size(), 1u);
    expect_entries_near(rows[0], c.row);
  }
}

// All three weights are at or above the threshold, -t exactly on it, so the penalty is linear in
// each weight.
TEST(LassoRegularizer, EveryWeightAtOrAboveTheThreshold) {
  const auto lasso = make_lasso({0L, 0L, 0L});
  const std::vector<double> theta{3.0};
  const std::vector<double> w{0.5, -0.7, -t};
  expect_entries_near(
      run_dense(lasso, &regularizer::compute_gradient, theta, w, regularizer_status::ok),
      {9.0, -9.0, -9.0});
  // With no weight in the smoothed region, the higher derivatives report zero while still writing
  // every entry.
  for (const dense_op op : higher_derivatives) {
    // Zero, though every entry is written.
    EXPECT_EQ(run_dense(lasso, op, theta, w, regularizer_status::zero),
              (std::vector<double>{0.0, 0.0, 0.0}));
  }
  // The sparse forms built on second or higher derivatives also report zero, and leave the
  // sentinel matrix as it was.
  for (const sparse_op op : {&regularizer::compute_hessian_hyperparameter_jacobian,
                             &regularizer::compute_hessian_hyperparameter_hessian,
                             &regularizer::compute_third_derivative_hyperparameter_jacobian}) {
    sparse_sentinel out;
    EXPECT_EQ((lasso.*op)(view_of(theta), view_of(w), out.matrix), regularizer_status::zero);
    EXPECT_TRUE(out.untouched());
  }
  double value = nan;
  EXPECT_TRUE(lasso.compute_value(view_of(theta), view_of(w), value));
  EXPECT_NEAR(value, 9.0 * (0.5 + 0.7 + t), 1e-14);
}

// Both signed zeros lie below the threshold, where the slope is exactly 0 and the curvature is 9 ×
// 600 = 5.4e3.
TEST(LassoRegularizer, ZeroWeightsLieInTheSmoothedRegion) {
  const auto lasso = make_lasso({0L, 0L});
  const std::vector<double> theta{3.0};
  const std::vector<double> w{0.0, -0.0};
  const auto ok = regularizer_status::ok;
  EXPECT_EQ(run_dense(lasso, &regularizer::compute_gradient, theta, w, ok),
            (std::vector<double>{0.0, 0.0}));
  expect_entries_near(run_dense(lasso, &regularizer::compute_hessian, theta, w, ok),
                      {5.4e3, 5.4e3});
  // The third derivative vanishes at 0, yet the weights count as below.
  EXPECT_EQ(run_dense(lasso, &regularizer::compute_third_derivative, theta, w, ok),
            (std::vector<double>{0.0, 0.0}));
  // θ² times a fourth derivative of -2.4e8 at w = 0.
  expect_entries_near(run_dense(lasso, &regularizer::compute_fourth_derivative, theta, w, ok),
                      {9.0 * -2.4e8, 9.0 * -2.4e8});
  // These hyperparameter derivatives are built on the slope or the third derivative, which are
  // both 0 at w = 0, so they report zero and write nothing.
  for (const sparse_op op : {&regularizer::compute_gradient_hyperparameter_jacobian,
                             &regularizer::compute_gradient_hyperparameter_hessian,
                             &regularizer::compute_third_derivative_hyperparameter_jacobian}) {
    sparse_sentinel out;
    EXPECT_EQ((lasso.*op)(view_of(theta), view_of(w), out.matrix), regularizer_status::zero);
    EXPECT_TRUE(out.untouched());
  }
}

// A NaN weight fails the strict test and counts as lying above the threshold.
TEST(LassoRegularizer, NanWeight) {
  const auto lasso = make_lasso({0L, 0L});
  const std::vector<double> theta{2.0};
  // -NaN takes the sign branch, so its gradient entry is -θ² = -4, next to +4 for 0.3.
  // compute_value returns false and leaves NaN in value.
  const std::vector<double> w{-nan, 0.3};
  double value = 0.0;
  EXPECT_FALSE(lasso.compute_value(view_of(theta), view_of(w), value));
  EXPECT_TRUE(std::isnan(value));
  EXPECT_EQ(run_dense(lasso, &regularizer::compute_gradient, theta, w, regularizer_status::ok),
            (std::vector<double>{-4.0, 4.0}));
  // Both weights count as above the threshold, so the higher derivatives report zero.
  for (const dense_op op : higher_derivatives) {
    EXPECT_EQ(run_dense(lasso, op, theta, w, regularizer_status::zero),
              (std::vector<double>{0.0, 0.0}));
  }
  // θ = 1e300 makes θ² overflow, and the gradient reports that as undefined.
  const std::vector<double> huge{1e300};
  run_dense(lasso, &regularizer::compute_gradient, huge, w, regularizer_status::undefined);
}

// With threshold 0 the penalty is the plain absolute value.
TEST(LassoRegularizer, ZeroThreshold) {
  // Threshold 0 leaves no smoothed region. With θ² = 1.5² = 2.25, the slope is +2.25 at 0.0 and
  // -2.25 at -0.0.
  const auto lasso = make_lasso({0L, 0L, 0L}, 0.0);
  const std::vector<double> theta{1.5};
  const std::vector<double> w{0.0, -0.0, 0.001};
  EXPECT_EQ(run_dense(lasso, &regularizer::compute_gradient, theta, w, regularizer_status::ok),
            (std::vector<double>{2.25, -2.25, 2.25}));
  for (const dense_op op : higher_derivatives) {
    run_dense(lasso, op, theta, w, regularizer_status::zero);
  }
  double value = nan;
  EXPECT_TRUE(lasso.compute_value(view_of(theta), view_of(w), value));
  EXPECT_DOUBLE_EQ(value, 2.25 * 0.001);
}

// Fixed variables take their fixed value as hyperparameter in the dense
// results and have no sparse entries; a zero hyperparameter drops its rows.
TEST(LassoRegularizer, FixedVariablesAndZeroHyperparameters) {
  // Weight 0 is in group 0 with θ = 2, weight 1 is fixed at 0, weight 2 is in group 1 whose θ is
  // 0, and weight 3 is fixed at 0.5.
  const auto lasso = make_lasso({0L, 0.0, 1L, 0.5});
  const std::vector<double> theta{2.0, 0.0};
  const std::vector<double> w{0.004, 0.003, -0.006, -0.2};
  const auto gradient =
      run_dense(lasso, &regularizer::compute_gradient, theta, w, regularizer_status::ok);
  EXPECT_EQ(gradient[1], 0.0);
  EXPECT_EQ(gradient[2], 0.0);
  // The fixed 0.5 enters squared: 0.25 × sign(-0.2).
  EXPECT_EQ(gradient[3], -0.25);
  // There are two rows, one per hyperparameter. Group 0 holds its single weight at column 0, and
  // group 1 is empty because its first derivative, 2θ, is 0 at θ = 0.
  for (const sparse_op op : {&regularizer::compute_gradient_hyperparameter_jacobian,
                             &regularizer::compute_hessian_hyperparameter_jacobian}) {
    sparse_matrix out;
    ASSERT_EQ((lasso.*op)(view_of(theta), view_of(w), out), regularizer_status::ok);
    EXPECT_EQ(std::vector<std::int64_t>(out.row_offsets().begin(), out.row_offsets().end()),
              (std::vector<std::int64_t>{0, 1, 1}));
    EXPECT_EQ(out.column_indices()[0], 0);
  }
  // Three rows for two hyperparameters. The last row keeps column 2 because d²(θ²)/dθ² = 2 does
  // not vanish at θ = 0; the middle row holds no weights.
  sparse_matrix packed;
  ASSERT_EQ(lasso.compute_hessian_hyperparameter_hessian(view_of(theta), view_of(w), packed),
            regularizer_status::ok);
  EXPECT_EQ(std::vector<std::int64_t>(packed.row_offsets().begin(), packed.row_offsets().end()),
            (std::vector<std::int64_t>{0, 1, 1, 2}));
  EXPECT_EQ(
      std::vector<std::int64_t>(packed.column_indices().begin(), packed.column_indices().end()),
      (std::vector<std::int64_t>{0, 2}));
}

TEST(LassoRegularizer, MappingWithoutGroups) {
  // Both weights are fixed, so there are no hyperparameters and theta is empty. The value is 0.5²
  // × |-4| = 1, and the weight fixed at 0 adds nothing.
  const auto lasso = make_lasso({0.0, 0.5});
  EXPECT_EQ(lasso.num_hyperparameters(), 0);
  const std::vector<double> theta;
  const std::vector<double> w{2.0, -4.0};
  double value = nan;
  EXPECT_TRUE(lasso.compute_value(view_of(theta), view_of(w), value));
  EXPECT_EQ(value, 1.0);
  EXPECT_EQ(run_dense(lasso, &regularizer::compute_gradient, theta, w, regularizer_status::ok),
            (std::vector<double>{0.0, -0.25}));
  // With no hyperparameters, every sparse derivative reports zero and writes nothing.
  for (const sparse_op op : {&regularizer::compute_gradient_hyperparameter_jacobian,
                             &regularizer::compute_gradient_hyperparameter_hessian,
                             &regularizer::compute_hessian_hyperparameter_jacobian,
                             &regularizer::compute_hessian_hyperparameter_hessian,
                             &regularizer::compute_third_derivative_hyperparameter_jacobian}) {
    sparse_sentinel out;
    EXPECT_EQ((lasso.*op)(view_of(theta), view_of(w), out.matrix), regularizer_status::zero);
    EXPECT_TRUE(out.untouched());
  }
  // With three groups, initial_hyperparameters overwrites the NaN prefill with 1.0 for each group.
  std::vector<double> start(3, nan);
  make_lasso({0L, 1L, 2L}).initial_hyperparameters({start.data(), 3});
  EXPECT_EQ(start, (std::vector<double>{1.0, 1.0, 1.0}));
}

}  // namespace

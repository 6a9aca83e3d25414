/*
 * Tests a ridge penalty that takes half the sum of (tau_v w_v)^2 over all variables. Here tau_v is
 * the hyperparameter of variable v's group, or v's fixed value when v belongs to no group. Each
 * test builds the regularizer from a list of assignments, then checks the value, the dense
 * gradient and the per-variable Hessian entries, and the sparse hyperparameter Jacobians and
 * Hessians against hand-worked numbers. The sparse results have one row per hyperparameter, or one
 * per packed upper-triangular pair of hyperparameters. The tests also check the returned status:
 * ok, zero (output left as given) or undefined (non-finite result).
 */
#include "model/ridge_regularizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "test_support/regularizer_checks.h"

namespace {

using quarn::sparse_matrix;
using quarn::model::packed_pair_index;
using quarn::model::regularizer;
using quarn::model::regularizer_status;
using quarn::model::ridge_regularizer;
using quarn::model::variable_assignment;
using quarn::model::variable_mapping;
using quarn::test_support::matrix_rows;
using quarn::test_support::rows_of;
using quarn::test_support::run_dense;
using quarn::test_support::sparse_result;
using quarn::test_support::sparse_sentinel;
using quarn::test_support::to_dense;
using quarn::test_support::view_of;

// Outputs are preset to NaN, so a value the regularizer never writes stays visible as NaN.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Each long in the list puts that variable in the group of that index, and each double fixes the
// variable at that value.
ridge_regularizer make_ridge(const std::vector<variable_assignment>& assignments) {
  return ridge_regularizer{
      variable_mapping{static_cast<std::int64_t>(assignments.size()), assignments.data()}};
}

// Eight variables in three groups, with two fixed variables (one at a
// non-zero value, which still enters the dense results) and members listed
// out of order: group 0 = {1, 4, 7}, group 1 = {0, 6}, group 2 = {3}.
const std::vector<variable_assignment> three_groups{1L, 0L, 0.0, 2L, 0L, 0.7, 1L, 0L};
// Hyperparameters for groups 0, 1 and 2, in that order; three_group_tau below is built by looking
// each variable's group up in this list.
const std::vector<double> three_group_theta{0.8, -1.3, 2.1};
const std::vector<double> three_group_weights{0.4, -1.1, 2.5, 0.9, -0.3, 1.7, 0.6, -2.2};
// tau_v for those weights, written out by hand.
const std::vector<double> three_group_tau{-1.3, 0.8, 0.0, 2.1, 0.8, 0.7, -1.3, 0.8};

using dense_op = quarn::test_support::dense_operation;
using sparse_op = quarn::test_support::sparse_operation;

// With theta = 3, tau = 3 for both variables, so value = 0.5 * 9 * (1 + 9) = 45.
TEST(RidgeRegularizer, OneGroupOverTwoVariables) {
  const auto ridge = make_ridge({0L, 0L});
  const std::vector<double> theta{3.0};
  const std::vector<double> w{1.0, -3.0};
  EXPECT_EQ(ridge.num_hyperparameters(), 1);
  double value = nan;
  EXPECT_TRUE(ridge.compute_value(view_of(theta), view_of(w), value));
  EXPECT_EQ(value, 45.0);
  const auto ok = regularizer_status::ok;
  // The gradient is tau^2 w, so 9 * 1 and 9 * -3.
  EXPECT_EQ(run_dense(ridge, &regularizer::compute_gradient, theta, w, ok),
            (std::vector<double>{9.0, -27.0}));
  // The Hessian entry is tau^2 for every variable, whatever the weights are.
  EXPECT_EQ(run_dense(ridge, &regularizer::compute_hessian, theta, w, ok),
            (std::vector<double>{9.0, 9.0}));
  // A quadratic in w has no third or fourth derivative, so both operations report zero.
  for (const dense_op op :
       {&regularizer::compute_third_derivative, &regularizer::compute_fourth_derivative}) {
    // run_dense presets the output to NaN, so this shows that a zero status writes no zeros into
    // the buffer.
    const auto out = run_dense(ridge, op, theta, w, regularizer_status::zero);
    EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[1])) << "the output must stay untouched";
  }
  // The expected rows come from differentiating tau^2 w and tau^2 in theta: 2 theta w = {6, -18},
  // 2 w = {2, -6}, 2 theta = {6, 6}, and 2 = {2, 2}.
  const struct {
    sparse_op operation;
    std::vector<double> row;
  } cases[] = {
      {&regularizer::compute_gradient_hyperparameter_jacobian, {6.0, -18.0}},
      {&regularizer::compute_gradient_hyperparameter_hessian, {2.0, -6.0}},
      {&regularizer::compute_hessian_hyperparameter_jacobian, {6.0, 6.0}},
      {&regularizer::compute_hessian_hyperparameter_hessian, {2.0, 2.0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rows_of(sparse_result(ridge, c.operation, theta, w, 1)), matrix_rows{c.row});
  }
  // The third derivative is zero, so its hyperparameter Jacobian is zero as well and the sentinel
  // matrix is not written.
  sparse_sentinel third;
  EXPECT_EQ(ridge.compute_third_derivative_hyperparameter_jacobian(view_of(theta), view_of(w),
                                                                   third.matrix),
            regularizer_status::zero);
  EXPECT_TRUE(third.untouched());
}

TEST(RidgeRegularizer, ValueAgainstDirectSumWithGroupsAndFixedVariables) {
  const auto ridge = make_ridge(three_groups);
  EXPECT_EQ(ridge.num_hyperparameters(), 3);
  double expected = 0.0;
  for (std::size_t v = 0; v < three_group_weights.size(); ++v) {
    const double scaled = three_group_tau[v] * three_group_weights[v];
    expected += 0.5 * scaled * scaled;
  }
  double value = nan;
  EXPECT_TRUE(ridge.compute_value(view_of(three_group_theta), view_of(three_group_weights), value));
  // The tolerance is relative because the sum of eight squares rounds differently from the
  // regularizer's own order of summation.
  EXPECT_NEAR(value, expected, 1e-14 * expected);

  const auto gradient = run_dense(ridge, &regularizer::compute_gradient, three_group_theta,
                                  three_group_weights, regularizer_status::ok);
  const auto hessian = run_dense(ridge, &regularizer::compute_hessian, three_group_theta,
                                 three_group_weights, regularizer_status::ok);
  for (std::size_t v = 0; v < three_group_tau.size(); ++v) {
    const double tau2 = three_group_tau[v] * three_group_tau[v];
    EXPECT_DOUBLE_EQ(gradient[v], tau2 * three_group_weights[v]) << v;
    EXPECT_DOUBLE_EQ(hessian[v], tau2) << v;
  }
  // Variable 2 is fixed at 0.0, which makes tau = 0 and removes it from the penalty exactly.
  EXPECT_EQ(gradient[2], 0.0);  // fixed at 0.0: unpenalized
}

TEST(RidgeRegularizer, DerivativesMatchFiniteDifferences) {
  // The second theta puts group 0 at zero, so the finite-difference check also covers a vanishing
  // hyperparameter.
  const std::vector<std::vector<double>> theta_cases{three_group_theta, {0.0, 1.5, -0.4}};
  for (const auto& theta : theta_cases) {
    SCOPED_TRACE(theta[0]);
    quarn::test_support::expect_derivatives_match_finite_differences(
        make_ridge(three_groups), theta, three_group_weights, 1e-5, 1e-7);
  }
}

// Row j of a Jacobian, and the packed row of (j, j), hold exactly the
// members of group j; fixed variables and mixed pairs have no entries.
TEST(RidgeRegularizer, SparseLayoutFollowsGroupsAndPackedPairs) {
  const auto ridge = make_ridge(three_groups);
  const std::vector<std::vector<long>> members{{1, 4, 7}, {0, 6}, {3}};
  const std::int64_t h = 3;

  sparse_matrix packed;
  ASSERT_EQ(ridge.compute_hessian_hyperparameter_hessian(view_of(three_group_theta),
                                                         view_of(three_group_weights), packed),
            regularizer_status::ok);
  // Three hyperparameters give 3 * 4 / 2 = 6 packed pairs as rows, and each of the 8 variables is
  // a column.
  EXPECT_EQ(packed.rows(), 6);
  EXPECT_EQ(packed.cols(), 8);
  EXPECT_EQ(std::vector<std::int64_t>(packed.row_offsets().begin(), packed.row_offsets().end()),
            (std::vector<std::int64_t>{0, 3, 3, 3, 5, 5, 6}));
  EXPECT_EQ(
      std::vector<std::int64_t>(packed.column_indices().begin(), packed.column_indices().end()),
      (std::vector<std::int64_t>{1, 4, 7, 0, 6, 3}));
  // The second derivative of tau^2 in tau is 2 for every member, whatever the weight is.
  for (const double value : packed.values()) EXPECT_EQ(value, 2.0);

  const struct {
    sparse_op operation;
    bool packed;
  } operations[] = {
      {&regularizer::compute_gradient_hyperparameter_jacobian, false},
      {&regularizer::compute_gradient_hyperparameter_hessian, true},
      {&regularizer::compute_hessian_hyperparameter_jacobian, false},
      {&regularizer::compute_hessian_hyperparameter_hessian, true},
  };
  for (const auto& op : operations) {
    // A packed operation has h(h+1)/2 rows and a Jacobian has h rows.
    const auto dense = sparse_result(ridge, op.operation, three_group_theta, three_group_weights,
                                     op.packed ? h * (h + 1) / 2 : h);
    for (std::int64_t row = 0; row < dense.rows; ++row) {
      for (std::int64_t v = 0; v < dense.cols; ++v) {
        bool may_hold = false;
        for (std::int64_t j = 0; j < h; ++j) {
          const std::int64_t row_of_j = op.packed ? packed_pair_index(j, j, h) : j;
          // An entry may be non-zero only when its row belongs to group j and its column is a
          // member of that group.
          for (const long m : members[j]) may_hold |= row == row_of_j && m == v;
        }
        // This is an exact equivalence only because every weight and every theta here is non-zero,
        // so no member entry vanishes.
        EXPECT_EQ(dense(row, v) != 0.0, may_hold) << "row " << row << " column " << v;
      }
    }
  }
}

// The gradient and its theta-derivatives 2 theta w and 2 w vanish with w. The Hessian terms 2
// theta and 2 do not.
TEST(RidgeRegularizer, ZeroWeightsLeaveOnlyTheHessianMatrices) {
  const auto ridge = make_ridge({0L, 0L});
  const std::vector<double> theta{3.0};
  const std::vector<double> w{0.0, 0.0};
  EXPECT_EQ(run_dense(ridge, &regularizer::compute_gradient, theta, w, regularizer_status::ok),
            (std::vector<double>{0.0, 0.0}));
  for (const sparse_op op : {&regularizer::compute_gradient_hyperparameter_jacobian,
                             &regularizer::compute_gradient_hyperparameter_hessian}) {
    sparse_sentinel out;
    EXPECT_EQ((ridge.*op)(view_of(theta), view_of(w), out.matrix), regularizer_status::zero);
    EXPECT_TRUE(out.untouched());
  }
  EXPECT_EQ(rows_of(sparse_result(ridge, &regularizer::compute_hessian_hyperparameter_jacobian,
                                  theta, w, 1)),
            (matrix_rows{{6.0, 6.0}}));
  EXPECT_EQ(rows_of(sparse_result(ridge, &regularizer::compute_hessian_hyperparameter_hessian,
                                  theta, w, 1)),
            (matrix_rows{{2.0, 2.0}}));
}

// With theta = 0, tau^2, tau^2 w and 2 theta all vanish, but the constant 2 of the hyperparameter
// Hessian remains.
TEST(RidgeRegularizer, ZeroHyperparameterDropsItsHessianJacobianRow) {
  const auto single = make_ridge({0L, 0L});
  const std::vector<double> zero_theta{0.0};
  const std::vector<double> w{1.0, -3.0};
  const auto ok = regularizer_status::ok;
  EXPECT_EQ(run_dense(single, &regularizer::compute_gradient, zero_theta, w, ok),
            (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(run_dense(single, &regularizer::compute_hessian, zero_theta, w, ok),
            (std::vector<double>{0.0, 0.0}));
  sparse_sentinel out;
  EXPECT_EQ(
      single.compute_hessian_hyperparameter_jacobian(view_of(zero_theta), view_of(w), out.matrix),
      regularizer_status::zero);
  EXPECT_TRUE(out.untouched());
  EXPECT_EQ(rows_of(sparse_result(single, &regularizer::compute_hessian_hyperparameter_hessian,
                                  zero_theta, w, 1)),
            (matrix_rows{{2.0, 2.0}}));

  // With several groups only the rows of the zero hyperparameter empty.
  const auto ridge = make_ridge(three_groups);
  const std::vector<double> theta{0.8, 0.0, 2.1};
  sparse_matrix jacobian;
  ASSERT_EQ(ridge.compute_hessian_hyperparameter_jacobian(view_of(theta),
                                                          view_of(three_group_weights), jacobian),
            regularizer_status::ok);
  // Group 1's hyperparameter is zero, so its row 1 is empty, while rows 0 and 2 keep 3 and 1
  // members.
  EXPECT_EQ(std::vector<std::int64_t>(jacobian.row_offsets().begin(), jacobian.row_offsets().end()),
            (std::vector<std::int64_t>{0, 3, 3, 4}));
  const auto dense = to_dense(jacobian);
  // 2 * 0.8 for variable 4 in group 0, and 2 * 2.1 for variable 3 in group 2. Doubling is exact,
  // so plain equality holds.
  EXPECT_EQ(dense(0, 4), 1.6);
  EXPECT_EQ(dense(2, 3), 4.2);
}

// Every variable fixed: no hyperparameters, dense results from the fixed
// values alone, and nothing sparse.
TEST(RidgeRegularizer, MappingWithoutGroups) {
  const auto ridge = make_ridge({0.0, 0.5, 0.0});
  EXPECT_EQ(ridge.num_hyperparameters(), 0);
  const std::vector<double> theta;
  const std::vector<double> w{2.0, 4.0, -1.0};
  double value = nan;
  EXPECT_TRUE(ridge.compute_value(view_of(theta), view_of(w), value));
  // Only variable 1 has a non-zero tau: 0.5 * (0.5 * 4)^2 = 2.
  EXPECT_EQ(value, 2.0);
  const auto ok = regularizer_status::ok;
  const auto gradient = run_dense(ridge, &regularizer::compute_gradient, theta, w, ok);
  // tau^2 w = 0.25 * 4 = 1 for variable 1, and the Hessian entry is 0.25.
  EXPECT_EQ(gradient, (std::vector<double>{0.0, 1.0, 0.0}));
  const auto hessian = run_dense(ridge, &regularizer::compute_hessian, theta, w, ok);
  EXPECT_EQ(hessian, (std::vector<double>{0.0, 0.25, 0.0}));
  // With no hyperparameters, every sparse result is empty and is reported as zero.
  for (const sparse_op op : {&regularizer::compute_gradient_hyperparameter_jacobian,
                             &regularizer::compute_gradient_hyperparameter_hessian,
                             &regularizer::compute_hessian_hyperparameter_jacobian,
                             &regularizer::compute_hessian_hyperparameter_hessian}) {
    sparse_sentinel out;
    EXPECT_EQ((ridge.*op)(view_of(theta), view_of(w), out.matrix), regularizer_status::zero);
    EXPECT_TRUE(out.untouched());
  }
}

TEST(RidgeRegularizer, NonFiniteResults) {
  const auto ridge = make_ridge({0L, 0L, 0L});
  const std::vector<double> theta{2.0};
  // A NaN weight makes the value and the gradient undefined. The Hessian, which does not depend on
  // w, stays ok.
  const std::vector<double> with_nan{1.0, nan, -0.5};
  double value = 0.0;
  EXPECT_FALSE(ridge.compute_value(view_of(theta), view_of(with_nan), value));
  EXPECT_TRUE(std::isnan(value));
  const auto gradient = run_dense(ridge, &regularizer::compute_gradient, theta, with_nan,
                                  regularizer_status::undefined);
  // tau^2 w = 4 * 1 and 4 * -0.5 for the finite weights.
  EXPECT_EQ(gradient[0], 4.0);  // written in full although undefined
  EXPECT_EQ(gradient[2], -2.0);
  EXPECT_EQ(
      run_dense(ridge, &regularizer::compute_hessian, theta, with_nan, regularizer_status::ok),
      (std::vector<double>{4.0, 4.0, 4.0}));
  // The entry for the NaN weight is stored as NaN in column 1 rather than dropped, and the status
  // stays ok.
  for (const sparse_op op : {&regularizer::compute_gradient_hyperparameter_jacobian,
                             &regularizer::compute_gradient_hyperparameter_hessian}) {
    sparse_matrix out;
    ASSERT_EQ((ridge.*op)(view_of(theta), view_of(with_nan), out), regularizer_status::ok);
    ASSERT_EQ(out.values().size(), 3);
    EXPECT_TRUE(std::isnan(out.values()[1]));
    EXPECT_EQ(out.column_indices()[1], 1);
  }

  // tau w = 1e400 overflows to infinity, and so do tau^2 w and tau^2.
  const std::vector<double> huge_theta{1e200};
  const std::vector<double> huge_w{1e200, 0.0, 0.0};
  EXPECT_FALSE(ridge.compute_value(view_of(huge_theta), view_of(huge_w), value));
  EXPECT_EQ(value, std::numeric_limits<double>::infinity());
  run_dense(ridge, &regularizer::compute_gradient, huge_theta, huge_w,
            regularizer_status::undefined);
  run_dense(ridge, &regularizer::compute_hessian, huge_theta, huge_w,
            regularizer_status::undefined);
}

TEST(RidgeRegularizer, EmptyWeightsAndStartValues) {
  const auto empty = make_ridge({});
  double value = nan;
  // An empty mapping has an empty sum, so the value is 0 and defined.
  EXPECT_TRUE(empty.compute_value({}, {}, value));
  EXPECT_EQ(value, 0.0);

  const auto ridge = make_ridge(three_groups);
  std::vector<double> start(3, nan);
  ridge.initial_hyperparameters({start.data(), 3});
  // Every hyperparameter starts at 1.0.
  EXPECT_EQ(start, (std::vector<double>{1.0, 1.0, 1.0}));
}

TEST(PackedHyperparameterPairs, RowsRunUpperTriangularly) {
  const struct {
    std::int64_t i, j, row;
  } cases[] = {{0, 0, 0}, {0, 1, 1}, {0, 2, 2}, {1, 1, 3}, {1, 2, 4}, {2, 2, 5}};
  for (const auto& c : cases) EXPECT_EQ(packed_pair_index(c.i, c.j, 3), c.row);
  // Packed rows run row by row over the upper triangle, so (i, j) with i <= j maps to i h -
  // i(i-1)/2 + (j - i). For (3, 3) with h = 4 that is 12 - 3 + 0 = 9.
  EXPECT_EQ(packed_pair_index(3, 3, 4), 9);
  EXPECT_EQ(quarn::model::packed_pair_count(3), 6);
}

}  // namespace

/*
 * Checks the elastic regularizer's value and derivatives against hand-set numbers through the
 * shared regularizer checks. Integer assignments put variables into groups. Each group brings two
 * hyperparameters, so one group gives two and groups 0 and 1 give four. Double assignments fix a
 * variable's value and add none. Dense operations run through run_dense with an expected status.
 * Sparse hyperparameter operations either fill a matrix read back by rows, or return `zero` and
 * leave a sentinel untouched.
 */
#include "model/elastic_regularizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "test_support/regularizer_checks.h"

namespace {

using quarn::model::elastic_regularizer;
using quarn::model::regularizer;
using quarn::model::regularizer_status;
using quarn::model::variable_assignment;
using quarn::model::variable_mapping;
using quarn::test_support::matrix_rows;
using quarn::test_support::rows_of;
using quarn::test_support::run_dense;
using quarn::test_support::sparse_result;
using quarn::test_support::sparse_sentinel;
using quarn::test_support::view_of;
using dense_op = quarn::test_support::dense_operation;
using sparse_op = quarn::test_support::sparse_operation;

// Outputs start as NaN, so a call that reports success but never writes is caught.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Every test uses the same second argument of 0.01 and varies only the assignments.
elastic_regularizer make_elastic(const std::vector<variable_assignment>& assignments) {
  return elastic_regularizer{
      variable_mapping{static_cast<std::int64_t>(assignments.size()), assignments.data()}, 0.01};
}

// Shapes must match exactly; values are compared with a tolerance that is relative above 1 and
// absolute below.
void expect_rows_near(const matrix_rows& actual, const matrix_rows& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t r = 0; r < actual.size(); ++r) {
    ASSERT_EQ(actual[r].size(), expected[r].size());
    for (std::size_t v = 0; v < actual[r].size(); ++v) {
      EXPECT_NEAR(actual[r][v], expected[r][v], 1e-9 * (1.0 + std::fabs(expected[r][v])))
          << "row " << r << " entry " << v;
    }
  }
}

// theta = (a, b) = (3, 5); one weight above the threshold, one below.
TEST(ElasticRegularizer, OneGroupAcrossTheThreshold) {
  // Both variables are in group 0, so theta holds that group's two hyperparameters.
  const auto elastic = make_elastic({0L, 0L});
  const std::vector<double> theta{3.0, 5.0};
  const std::vector<double> w{0.5, -0.002};
  // One group gives two hyperparameters.
  EXPECT_EQ(elastic.num_hyperparameters(), 2);
  double value = nan;
  EXPECT_TRUE(elastic.compute_value(view_of(theta), view_of(w), value));
  EXPECT_NEAR(value, 13.6520804, 1e-12);

  // Each dense operation yields one value per weight, and each case gives the expected pair.
  const struct {
    dense_op operation;
    std::vector<double> expected;
  } dense_cases[] = {
      {&regularizer::compute_gradient, {29.5, -24.6084}},
      {&regularizer::compute_hessian, {9.0, 7.9962e3}},
      {&regularizer::compute_third_derivative, {0.0, 4.992e6}},
      {&regularizer::compute_fourth_derivative, {0.0, 9.6e7}},
  };
  // run_dense also checks the returned status against `ok`.
  for (const auto& c : dense_cases) {
    expect_rows_near({run_dense(elastic, c.operation, theta, w, regularizer_status::ok)},
                     {c.expected});
  }

  // The first-order results have one row per hyperparameter. The three-row results match the three
  // distinct entries of a symmetric 2-by-2 matrix in (a, b).
  const struct {
    sparse_op operation;
    matrix_rows rows;
  } sparse_cases[] = {
      {&regularizer::compute_gradient_hyperparameter_jacobian, {{3.0, -0.012}, {10.0, -9.83616}}},
      {&regularizer::compute_gradient_hyperparameter_hessian,
       {{1.0, -0.004}, {0.0, 0.0}, {2.0, -1.967232}}},
      {&regularizer::compute_hessian_hyperparameter_jacobian, {{6.0, 6.0}, {0.0, 3.19488e3}}},
      {&regularizer::compute_hessian_hyperparameter_hessian,
       {{2.0, 2.0}, {0.0, 0.0}, {0.0, 638.976}}},
      {&regularizer::compute_third_derivative_hyperparameter_jacobian,
       {{0.0, 0.0}, {0.0, 1.9968e6}}},
  };
  // sparse_result is told how many rows to expect, and rows_of turns the stored matrix back into
  // rows.
  for (const auto& c : sparse_cases) {
    const auto rows = static_cast<std::int64_t>(c.rows.size());
    expect_rows_near(rows_of(sparse_result(elastic, c.operation, theta, w, rows)), c.rows);
  }

  // Two groups give four hyperparameters; NaN shows any entry left unset.
  std::vector<double> start(4, nan);
  // Groups 0 and 1 give four hyperparameters.
  make_elastic({0L, 1L, 1L}).initial_hyperparameters({start.data(), 4});
  EXPECT_EQ(start, (std::vector<double>{0.5, 0.5, 0.5, 0.5}));
}

// Above the threshold only the ridge part has curvature: the Hessian stays
// `ok`, the lasso-only derivatives are `zero`.
TEST(ElasticRegularizer, EveryWeightAboveTheThreshold) {
  // Both weights are above the threshold here, with 0.5 and -0.7 against -0.002 in the first test.
  const auto elastic = make_elastic({0L, 0L});
  const std::vector<double> theta{0.0, 5.0};
  const std::vector<double> w{0.5, -0.7};
  // With a at 0, the Hessian is ok with both entries exactly 0.
  EXPECT_EQ(run_dense(elastic, &regularizer::compute_hessian, theta, w, regularizer_status::ok),
            (std::vector<double>{0.0, 0.0}));
  for (const dense_op op :
       {&regularizer::compute_third_derivative, &regularizer::compute_fourth_derivative}) {
    // Only the status is checked: `zero` means no derivative was produced.
    run_dense(elastic, op, theta, w, regularizer_status::zero);
  }
  for (const sparse_op op : {&regularizer::compute_hessian_hyperparameter_jacobian,
                             &regularizer::compute_third_derivative_hyperparameter_jacobian}) {
    // A `zero` status must leave the output matrix exactly as it was before the call.
    sparse_sentinel out;
    EXPECT_EQ((elastic.*op)(view_of(theta), view_of(w), out.matrix), regularizer_status::zero);
    EXPECT_TRUE(out.untouched());
  }
  // The Hessian's second derivative in the hyperparameters keeps only its first row, so only the
  // ridge part stays.
  EXPECT_EQ(rows_of(sparse_result(elastic, &regularizer::compute_hessian_hyperparameter_hessian,
                                  theta, w, 3)),
            (matrix_rows{{2.0, 2.0}, {0.0, 0.0}, {0.0, 0.0}}));
}

// A fixed variable gets its fixed value in both halves; with no groups the
// sparse operations have nothing to store.
TEST(ElasticRegularizer, FixedVariablesAndNoGroups) {
  // Both variables are fixed, at 0.0 and 0.5, so no groups and no hyperparameters exist.
  const auto elastic = make_elastic({0.0, 0.5});
  EXPECT_EQ(elastic.num_hyperparameters(), 0);
  const std::vector<double> theta;
  const std::vector<double> w{2.0, -4.0};
  double value = nan;
  EXPECT_TRUE(elastic.compute_value(view_of(theta), view_of(w), value));
  // The sum is of exactly representable terms, so exact equality is required.
  EXPECT_EQ(value, 0.5 * 4.0 + 0.25 * 4.0);
  EXPECT_EQ(run_dense(elastic, &regularizer::compute_gradient, theta, w, regularizer_status::ok),
            (std::vector<double>{0.0, -1.25}));
  EXPECT_EQ(run_dense(elastic, &regularizer::compute_hessian, theta, w, regularizer_status::ok),
            (std::vector<double>{0.0, 0.25}));
  // With no hyperparameters, each sparse operation reports `zero` and stores nothing.
  for (const sparse_op op : {&regularizer::compute_gradient_hyperparameter_jacobian,
                             &regularizer::compute_gradient_hyperparameter_hessian,
                             &regularizer::compute_hessian_hyperparameter_jacobian,
                             &regularizer::compute_hessian_hyperparameter_hessian,
                             &regularizer::compute_third_derivative_hyperparameter_jacobian}) {
    sparse_sentinel out;
    EXPECT_EQ((elastic.*op)(view_of(theta), view_of(w), out.matrix), regularizer_status::zero);
    EXPECT_TRUE(out.untouched());
  }
}

TEST(ElasticRegularizer, NonFiniteResults) {
  const auto elastic = make_elastic({0L, 0L});
  const std::vector<double> theta{1.0, 2.0};
  // Only the first weight is NaN.
  const std::vector<double> w{nan, 0.3};
  double value = 0.0;
  // A non-finite value is reported by returning false.
  EXPECT_FALSE(elastic.compute_value(view_of(theta), view_of(w), value));
  const auto gradient =
      run_dense(elastic, &regularizer::compute_gradient, theta, w, regularizer_status::undefined);
  // The status is `undefined`, yet the entry for the finite weight is still written and exact to
  // the last bit.
  EXPECT_DOUBLE_EQ(gradient[1], 0.3 + 4.0);
  const std::vector<double> huge{1e200, 1.0};
  // A hyperparameter of 1e200 is finite, yet the Hessian must report `undefined`.
  run_dense(elastic, &regularizer::compute_hessian, huge, {0.5, 0.3},
            regularizer_status::undefined);
}

}  // namespace

/*
 * Checks the ridge leave-one-out objective against a brute-force reference that refits one ridge
 * model per held-out row. `make_objective` copies the problem's design and target, then moves the
 * copies into the objective, so each test can still read the problem for the reference. The second
 * test first builds the arrays on a scoped allocator, to check that the objective accepts arrays
 * that come from another memory resource.
 */
#include "model/ridge_regression/loocv_objective.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "common/scoped_allocator.h"
#include "n_array/n_array.h"
#include "test_support/dense_reference.h"
#include "test_support/ridge_problem.h"

namespace {

using quarn::n_array;
using quarn::model::ridge_regression_detail::loocv_objective;
using test_support::dense_matrix;

// n separate ridge fits, each without one row, each predicting that row.
double brute_force_leave_one_out(const test_support::ridge_problem& problem,
                                 const std::vector<double>& x) {
  return static_cast<double>(test_support::leave_one_out_error(
      dense_matrix{problem.design.view()}, test_support::to_dense(problem.target),
      test_support::ridge_penalties(x, problem.design.cols())));
}

// Copies are made so that the problem stays whole for `brute_force_leave_one_out`, which reads the
// same design and target.
loocv_objective make_objective(const test_support::ridge_problem& problem) {
  n_array<double, 2> design = problem.design;
  n_array<double, 1> target = problem.target;
  return loocv_objective{std::move(design), std::move(target)};
}

TEST(LoocvObjectiveTest, ValueIsTheBruteForceLeaveOneOutError) {
  const auto problem = test_support::make_ridge_problem(13, 3, true, 31);
  loocv_objective objective = make_objective(problem);
  // Two hyperparameter vectors of different lengths (3 and 4 entries) are both accepted, and
  // `ridge_penalties` turns each into per-column penalties for the reference.
  for (const std::vector<double>& x :
       {std::vector<double>{0.3, 1.1, 0.6}, std::vector<double>{2.0, 0.05, 0.8, 0.4}}) {
    double value = 0.0;
    ASSERT_TRUE(objective.compute_value({x.data(), static_cast<std::int64_t>(x.size())}, &value));
    const double expected = brute_force_leave_one_out(problem, x);
    // The tolerance is relative, one part in 1e10 of the expected error.
    EXPECT_NEAR(value, expected, 1e-10 * expected) << "k = " << x.size();
  }
}

TEST(LoocvObjectiveTest, TakesArraysFromAnotherResourceByCopy) {
  const auto problem = test_support::make_ridge_problem(9, 2, false, 32);
  quarn::scoped_allocator allocator;
  n_array<double, 2> design{9, 2, &allocator};
  n_array<double, 1> target{9, &allocator};
  design = problem.design;
  target = problem.target;
  loocv_objective objective{std::move(design), std::move(target)};
  // The moved-from design still reports 9 rows, which this test takes as the sign that the
  // objective copied the allocator's arrays rather than taking them over.
  EXPECT_EQ(design.rows(), 9) << "a copy leaves the source as it was";
  const std::vector<double> x{0.7, 0.2};
  double value = 0.0;
  ASSERT_TRUE(objective.compute_value({x.data(), 2}, &value));
  EXPECT_NEAR(value, brute_force_leave_one_out(problem, x), 1e-10);
}

}  // namespace

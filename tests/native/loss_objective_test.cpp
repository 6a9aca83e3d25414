/*
 * Tests `loss_objective`, which joins a loss link, a ridge penalty built from variable
 * assignments, and an owned or viewed design and target into a function of the weights with a
 * value, a gradient and a Hessian. `set_hyperparameters` is called before each evaluation. The
 * tests check the derivatives against finite differences and against long double sums. They check
 * the caching of X w and of the loss part of the Hessian, which is keyed on the exact weights, and
 * the loss derivatives the objective exposes. They also cover failure under non-finite
 * hyperparameters, the case with no variables, and `compute_pointwise`, which must agree with
 * whole-vector calls when it splits the work into ranges.
 */
#include "model/linear_linked_regression/detail/loss_objective.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "test_support/dense_reference.h"
#include "test_support/finite_differences.h"
#include "test_support/logistic_problem.h"

namespace {

using quarn::n_array;
using quarn::n_array_view;
using quarn::model::linear_loss_link;
using quarn::model::variable_assignment;
using quarn::model::linear_linked_regression_detail::compute_pointwise;
using quarn::model::linear_linked_regression_detail::loss_objective;
using test_support::logistic_problem;
using test_support::make_logistic_problem;
using test_support::make_ridge;

constexpr double infinity = std::numeric_limits<double>::infinity();

std::int64_t size_of(const std::vector<double>& v) { return static_cast<std::int64_t>(v.size()); }

// A read-only view over the vector's storage, so the vector must outlive every use of the view.
n_array_view<const double, 1> view_of(const std::vector<double>& v) {
  return {v.data(), size_of(v)};
}

// Draws p values as 2 times a standard normal from a Mersenne twister seeded with `seed`, so the
// same seed always gives the same weights.
std::vector<double> random_weights(std::int64_t p, unsigned seed) {
  std::mt19937 generator{seed};
  std::normal_distribution<double> normal;
  std::vector<double> w(p);
  for (double& e : w) e = 2.0 * normal(generator);
  return w;
}

// The design and target are moved into the objective, which then owns them, unlike the tests below
// that pass views. The hyperparameters are set before returning, since evaluation needs a penalty.
std::unique_ptr<loss_objective> owning_objective(logistic_problem problem,
                                                 const std::vector<variable_assignment>& groups,
                                                 const std::vector<double>& theta) {
  auto objective =
      std::make_unique<loss_objective>(test_support::logistic_link(), make_ridge(groups),
                                       std::move(problem.design), std::move(problem.target));
  objective->set_hyperparameters(view_of(theta));
  return objective;
}

// Each case gives a name, rows, columns, a bias flag, one assignment per variable, and theta. Long
// entries name a group and double entries a fixed penalty. Theta has one entry per group used: one
// for group 0, three for groups 0 to 2, and none when every variable is fixed.
const std::vector<test_support::penalized_problem_case> penalty_cases{
    {"one group, unpenalized bias", 40, 3, true, {0L, 0L, 0L, 0.0}, {0.7}},
    {"three groups and a fixed penalty", 60, 5, false, {1L, 0L, 2L, 0.5, 0L}, {1.3, -0.4, 2.0}},
    {"every variable fixed", 30, 2, true, {0.3, 0.0, 1.1}, {}},
};

TEST(LossObjective, GradientAndHessianMatchFiniteDifferences) {
  for (const auto& c : penalty_cases) {
    SCOPED_TRACE(c.name);
    logistic_problem problem = c.make_problem(11);
    const std::int64_t cols = problem.design.cols();
    const auto objective = owning_objective(std::move(problem), c.groups, c.theta);
    test_support::expect_derivatives_match_differences(*objective, random_weights(cols, 5));
  }
}

// With no penalty the objective is the plain logistic loss: checked against
// sums written out in long double.
TEST(LossObjective, ZeroPenaltyGivesThePlainLossAndItsDerivatives) {
  const logistic_problem problem = make_logistic_problem(50, 3, true, 3);
  loss_objective objective{test_support::logistic_link(), make_ridge({0L, 0L, 0L, 1L}),
                           problem.design.view(), problem.target.view()};
  // Both groups (0 and 1) get penalty 0, so the objective should reduce to the bare summed
  // logistic loss.
  const std::vector<double> theta{0.0, 0.0};
  objective.set_hyperparameters(view_of(theta));
  const std::vector<double> w = random_weights(4, 8);

  const test_support::dense_matrix x{problem.design.view()};
  const test_support::dense_vector eta = test_support::multiply(x, {w.begin(), w.end()});
  long double loss = 0.0L;
  test_support::dense_vector gradient(4, 0.0L);
  // Accumulates, in long double, the loss sum over the 50 rows and the gradient X^T l', where l'
  // is the loss derivative at each row's predictor.
  for (std::int64_t i = 0; i < 50; ++i) {
    loss += test_support::logistic_loss(problem.target[i], eta[i]);
    for (std::int64_t a = 0; a < 4; ++a) {
      gradient[a] += x(i, a) * test_support::logistic_loss_derivative(problem.target[i], eta[i]);
    }
  }
  const test_support::dense_matrix hessian =
      test_support::penalized_loss_hessian(x, {w.begin(), w.end()}, {0.0L, 0.0L, 0.0L, 0.0L});

  // The tolerance is relative to the loss itself, one part in 1e12.
  EXPECT_NEAR(test_support::value_at(objective, w), static_cast<double>(loss), 1e-12 * loss);
  test_support::expect_close(test_support::gradient_at(objective, w),
                             test_support::as_doubles(gradient), 1e-13, "gradient");
  test_support::expect_close(test_support::hessian_at(objective, w),
                             test_support::as_doubles(hessian.values), 1e-13, "Hessian");
}

// The linear predictor is cached under the weights: with the design changed
// behind the objective's view, a repeated point still sees the old product,
// while a changed entry or a new setting of the hyperparameters (even an
// equal one) recomputes it, at a point whose gradient and Hessian were not
// asked for (the next test keeps those).
TEST(LossObjective, LinearPredictorIsReusedOnlyForTheExactSamePoint) {
  logistic_problem problem = make_logistic_problem(20, 2, false, 4);
  n_array<double, 2> original = problem.design;
  loss_objective objective{test_support::logistic_link(), make_ridge({0L, 0L}),
                           problem.design.view(), problem.target.view()};
  const std::vector<double> theta{0.5};
  objective.set_hyperparameters(view_of(theta));
  std::vector<double> w{1.5, -0.75};
  const double before = test_support::value_at(objective, w);
  // Scales the design behind the objective's view, so any product recomputed from now on differs
  // from the cached one.
  for (double& e : problem.design) e *= 3.0;

  // Exact equality: at bitwise identical weights the cached X w from the original design is
  // reused.
  EXPECT_EQ(test_support::value_at(objective, w), before);
  EXPECT_DOUBLE_EQ(objective.linear_predictor()[0], original(0, 0) * w[0] + original(0, 1) * w[1]);

  std::vector<double> nudged = w;
  // A one-ulp move of a single weight is enough to miss the cache, so the predictor is recomputed
  // from the tripled design.
  nudged[1] = std::nextafter(nudged[1], 0.0);
  test_support::value_at(objective, nudged);
  EXPECT_DOUBLE_EQ(objective.linear_predictor()[0],
                   problem.design(0, 0) * nudged[0] + problem.design(0, 1) * nudged[1]);

  for (double& e : problem.design) e /= 3.0;
  // Since the last point was `nudged`, this call computes X w at w afresh, so the cache at w now
  // holds the original-design product.
  test_support::value_at(objective, w);  // recomputed: back at the original design
  for (double& e : problem.design) e *= 3.0;
  // Setting the same theta again still discards the cached predictor, so w is evaluated against
  // the tripled design and the value changes.
  objective.set_hyperparameters(view_of(theta));
  EXPECT_NE(test_support::value_at(objective, w), before);
}

// X w, X^T l' and X^T diag(l'') X depend on the weights alone and are kept
// across changes of the hyperparameters, at the first weights whose gradient
// and Hessian are asked for after each change (where every inner fit of one
// search step starts) and at the latest ones. With the design changed behind
// the objective's view, kept weights still see the old products (and the new
// penalty), while other weights recompute them.
TEST(LossObjective, LossPartOfTheHessianIsReusedAcrossHyperparametersAtTheSameWeights) {
  logistic_problem problem = make_logistic_problem(25, 3, true, 9);
  const n_array<double, 2> original = problem.design;
  const std::vector<variable_assignment> groups{0L, 0L, 1L, 0.0};
  loss_objective objective{test_support::logistic_link(), make_ridge(groups), problem.design.view(),
                           problem.target.view()};
  const std::vector<double> w{0.4, -1.1, 0.6, 0.2};
  // After this change of hyperparameters, w is the first point whose Hessian is asked for, so its
  // products are the ones kept.
  objective.set_hyperparameters(view_of({0.5, 1.5}));
  test_support::hessian_at(objective, w);
  // The design is tripled only after the products at w were computed, so kept products still
  // reflect the original design.
  for (double& e : problem.design) e *= 3.0;

  const std::vector<double> theta{2.0, 0.3};
  // The reference is a fresh objective on the given design with the new theta, so none of its
  // products are cached from earlier calls.
  const auto hessian_of = [&](const n_array<double, 2>& design, const std::vector<double>& at) {
    loss_objective fresh{test_support::logistic_link(), make_ridge(groups), design.view(),
                         problem.target.view()};
    fresh.set_hyperparameters(view_of(theta));
    return test_support::hessian_at(fresh, at);
  };
  std::vector<double> nudged = w;
  // w moved up by one ulp in one entry, so it never matches the kept weights exactly.
  nudged[2] = std::nextafter(nudged[2], 1.0);
  // The hyperparameter change is repeated to show that the kept products at w survive more than
  // one change, even after `nudged` was the latest point.
  for (int fit = 0; fit < 2; ++fit) {
    SCOPED_TRACE(fit);
    objective.set_hyperparameters(view_of(theta));
    // Bitwise equal to the original design's Hessian under the new penalty, so only the penalty
    // part was rebuilt.
    EXPECT_EQ(test_support::hessian_at(objective, w), hessian_of(original, w));
    EXPECT_EQ(test_support::hessian_at(objective, nudged), hessian_of(problem.design, nudged));
  }
  // The value and the gradient at the kept weights are the old design's too.
  loss_objective fresh{test_support::logistic_link(), make_ridge(groups), original.view(),
                       problem.target.view()};
  fresh.set_hyperparameters(view_of(theta));
  // Resetting theta before comparing, so the value and gradient at w must come from the kept
  // products rather than from a predictor cached since the last change.
  objective.set_hyperparameters(view_of(theta));
  EXPECT_EQ(test_support::value_at(objective, w), test_support::value_at(fresh, w));
  EXPECT_EQ(test_support::gradient_at(objective, w), test_support::gradient_at(fresh, w));
}

// The loss derivatives of the last gradient-and-Hessian evaluation stay
// readable, at the weights of that evaluation.
TEST(LossObjective, KeepsTheLossDerivativesOfTheLastEvaluation) {
  const logistic_problem problem = make_logistic_problem(15, 2, true, 6);
  loss_objective objective{test_support::logistic_link(), make_ridge({0L, 0L, 0.0}),
                           problem.design.view(), problem.target.view()};
  const std::vector<double> theta{0.2};
  objective.set_hyperparameters(view_of(theta));
  const std::vector<double> w{0.3, -1.2, 2.0};
  // Only the gradient is requested, yet the second derivatives checked below are expected to be
  // available as well.
  test_support::gradient_at(objective, w);
  for (std::int64_t i = 0; i < 15; ++i) {
    const double eta =
        problem.design(i, 0) * w[0] + problem.design(i, 1) * w[1] + problem.design(i, 2) * w[2];
    // The tolerances are absolute, since the predictors and the logistic derivatives here are of
    // order one or smaller.
    EXPECT_NEAR(objective.linear_predictor()[i], eta, 1e-14);
    EXPECT_NEAR(objective.loss_derivative()[i],
                static_cast<double>(test_support::logistic_loss_derivative(problem.target[i], eta)),
                1e-15);
    EXPECT_NEAR(objective.loss_second_derivative()[i],
                static_cast<double>(test_support::logistic_loss_second_derivative(eta)), 1e-15);
  }
}

TEST(LossObjective, NonFiniteHyperparametersAreAcceptedButLeaveTheObjectiveUndefined) {
  const logistic_problem problem = make_logistic_problem(20, 2, false, 7);
  loss_objective objective{test_support::logistic_link(), make_ridge({0L, 1L}),
                           problem.design.view(), problem.target.view()};
  const std::vector<double> w{0.0, 1.0};
  std::vector<double> gradient(2);
  std::vector<double> hessian(4);
  double value = 0.0;
  for (const double bad : {infinity, std::nan("")}) {
    const std::vector<double> theta{1.0, bad};
    // The non-finite theta is accepted without error, but both evaluations below must report
    // failure rather than produce a value.
    objective.set_hyperparameters(view_of(theta));
    EXPECT_FALSE(objective.compute_value(view_of(w), &value));
    EXPECT_FALSE(objective.compute_gradient_and_hessian(view_of(w), {gradient.data(), 2},
                                                        {hessian.data(), 2, 2}));
  }
}

TEST(LossObjective, WithoutVariablesTheValueIsTheLossAtZero) {
  logistic_problem problem = make_logistic_problem(9, 0, false, 2);
  loss_objective objective{test_support::logistic_link(), make_ridge({}), std::move(problem.design),
                           std::move(problem.target)};
  objective.set_hyperparameters({nullptr, 0});
  double value = 0.0;
  ASSERT_TRUE(objective.compute_value({nullptr, 0}, &value));
  // With no columns every predictor is 0, and the logistic loss at 0 is log 2 per row, so the
  // value is 9 log 2, about 6.238.
  EXPECT_NEAR(value, 9.0 * std::log(2.0), 1e-14);
  // Null pointers with zero sizes are valid empty views for the weights, the gradient and the
  // Hessian.
  EXPECT_TRUE(objective.compute_gradient_and_hessian({nullptr, 0}, {nullptr, 0}, {nullptr, 0, 0}));
}

// The logistic link, undefined wherever eta is exactly 1000.
class link_with_a_hole final : public linear_loss_link {
 public:
  void compute_inverse_link(vector_view eta, output_view out) const override {
    logistic_->compute_inverse_link(eta, out);
  }
  bool compute_loss(vector_view y, vector_view eta, output_view out) const override {
    // `defined` is checked first and `&&` short-circuits, so at a hole the logistic operation is
    // never run and the call returns false.
    return defined(eta, out) && logistic_->compute_loss(y, eta, out);
  }
  bool compute_loss_derivative(vector_view y, vector_view eta, output_view out) const override {
    return defined(eta, out) && logistic_->compute_loss_derivative(y, eta, out);
  }
  bool compute_loss_second_derivative(vector_view y, vector_view eta,
                                      output_view out) const override {
    return defined(eta, out) && logistic_->compute_loss_second_derivative(y, eta, out);
  }
  bool compute_loss_third_derivative(vector_view y, vector_view eta,
                                     output_view out) const override {
    return defined(eta, out) && logistic_->compute_loss_third_derivative(y, eta, out);
  }
  bool compute_loss_fourth_derivative(vector_view y, vector_view eta,
                                      output_view out) const override {
    return defined(eta, out) && logistic_->compute_loss_fourth_derivative(y, eta, out);
  }

 private:
  // Scans only the first `out.size()` entries of eta, matching operations that process only the
  // output's length. The test is exact equality with 1000.0.
  static bool defined(vector_view eta, output_view out) {
    for (std::int64_t i = 0; i < out.size(); ++i) {
      if (eta[i] == 1000.0) return false;
    }
    return true;
  }
  // Each instance holds a logistic link, and every operation forwards its work to it.
  std::shared_ptr<linear_loss_link> logistic_ = test_support::logistic_link();
};

// Over many points the operations run on ranges of them side by side: each
// value is the one the whole-vector call gives, and a point where the
// operation is undefined, in any range, makes the result false.
TEST(ComputePointwise, RangesGiveTheWholeVectorsValues) {
  using operation =
      bool (linear_loss_link::*)(linear_loss_link::vector_view, linear_loss_link::vector_view,
                                 linear_loss_link::output_view) const;
  const link_with_a_hole link;
  // The sizes run from empty through small to many points, so `compute_pointwise` is exercised
  // whether or not it splits the vectors into ranges.
  for (const std::int64_t n : {std::int64_t{0}, std::int64_t{100}, std::int64_t{50001}}) {
    SCOPED_TRACE(n);
    const logistic_problem problem = make_logistic_problem(n, 1, false, 3);
    n_array<double, 1> eta{n};
    // Spreads the predictors by scaling the single design column. The whole-vector call below
    // asserts that none of them lands on the hole.
    for (std::int64_t i = 0; i < n; ++i) eta[i] = 3.0 * problem.design(i, 0);
    for (const operation op :
         {&linear_loss_link::compute_loss, &linear_loss_link::compute_loss_derivative,
          &linear_loss_link::compute_loss_second_derivative,
          &linear_loss_link::compute_loss_third_derivative,
          &linear_loss_link::compute_loss_fourth_derivative}) {
      n_array<double, 1> whole{n};
      n_array<double, 1> ranged{n};
      ASSERT_TRUE((link.*op)(problem.target, eta, whole));
      ASSERT_TRUE(compute_pointwise(link, op, problem.target, eta, ranged));
      // The ranged values must equal the whole-vector values bitwise, not just within a tolerance.
      for (std::int64_t i = 0; i < n; ++i) ASSERT_EQ(ranged[i], whole[i]) << i;
      // Holes at the first, middle and last point, so an undefined point at the start, middle or
      // end must reach the overall result.
      for (const std::int64_t hole : {std::int64_t{0}, n / 2, n - 1}) {
        // With n = 0 there is no point to hole, and n - 1 would be -1.
        if (n == 0) continue;
        // A copy, so that `eta` stays free of holes for the remaining indices and operations.
        n_array<double, 1> holed = eta;
        holed[hole] = 1000.0;
        EXPECT_FALSE(compute_pointwise(link, op, problem.target, holed, ranged)) << hole;
      }
    }
  }
}

}  // namespace

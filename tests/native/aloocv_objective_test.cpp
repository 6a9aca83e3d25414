#include "model/linear_linked_regression/detail/aloocv_objective.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "model/bridge_regularizer.h"
#include "model/elastic_regularizer.h"
#include "model/lasso_regularizer.h"
#include "model/regularizer_terms.h"
#include "test_support/counting_optimizer.h"
#include "test_support/dense_reference.h"
#include "test_support/finite_differences.h"
#include "test_support/logistic_problem.h"
#include "test_support/regularizer_checks.h"

namespace {

using quarn::n_array;
using quarn::model::variable_assignment;
using quarn::model::linear_linked_regression_detail::aloocv_objective;
using quarn::model::linear_linked_regression_detail::make_aloocv_objective;
using test_support::counting_optimizer;
using test_support::dense_matrix;
using test_support::dense_vector;
using test_support::logistic_problem;
using test_support::make_logistic_problem;

struct objective_under_test {
  std::shared_ptr<counting_optimizer> optimizer;
  std::unique_ptr<aloocv_objective> objective;
};

// Inner fits tight enough for finite differences of the value to be
// meaningful.
objective_under_test make_penalized_objective(
    const logistic_problem& problem, std::shared_ptr<const quarn::model::regularizer> penalty) {
  auto optimizer =
      std::make_shared<counting_optimizer>(test_support::tight_optimizer_options(1e-15, 1e-12));
  n_array<double, 2> design = problem.design;
  n_array<double, 1> target = problem.target;
  auto objective = make_aloocv_objective(optimizer, test_support::logistic_link(),
                                         std::move(penalty), std::move(design), std::move(target));
  return {std::move(optimizer), std::move(objective)};
}

objective_under_test make_objective(const logistic_problem& problem,
                                    const std::vector<variable_assignment>& groups) {
  return make_penalized_objective(problem, test_support::make_ridge(groups));
}

struct leave_one_out_reference {
  long double value = 0.0L;
  dense_vector leverages;
  dense_vector penalized_gradient;  // of the regularized loss at w
};

// The criterion from the fitted weights alone: the Hessian of the
// regularized loss inverted explicitly, the leverages x_i^T H^-1 x_i and the
// one-step corrected predictors.
leave_one_out_reference reference_at(const logistic_problem& problem, const dense_vector& penalties,
                                     const dense_vector& w) {
  const dense_matrix x{problem.design.view()};
  const dense_vector eta = test_support::multiply(x, w);
  const dense_matrix inverse =
      test_support::inverse(test_support::penalized_loss_hessian(x, w, penalties));
  leave_one_out_reference reference;
  reference.penalized_gradient.assign(x.cols, 0.0L);
  for (std::int64_t a = 0; a < x.cols; ++a) reference.penalized_gradient[a] = penalties[a] * w[a];
  for (std::int64_t i = 0; i < x.rows; ++i) {
    const long double y = problem.target[i];
    long double h = 0.0L;
    for (std::int64_t a = 0; a < x.cols; ++a) {
      for (std::int64_t b = 0; b < x.cols; ++b) h += x(i, a) * inverse(a, b) * x(i, b);
    }
    const long double l1 = test_support::logistic_loss_derivative(y, eta[i]);
    const long double l2 = test_support::logistic_loss_second_derivative(eta[i]);
    reference.leverages.push_back(h);
    reference.value += test_support::logistic_loss(y, eta[i] + h * l1 / (1.0L - h * l2));
    for (std::int64_t a = 0; a < x.cols; ++a) reference.penalized_gradient[a] += x(i, a) * l1;
  }
  return reference;
}

const std::vector<test_support::penalized_problem_case> criterion_cases{
    {"one group, unpenalized bias", 80, 3, true, {0L, 0L, 0L, 0.0}, {1.2}},
    {"three groups and a fixed penalty", 90, 5, true, {1L, 0L, 2L, 0.4, 0L, 0.0}, {2.0, 0.7, 1.5}},
    {"two groups, one at zero", 70, 4, false, {0L, 1L, 1L, 0L}, {1.1, 0.0}, 0.4},
};

TEST(AloocvObjective, ValueMatchesTheFormulaAtTheFittedWeights) {
  for (const auto& c : criterion_cases) {
    SCOPED_TRACE(c.name);
    const logistic_problem problem = c.make_problem(21);
    objective_under_test t = make_objective(problem, c.groups);
    const double value = test_support::value_at(*t.objective, c.theta);
    const dense_vector penalties = test_support::ridge_penalties(c.groups, c.theta);
    const auto w = t.objective->inner_weights();
    const dense_vector weights{w.begin(), w.end()};
    const leave_one_out_reference reference = reference_at(problem, penalties, weights);

    EXPECT_NEAR(value, static_cast<double>(reference.value), 1e-11 * reference.value);
    for (std::int64_t i = 0; i < c.n; ++i) {
      EXPECT_NEAR(t.objective->leverages()[i], static_cast<double>(reference.leverages[i]), 1e-13);
    }
    for (const long double g : reference.penalized_gradient) EXPECT_NEAR(g, 0.0L, 1e-11);
    // The same weights as an independent Newton fit.
    const dense_vector newton = test_support::fit_penalized_logistic(
        dense_matrix{problem.design.view()}, test_support::to_dense(problem.target.view()),
        penalties, dense_vector(weights.size(), 0.0L), [](std::int64_t) { return true; });
    for (std::size_t a = 0; a < weights.size(); ++a) EXPECT_NEAR(w[a], newton[a], 1e-10);
  }
}

TEST(AloocvObjective, GradientAndHessianMatchFiniteDifferences) {
  for (const auto& c : criterion_cases) {
    SCOPED_TRACE(c.name);
    const logistic_problem problem = c.make_problem(33);
    objective_under_test t = make_objective(problem, c.groups);
    test_support::expect_derivatives_match_differences(*t.objective, c.theta);
  }
}

// A separable penalty whose third and fourth weight derivatives do not
// vanish: R = sum over v of theta_g(v)^2 (w_v^2 / 2 + w_v^4 / 24), every
// variable in one of the groups.
class quartic_regularizer final : public quarn::model::regularizer {
 public:
  using regularizer_status = quarn::model::regularizer_status;

  explicit quartic_regularizer(std::vector<long> groups, std::int64_t num_groups)
      : groups_{std::move(groups)}, num_groups_{num_groups} {}

  std::int64_t num_hyperparameters() const override { return num_groups_; }
  void initial_hyperparameters(output_view out) const override {
    for (double& e : out) e = 1.0;
  }
  bool compute_value(hyperparameter_view theta, weight_view w, double& value) const override {
    value = 0.0;
    for (std::size_t v = 0; v < groups_.size(); ++v) value += scale(theta, v) * order(0, w[v]);
    return std::isfinite(value);
  }
  regularizer_status compute_gradient(hyperparameter_view theta, weight_view w,
                                      output_view out) const override {
    return dense(theta, w, out, 1);
  }
  regularizer_status compute_hessian(hyperparameter_view theta, weight_view w,
                                     output_view out) const override {
    return dense(theta, w, out, 2);
  }
  regularizer_status compute_third_derivative(hyperparameter_view theta, weight_view w,
                                              output_view out) const override {
    return dense(theta, w, out, 3);
  }
  regularizer_status compute_fourth_derivative(hyperparameter_view theta, weight_view w,
                                               output_view out) const override {
    return dense(theta, w, out, 4);
  }
  regularizer_status compute_gradient_hyperparameter_jacobian(
      hyperparameter_view theta, weight_view w, quarn::sparse_matrix& out) const override {
    return jacobian(theta, w, out, 1);
  }
  regularizer_status compute_gradient_hyperparameter_hessian(
      hyperparameter_view, weight_view w, quarn::sparse_matrix& out) const override {
    return packed(w, out, 1);
  }
  regularizer_status compute_hessian_hyperparameter_jacobian(
      hyperparameter_view theta, weight_view w, quarn::sparse_matrix& out) const override {
    return jacobian(theta, w, out, 2);
  }
  regularizer_status compute_hessian_hyperparameter_hessian(
      hyperparameter_view, weight_view w, quarn::sparse_matrix& out) const override {
    return packed(w, out, 2);
  }
  regularizer_status compute_third_derivative_hyperparameter_jacobian(
      hyperparameter_view theta, weight_view w, quarn::sparse_matrix& out) const override {
    return jacobian(theta, w, out, 3);
  }

 private:
  // The k-th derivative of w^2 / 2 + w^4 / 24.
  static double order(int k, double w) {
    switch (k) {
      case 0:
        return w * w / 2 + w * w * w * w / 24;
      case 1:
        return w + w * w * w / 6;
      case 2:
        return 1 + w * w / 2;
      case 3:
        return w;
      default:
        return 1.0;
    }
  }
  double scale(hyperparameter_view theta, std::size_t v) const {
    return theta[groups_[v]] * theta[groups_[v]];
  }
  regularizer_status dense(hyperparameter_view theta, weight_view w, output_view out, int k) const {
    for (std::size_t v = 0; v < groups_.size(); ++v) out[v] = scale(theta, v) * order(k, w[v]);
    return regularizer_status::ok;
  }
  // Rows g: d/dtheta_g of the k-th derivative.
  regularizer_status jacobian(hyperparameter_view theta, weight_view w, quarn::sparse_matrix& out,
                              int k) const {
    return build(num_groups_, out, [&](std::int64_t row, std::size_t v) {
      return groups_[v] == row ? 2 * theta[row] * order(k, w[v]) : 0.0;
    });
  }
  // Rows (g, g): d2/dtheta_g^2 of the k-th derivative; the mixed pairs vanish.
  regularizer_status packed(weight_view w, quarn::sparse_matrix& out, int k) const {
    return build(
        quarn::model::packed_pair_count(num_groups_), out, [&](std::int64_t row, std::size_t v) {
          const long g = groups_[v];
          return quarn::model::packed_pair_index(g, g, num_groups_) == row ? 2 * order(k, w[v])
                                                                           : 0.0;
        });
  }
  regularizer_status build(std::int64_t rows, quarn::sparse_matrix& out,
                           const std::function<double(std::int64_t, std::size_t)>& entry) const {
    const auto cols = static_cast<std::int64_t>(groups_.size());
    quarn::model::regularizer_detail::sparse_row_builder builder{rows, cols, rows * cols};
    for (std::int64_t row = 0; row < rows; ++row) {
      builder.start_row(row);
      for (std::size_t v = 0; v < groups_.size(); ++v) {
        builder.append(static_cast<std::int64_t>(v), entry(row, v));
      }
    }
    return builder.finish(out);
  }

  std::vector<long> groups_;
  std::int64_t num_groups_;
};

// The third and fourth weight derivatives of the penalty enter the weight and
// Hessian sensitivities; a penalty that has them checks those terms.
TEST(AloocvObjective, DerivativesWithHigherOrderPenaltyTermsMatchFiniteDifferences) {
  const std::vector<long> groups{0, 1, 0, 1};
  const auto penalty = std::make_shared<quartic_regularizer>(groups, std::int64_t{2});
  const std::vector<double> theta{0.9, 1.4};
  quarn::test_support::expect_derivatives_match_finite_differences(
      *penalty, theta, {0.3, -1.2, 0.8, 2.0}, 1e-5, 1e-7);

  objective_under_test t =
      make_penalized_objective(make_logistic_problem(80, 4, false, 17), penalty);
  test_support::expect_derivatives_match_differences(*t.objective, theta);
}

// The bridge penalty is the one kind whose derivatives in the weights depend
// on pairs of one group's hyperparameters (its scale and exponent), so only
// it exercises the mixed pairs of the second weight and Hessian derivatives.
// Two groups and an unpenalized bias: mixed pairs within a group, pairs
// across groups, and a variable without hyperparameters.
TEST(AloocvObjective, DerivativesWithTheBridgePenaltyMatchFiniteDifferences) {
  const std::vector<variable_assignment> groups{0L, 1L, 0L, 1L, 0.0};
  const auto penalty = std::make_shared<const quarn::model::bridge_regularizer>(
      quarn::model::variable_mapping{static_cast<std::int64_t>(groups.size()), groups.data()},
      0.01);
  objective_under_test t =
      make_penalized_objective(make_logistic_problem(80, 4, true, 19), penalty);
  quarn::second_order_objective& objective = *t.objective;
  // Scales a_0, a_1, then exponent parameters c_0, c_1 (exponents 1 + c^2):
  // every penalized weight outside the smoothed region, then the weights of
  // group 1 inside it. The inner fits at neighbouring points end at slightly
  // different depths of convergence, enough to spoil second differences of
  // the value: the gradient is checked against the value and the Hessian
  // against the gradient.
  for (const std::vector<double>& theta :
       {std::vector<double>{0.6, 0.5, 0.9, 0.7}, std::vector<double>{0.8, 1.3, 0.9, 0.5}}) {
    test_support::expect_close(test_support::gradient_at(objective, theta),
                               test_support::gradient_by_differences(objective, theta), 1e-7,
                               "gradient against value differences");
    test_support::expect_close(test_support::hessian_at(objective, theta),
                               test_support::hessian_by_gradient_differences(objective, theta),
                               1e-7, "Hessian against gradient differences");
  }
}

// On a well-conditioned problem the one-step correction is close to the
// loss of refitting without each point in turn.
TEST(AloocvObjective, ApproximatesTheExactLeaveOneOutLoss) {
  const logistic_problem problem = make_logistic_problem(300, 3, true, 5, 0.5);
  const std::vector<variable_assignment> groups{0L, 0L, 0L, 0.0};
  const std::vector<double> theta{1.5};
  objective_under_test t = make_objective(problem, groups);
  const double approximate = test_support::value_at(*t.objective, theta);

  const dense_matrix x{problem.design.view()};
  const dense_vector y = test_support::to_dense(problem.target.view());
  const dense_vector penalties = test_support::ridge_penalties(groups, theta);
  const auto w = t.objective->inner_weights();
  const dense_vector full{w.begin(), w.end()};
  long double exact = 0.0L;
  for (std::int64_t left_out = 0; left_out < x.rows; ++left_out) {
    const dense_vector refit = test_support::fit_penalized_logistic(
        x, y, penalties, full, [&](std::int64_t i) { return i != left_out; });
    long double eta = 0.0L;
    for (std::int64_t a = 0; a < x.cols; ++a) eta += x(left_out, a) * refit[a];
    exact += test_support::logistic_loss(y[left_out], eta);
  }
  EXPECT_NEAR(approximate, static_cast<double>(exact), 2e-3 * exact);
}

TEST(AloocvObjective, RepeatedHyperparametersReuseTheInnerFit) {
  const logistic_problem problem = make_logistic_problem(40, 2, true, 8);
  objective_under_test t = make_objective(problem, {0L, 0L, 0.0});
  const std::vector<double> theta{0.8};
  const double first = test_support::value_at(*t.objective, theta);
  EXPECT_EQ(test_support::value_at(*t.objective, theta), first);
  test_support::gradient_at(*t.objective, theta);
  EXPECT_EQ(t.optimizer->searches, 1);

  test_support::value_at(*t.objective, {0.9});
  EXPECT_EQ(test_support::value_at(*t.objective, theta), first);
  EXPECT_EQ(t.optimizer->searches, 3);
}

// One Newton step from w = 0 for the ridge-penalized logistic loss, where
// l' = -y/2 and l'' = 1/4 and the penalty has no gradient.
dense_vector newton_step_from_zero(const logistic_problem& problem, const dense_vector& penalties) {
  const dense_matrix x{problem.design.view()};
  const dense_vector zero(x.cols, 0.0L);
  dense_vector gradient(x.cols, 0.0L);
  for (std::int64_t i = 0; i < x.rows; ++i) {
    for (std::int64_t a = 0; a < x.cols; ++a) gradient[a] -= x(i, a) * problem.target[i] / 2.0L;
  }
  dense_vector step =
      test_support::solve(test_support::penalized_loss_hessian(x, zero, penalties), gradient);
  for (long double& e : step) e = -e;
  return step;
}

// The first inner fit starts one Newton step from zero weights; each outer
// iteration then hands the weights fitted at its hyperparameters to the
// inner fits of the iteration that follows; the fits at its trial points
// leave that start alone.
TEST(AloocvObjective, InnerFitsStartFromTheWeightsOfTheLastIteration) {
  const logistic_problem problem = make_logistic_problem(60, 3, true, 23);
  const std::vector<variable_assignment> groups{0L, 0L, 0L, 0.0};
  objective_under_test t = make_objective(problem, groups);
  const auto weights_at = [&](const std::vector<double>& theta) {
    test_support::value_at(*t.objective, theta);
    const auto w = t.objective->inner_weights();
    return std::vector<double>(w.begin(), w.end());
  };
  const auto iterate_at = [&](const std::vector<double>& theta) {
    t.objective->on_iteration(test_support::value_at(*t.objective, theta), {theta.data(), 1}, {},
                              {});
  };

  const std::vector<double> first = weights_at({1.2});
  iterate_at({1.2});
  weights_at({0.7});
  const std::vector<double> second = weights_at({2.0});
  iterate_at({2.0});
  weights_at({1.6});
  ASSERT_EQ(t.optimizer->searches, 4);
  const dense_vector newton =
      newton_step_from_zero(problem, test_support::ridge_penalties(groups, {1.2}));
  for (std::size_t a = 0; a < newton.size(); ++a) {
    EXPECT_NEAR(t.optimizer->starts[0][a], static_cast<double>(newton[a]), 1e-12);
  }
  EXPECT_EQ(t.optimizer->starts[1], first);
  EXPECT_EQ(t.optimizer->starts[2], first);
  EXPECT_EQ(t.optimizer->starts[3], second);
  EXPECT_NE(first, second);
}

TEST(AloocvObjective, WithoutHyperparametersTheFirstEvaluationStillFits) {
  const logistic_problem problem = make_logistic_problem(30, 2, true, 9);
  const std::vector<variable_assignment> groups{0.5, 1.5, 0.0};
  objective_under_test t = make_objective(problem, groups);
  const double value = test_support::value_at(*t.objective, {});
  EXPECT_EQ(t.optimizer->searches, 1);
  const auto w = t.objective->inner_weights();
  const leave_one_out_reference reference =
      reference_at(problem, test_support::ridge_penalties(groups, {}), {w.begin(), w.end()});
  EXPECT_NEAR(value, static_cast<double>(reference.value), 1e-11 * reference.value);
  test_support::value_at(*t.objective, {});
  EXPECT_EQ(t.optimizer->searches, 1);
}

// An unpenalized column of zeros makes the inner Hessian singular: the
// objective is undefined there, and stays so without another fit.
TEST(AloocvObjective, SingularInnerHessianLeavesTheObjectiveUndefined) {
  logistic_problem problem = make_logistic_problem(30, 3, false, 10);
  for (std::int64_t i = 0; i < 30; ++i) problem.design(i, 1) = 0.0;
  objective_under_test t = make_objective(problem, {0L, 1L, 0L});
  const std::vector<double> theta{1.0, 0.0};
  double value = 0.0;
  std::vector<double> gradient(2);
  std::vector<double> hessian(4);
  EXPECT_FALSE(t.objective->compute_value({theta.data(), 2}, &value));
  EXPECT_FALSE(t.objective->compute_gradient_and_hessian({theta.data(), 2}, {gradient.data(), 2},
                                                         {hessian.data(), 2, 2}));
  EXPECT_LE(t.optimizer->searches, 1);
  // A penalty on the zero column makes it well posed again.
  const std::vector<double> penalized{1.0, 0.5};
  EXPECT_TRUE(t.objective->compute_value({penalized.data(), 2}, &value));
}

// Stops "early" at the start point (or at a given point), after a last look
// at another point, the way a search that ends on an optimizer error can.
class early_stopping_optimizer final : public quarn::trust_region_optimizer {
 public:
  // Whether the result reports a positive definite Hessian at its point.
  explicit early_stopping_optimizer(bool positive_definite = true, std::vector<double> point = {})
      : positive_definite_{positive_definite}, point_{std::move(point)} {}

  quarn::optimization_result optimize(quarn::trust_region_optimizer&,
                                      quarn::second_order_objective& objective,
                                      quarn::point_view start) override {
    const quarn::point_view x0 =
        point_.empty() ? start
                       : quarn::point_view{point_.data(), static_cast<std::int64_t>(point_.size())};
    const std::int64_t p = x0.size();
    quarn::optimization_result result;
    result.x = n_array<double, 1>{p};
    std::copy(x0.begin(), x0.end(), result.x.begin());
    result.gradient = n_array<double, 1>{p};
    result.hessian = n_array<double, 2, quarn::symmetric_structure>{p};
    EXPECT_TRUE(objective.compute_value_gradient_hessian(
        x0, &result.value, result.gradient,
        static_cast<quarn::n_array_view<double, 2>>(result.hessian)));
    std::vector<double> trial(x0.begin(), x0.end());
    for (double& e : trial) e += 1.0;
    double ignored = 0.0;
    objective.compute_value({trial.data(), p}, &ignored);
    result.positive_definite = positive_definite_;
    return result;
  }
  bool step(quarn::trust_region_optimizer&, quarn::second_order_objective&,
            quarn::trust_region_state&) override {
    return true;
  }
  quarn::trust_region_step_searcher& step_searcher() override { std::abort(); }

 private:
  bool positive_definite_;
  std::vector<double> point_;  // empty: the start
};

// A usable fit that did not converge: the predictors are those of the
// returned weights (after the Newton step that ends every fit), not of the
// point the search looked at last.
TEST(AloocvObjective, EarlyStoppedFitUsesTheReturnedWeights) {
  const logistic_problem problem = make_logistic_problem(40, 2, true, 14);
  const std::vector<variable_assignment> groups{0L, 0L, 0.0};
  n_array<double, 2> design = problem.design;
  n_array<double, 1> target = problem.target;
  const auto objective = make_aloocv_objective(
      std::make_shared<early_stopping_optimizer>(), test_support::logistic_link(),
      test_support::make_ridge(groups), std::move(design), std::move(target));
  const std::vector<double> theta{0.7};
  const double value = test_support::value_at(*objective, theta);
  const auto w = objective->inner_weights();
  ASSERT_EQ(w.size(), 3);
  const leave_one_out_reference reference =
      reference_at(problem, test_support::ridge_penalties(groups, theta), {w.begin(), w.end()});
  EXPECT_NEAR(value, static_cast<double>(reference.value), 1e-12 * reference.value);
}

// A fit that ended early is usable only when the optimizer found its
// Hessian positive definite, whatever the Hessian recomputed there: here it
// would factor, and the objective is still undefined.
TEST(AloocvObjective, EarlyStoppedFitWithoutPositiveDefiniteHessianIsUnusable) {
  const logistic_problem problem = make_logistic_problem(40, 2, true, 14);
  n_array<double, 2> design = problem.design;
  n_array<double, 1> target = problem.target;
  const auto objective = make_aloocv_objective(
      std::make_shared<early_stopping_optimizer>(false), test_support::logistic_link(),
      test_support::make_ridge({0L, 0L, 0.0}), std::move(design), std::move(target));
  const std::vector<double> theta{0.7};
  double value = 0.0;
  double gradient = 0.0;
  double hessian = 0.0;
  EXPECT_FALSE(objective->compute_value({theta.data(), 1}, &value));
  EXPECT_FALSE(
      objective->compute_gradient_and_hessian({theta.data(), 1}, {&gradient, 1}, {&hessian, 1, 1}));
}

// Every penalty of the logistic model, one group over the features and an
// unpenalized bias; the last three are smoothed below 0.01.
struct penalty_case {
  const char* name;
  std::function<std::shared_ptr<const quarn::model::regularizer>(quarn::model::variable_mapping)>
      make;
  std::vector<double> theta;
};

const std::vector<penalty_case> penalty_cases{
    {"ridge",
     [](quarn::model::variable_mapping m) {
       return std::make_shared<const quarn::model::ridge_regularizer>(std::move(m));
     },
     {1.2}},
    {"lasso",
     [](quarn::model::variable_mapping m) {
       return std::make_shared<const quarn::model::lasso_regularizer>(std::move(m), 0.01);
     },
     {0.8}},
    {"elastic net",
     [](quarn::model::variable_mapping m) {
       return std::make_shared<const quarn::model::elastic_regularizer>(std::move(m), 0.01);
     },
     {1.0, 0.7}},
    {"bridge",
     [](quarn::model::variable_mapping m) {
       return std::make_shared<const quarn::model::bridge_regularizer>(std::move(m), 0.01);
     },
     {0.8, 0.9}},
};

// An inner fit that stops at its optimizer's tolerance of 1e-4 leaves the
// weights far closer to stationary: the Newton step that ends every fit
// squares the error that was left. The smoothed
// penalties are not convex, so their fits may end in other minima than a
// tighter fit's; the ridge's criterion is the one of a fit converged to the
// last digits.
TEST(AloocvObjective, InnerFitsAtTheDefaultToleranceLeaveNoNoiseInTheCriterion) {
  const logistic_problem problem = make_logistic_problem(150, 6, true, 27);
  const std::vector<variable_assignment> groups{0L, 0L, 0L, 0L, 0L, 0L, 0.0};
  for (const penalty_case& c : penalty_cases) {
    SCOPED_TRACE(c.name);
    const auto make = [&] {
      return c.make(
          quarn::model::variable_mapping{static_cast<std::int64_t>(groups.size()), groups.data()});
    };
    objective_under_test tight = make_penalized_objective(problem, make());
    n_array<double, 2> design = problem.design;
    n_array<double, 1> target = problem.target;
    const auto loose = make_aloocv_objective(
        std::make_shared<counting_optimizer>(test_support::tight_optimizer_options(1e-4, 1e-4)),
        test_support::logistic_link(), make(), std::move(design), std::move(target));
    quarn::model::linear_linked_regression_detail::loss_objective penalized_loss{
        test_support::logistic_link(), make(), problem.design.view(), problem.target.view()};
    // Each outer iteration moves the warm start, so later fits start close.
    for (const double factor : {1.0, 1.3, 1.05}) {
      SCOPED_TRACE(factor);
      std::vector<double> theta = c.theta;
      for (double& e : theta) e *= factor;
      const quarn::point_view theta_view{theta.data(), static_cast<std::int64_t>(theta.size())};
      const double value = test_support::value_at(*loose, theta);
      loose->on_iteration(value, theta_view, {}, {});
      const auto w = loose->inner_weights();
      penalized_loss.set_hyperparameters(theta_view);
      std::vector<double> gradient(w.size());
      std::vector<double> hessian(w.size() * w.size());
      ASSERT_TRUE(penalized_loss.compute_gradient_and_hessian(
          w, {gradient.data(), w.size()}, {hessian.data(), w.size(), w.size()}));
      const bool ridge = std::string_view{c.name} == "ridge";
      // The smoothed kinds' curvature changes fast near their threshold,
      // where one Newton step gains fewer digits.
      for (const double g : gradient) EXPECT_NEAR(g, 0.0, ridge ? 1e-12 : 1e-6);
      if (ridge) {
        const double expected = test_support::value_at(*tight.objective, theta);
        EXPECT_NEAR(value, expected, 1e-13 * expected);
      }
    }
  }
}

long double ridge_penalized_loss(const logistic_problem& problem, const dense_vector& penalties,
                                 const dense_vector& w) {
  const dense_vector eta = test_support::multiply(dense_matrix{problem.design.view()}, w);
  long double value = 0.0L;
  for (std::size_t a = 0; a < w.size(); ++a) value += penalties[a] * w[a] * w[a] / 2.0L;
  for (std::int64_t i = 0; i < problem.target.size(); ++i) {
    value += test_support::logistic_loss(problem.target[i], eta[i]);
  }
  return value;
}

// The Newton step that ends a fit is kept where it lowers the penalized
// loss; where it would raise it (far from the optimum, the logistic loss
// nearly flat) the fit keeps its own weights, and the criterion is the one
// at those weights.
TEST(AloocvObjective, NewtonStepEndingAFitIsKeptOnlyWhereItLowersTheLoss) {
  const logistic_problem problem = make_logistic_problem(60, 2, true, 31);
  const std::vector<variable_assignment> groups{0L, 0L, 0.0};
  const dense_matrix x{problem.design.view()};
  const auto optimum = [&](const dense_vector& penalties) {
    return test_support::fit_penalized_logistic(x, test_support::to_dense(problem.target.view()),
                                                penalties, dense_vector(3, 0.0L),
                                                [](std::int64_t) { return true; });
  };
  struct point_case {
    const char* name;
    double theta;
    dense_vector offset;  // of the fit's weights from the optimum
    bool step_kept;
  };
  const point_case cases[]{
      {"near the optimum", 0.3, {0.05L, -0.03L, 0.02L}, true},
      {"far out on the flat loss, barely penalized", 0.01, {60.0L, -60.0L, 20.0L}, false},
  };
  for (const point_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> theta{c.theta};
    const dense_vector penalties = test_support::ridge_penalties(groups, theta);
    dense_vector point = optimum(penalties);
    for (std::size_t a = 0; a < point.size(); ++a) point[a] += c.offset[a];
    dense_vector gradient = reference_at(problem, penalties, point).penalized_gradient;
    for (long double& e : gradient) e = -e;
    const dense_vector step =
        test_support::solve(test_support::penalized_loss_hessian(x, point, penalties), gradient);
    dense_vector stepped = point;
    for (std::size_t a = 0; a < stepped.size(); ++a) stepped[a] += step[a];
    ASSERT_EQ(ridge_penalized_loss(problem, penalties, stepped) <
                  ridge_penalized_loss(problem, penalties, point),
              c.step_kept);

    n_array<double, 2> design = problem.design;
    n_array<double, 1> target = problem.target;
    const auto objective = make_aloocv_objective(
        std::make_shared<early_stopping_optimizer>(true, test_support::as_doubles(point)),
        test_support::logistic_link(), test_support::make_ridge(groups), std::move(design),
        std::move(target));
    const double value = test_support::value_at(*objective, theta);
    const auto w = objective->inner_weights();
    const dense_vector& expected = c.step_kept ? stepped : point;
    for (std::size_t a = 0; a < expected.size(); ++a) {
      EXPECT_NEAR(w[a], static_cast<double>(expected[a]), 1e-10 * (1.0 + std::fabs(expected[a])));
    }
    const leave_one_out_reference reference = reference_at(problem, penalties, expected);
    EXPECT_NEAR(value, static_cast<double>(reference.value), 1e-10 * reference.value);
  }
}

TEST(AloocvObjectiveDeathTest, IterationAtAnUndefinedPointIsABrokenInvariant) {
  logistic_problem problem = make_logistic_problem(20, 2, false, 12);
  for (std::int64_t i = 0; i < 20; ++i) problem.design(i, 0) = 0.0;
  objective_under_test t = make_objective(problem, {0L, 1L});
  const std::vector<double> theta{0.0, 1.0};
  EXPECT_DEATH(t.objective->on_iteration(0.0, {theta.data(), 2}, {}, {}),
               "src/model/linear_linked_regression/detail/aloocv_objective.cpp:50 panic: "
               "termination condition not satisfied");
}

}  // namespace

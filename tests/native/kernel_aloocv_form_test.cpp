// The kernel form of the leave-one-out objective against the primal form,
// each at the optimum of its inner fit (the primal's by plain Newton steps,
// since a trust-region search stops short of it by about 1e-9), and its
// derivatives against differences of its own value.

#include "model/linear_linked_regression/detail/kernel_aloocv_form.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <memory_resource>
#include <string>
#include <utility>
#include <vector>

#include "model/lasso_regularizer.h"
#include "model/linear_linked_regression/detail/aloocv_form.h"
#include "model/linear_linked_regression/detail/aloocv_objective.h"
#include "model/linear_linked_regression/linear_linked_regression_model_options.h"
#include "test_support/counting_optimizer.h"
#include "test_support/finite_differences.h"
#include "test_support/logistic_problem.h"
#include "test_support/newton_optimizer.h"

namespace {

using quarn::n_array;
using quarn::model::variable_assignment;
using quarn::model::linear_linked_regression_detail::aloocv_form;
using quarn::model::linear_linked_regression_detail::aloocv_form_sizes;
using quarn::model::linear_linked_regression_detail::aloocv_objective;
using quarn::model::linear_linked_regression_detail::cheaper_aloocv_form;
using quarn::model::linear_linked_regression_detail::forced_aloocv_form;
using quarn::model::linear_linked_regression_detail::make_aloocv_objective;
using test_support::logistic_problem;

struct form_case {
  const char* name;
  std::int64_t n;
  std::int64_t p;
  bool with_bias;
  std::vector<variable_assignment> groups;  // of the p features; the bias is fixed at 0
  std::vector<std::vector<double>> thetas;
  double signal = 1.0;

  logistic_problem make_problem(unsigned seed) const {
    return test_support::make_logistic_problem(n, p, with_bias, seed, signal);
  }
};

std::vector<variable_assignment> assignments(const form_case& c) {
  std::vector<variable_assignment> groups = c.groups;
  if (c.with_bias) groups.emplace_back(0.0);
  return groups;
}

std::vector<variable_assignment> every_feature_in(long group, std::int64_t p) {
  return std::vector<variable_assignment>(static_cast<std::size_t>(p), variable_assignment{group});
}

// Groups 0, 1, 2, ... in turn, with every fifth feature fixed at `fixed`.
std::vector<variable_assignment> interleaved(std::int64_t p, long groups, double fixed) {
  std::vector<variable_assignment> out;
  for (std::int64_t j = 0; j < p; ++j) {
    if (j % 5 == 4) {
      out.emplace_back(fixed);
    } else {
      out.emplace_back(static_cast<long>(j % groups));
    }
  }
  return out;
}

const std::vector<form_case> form_cases{
    {"wide, one group, bias", 30, 70, true, every_feature_in(0, 70), {{1.3}, {0.2}, {6.0}, {-0.7}}},
    {"wide, one group, no bias", 25, 60, false, every_feature_in(0, 60), {{0.9}, {0.05}, {3.0}}},
    {"tall, one group, bias", 60, 8, true, every_feature_in(0, 8), {{1.1}, {0.3}}},
    {"wide, three groups, fixed penalties",
     28,
     50,
     true,
     interleaved(50, 3, 0.8),
     {{1.2, 0.6, 2.0}, {0.3, 3.0, 0.9}}},
    {"wide, two groups and a -1 group",
     30,
     40,
     true,
     interleaved(40, 2, 0.0),
     {{1.0, 0.4}, {2.5, 0.8}}},
    {"tall, two groups and a -1 group, no bias",
     50,
     10,
     false,
     interleaved(10, 2, 0.0),
     {{0.7, 1.6}}},
    {"separating signal", 30, 60, true, every_feature_in(0, 60), {{0.5}, {0.05}}, 4.0},
};

struct objective_pair {
  std::unique_ptr<aloocv_objective> primal;
  std::unique_ptr<aloocv_objective> kernel;
};

std::unique_ptr<aloocv_objective> make_objective(
    const logistic_problem& problem, const std::vector<variable_assignment>& groups,
    aloocv_form form,
    std::shared_ptr<quarn::trust_region_optimizer> weight_optimizer =
        std::make_shared<test_support::newton_optimizer>()) {
  const forced_aloocv_form forced{form};
  n_array<double, 2> design = problem.design;
  n_array<double, 1> target = problem.target;
  return make_aloocv_objective(std::move(weight_optimizer), test_support::logistic_link(),
                               test_support::make_ridge(groups), std::move(design),
                               std::move(target));
}

objective_pair make_pair(const form_case& c, unsigned seed) {
  const logistic_problem problem = c.make_problem(seed);
  objective_pair pair{make_objective(problem, assignments(c), aloocv_form::primal),
                      make_objective(problem, assignments(c), aloocv_form::kernel)};
  EXPECT_FALSE(pair.primal->uses_kernel_form());
  EXPECT_TRUE(pair.kernel->uses_kernel_form());
  return pair;
}

std::vector<double> as_vector(quarn::n_array_view<const double, 1> v) {
  return {v.begin(), v.end()};
}

TEST(KernelAloocvForm, AgreesWithThePrimalForm) {
  for (const form_case& c : form_cases) {
    objective_pair pair = make_pair(c, 71);
    for (const std::vector<double>& theta : c.thetas) {
      SCOPED_TRACE(std::string{c.name} + ", theta " + std::to_string(theta[0]));
      const double primal = test_support::value_at(*pair.primal, theta);
      const double kernel = test_support::value_at(*pair.kernel, theta);
      EXPECT_NEAR(kernel, primal, 1e-12 * primal);
      test_support::expect_close(as_vector(pair.kernel->inner_weights()),
                                 as_vector(pair.primal->inner_weights()), 1e-12, "weights");
      test_support::expect_close(as_vector(pair.kernel->leverages()),
                                 as_vector(pair.primal->leverages()), 1e-12, "leverages");
      test_support::expect_close(as_vector(pair.kernel->loo_linear_predictor()),
                                 as_vector(pair.primal->loo_linear_predictor()), 1e-12,
                                 "leave-one-out predictors");
      test_support::expect_close(test_support::gradient_at(*pair.kernel, theta),
                                 test_support::gradient_at(*pair.primal, theta), 1e-10, "gradient");
      test_support::expect_close(test_support::hessian_at(*pair.kernel, theta),
                                 test_support::hessian_at(*pair.primal, theta), 1e-10, "Hessian");
    }
  }
}

TEST(KernelAloocvForm, DerivativesMatchFiniteDifferences) {
  for (const form_case& c : form_cases) {
    objective_pair pair = make_pair(c, 73);
    SCOPED_TRACE(c.name);
    test_support::expect_derivatives_match_differences(*pair.kernel, c.thetas.front());
  }
}

// A group without penalty has no kernel expression: the primal form takes
// the point, and the kernel form the points after it. On rows enough that
// the columns left without penalty do not separate the classes, so that the
// inner fit has a minimizer.
TEST(KernelAloocvForm, PointsWithAnUnpenalizedGroupFallBackToThePrimalForm) {
  const form_case& c = form_cases[5];  // tall, two groups and a -1 group
  objective_pair pair = make_pair(c, 75);
  for (const std::vector<double>& theta :
       {std::vector<double>{1.0, 0.0}, std::vector<double>{0.0, 0.7}, c.thetas[0]}) {
    const double primal = test_support::value_at(*pair.primal, theta);
    EXPECT_NEAR(test_support::value_at(*pair.kernel, theta), primal, 1e-12 * primal);
    test_support::expect_close(as_vector(pair.kernel->inner_weights()),
                               as_vector(pair.primal->inner_weights()), 1e-12, "weights");
    test_support::expect_close(test_support::gradient_at(*pair.kernel, theta),
                               test_support::gradient_at(*pair.primal, theta), 1e-10, "gradient");
  }
}

// Both forms are undefined at the same points, also where the kernel form
// answers without a fit.
TEST(KernelAloocvForm, UndefinedWhereThePrimalFormIsUndefined) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    std::vector<double> theta;
  } points[] = {
      {"NaN", {nan, 0.5}},
      {"infinite", {1.0, infinity}},
      {"a square beyond the doubles", {1.0, 1e200}},
      {"NaN beside a group without penalty", {0.0, nan}},
  };
  objective_pair pair = make_pair(form_cases[4], 77);
  for (const auto& point : points) {
    SCOPED_TRACE(point.name);
    for (aloocv_objective* objective : {pair.primal.get(), pair.kernel.get()}) {
      double value = 0.0;
      std::vector<double> gradient(2);
      std::vector<double> hessian(4);
      EXPECT_FALSE(objective->compute_value({point.theta.data(), 2}, &value));
      EXPECT_FALSE(objective->compute_gradient_and_hessian(
          {point.theta.data(), 2}, {gradient.data(), 2}, {hessian.data(), 2, 2}));
    }
  }
  // Defined again at an ordinary point.
  const double primal = test_support::value_at(*pair.primal, {1.0, 0.5});
  EXPECT_NEAR(test_support::value_at(*pair.kernel, {1.0, 0.5}), primal, 1e-12 * primal);
}

// An unpenalized column of zeros makes S = X_u^T W V singular, as it makes
// the inner Hessian singular in the primal form.
TEST(KernelAloocvForm, SingularUnpenalizedBlockLeavesThePointUndefined) {
  logistic_problem problem = test_support::make_logistic_problem(20, 40, true, 79);
  for (std::int64_t i = 0; i < 20; ++i) problem.design(i, 3) = 0.0;
  std::vector<variable_assignment> groups = every_feature_in(0, 40);
  groups[3] = 0.0;
  groups.emplace_back(0.0);
  for (const aloocv_form form : {aloocv_form::primal, aloocv_form::kernel}) {
    // A trust-region search, which, unlike Newton steps, gets past the singular Hessian.
    const auto objective = make_objective(problem, groups, form,
                                          std::make_shared<test_support::counting_optimizer>(
                                              test_support::tight_optimizer_options(1e-10, 1e-8)));
    const std::vector<double> theta{1.0};
    double value = 0.0;
    EXPECT_FALSE(objective->compute_value({theta.data(), 1}, &value));
  }
}

// Where the unpenalized columns separate the classes, the loss falls towards
// 0 along them without end and no inner fit exists, whatever the penalty:
// neither form may take the weights where the default weight optimizer's
// search, measuring changes against |F| + 1, ran out of slope as F fell.
TEST(KernelAloocvForm, UnpenalizedColumnsThatSeparateTheClassesLeaveThePointUndefined) {
  const std::int64_t n = 30;
  const std::int64_t p = 60;
  logistic_problem problem = test_support::make_logistic_problem(n, p, true, 83);
  // The last feature takes the class's sign, at margins of 0.5 to 1.
  double norm = 0.0;
  for (std::int64_t i = 0; i < n; ++i) {
    problem.design(i, p - 1) = problem.target[i] * (0.5 + 0.25 * static_cast<double>(i % 3));
    norm += problem.design(i, p - 1) * problem.design(i, p - 1);
  }
  for (std::int64_t i = 0; i < n; ++i) problem.design(i, p - 1) /= std::sqrt(norm);
  std::vector<variable_assignment> groups = every_feature_in(0, p);
  groups[p - 1] = 0.0;
  groups.emplace_back(0.0);
  for (const aloocv_form form : {aloocv_form::primal, aloocv_form::kernel}) {
    SCOPED_TRACE(form == aloocv_form::kernel ? "kernel" : "primal");
    for (const double theta : {0.3, 1.0, 4.0}) {
      SCOPED_TRACE(theta);
      const auto objective =
          make_objective(problem, groups, form, quarn::model::make_default_weight_optimizer());
      EXPECT_EQ(objective->uses_kernel_form(), form == aloocv_form::kernel);
      double value = 0.0;
      EXPECT_FALSE(objective->compute_value({&theta, 1}, &value));
    }
  }
}

using quarn::model::linear_linked_regression_detail::kernel_aloocv_form;

kernel_aloocv_form make_form(const logistic_problem& problem,
                             const std::vector<variable_assignment>& groups) {
  const quarn::model::variable_mapping mapping{static_cast<std::int64_t>(groups.size()),
                                               groups.data()};
  return kernel_aloocv_form{mapping, problem.design, problem.target};
}

// A fit from the last iteration's (alpha, beta) needs fewer Newton steps
// than one from zero and ends at the same point: the inner fits converge to
// rounding, so the criterion does not depend on where they start.
TEST(KernelAloocvForm, WarmStartsChangeTheStepsButNotTheFit) {
  const form_case& c = form_cases[0];
  const logistic_problem problem = c.make_problem(81);
  const auto link = test_support::logistic_link();
  const auto at = [](const double& theta) { return quarn::point_view{&theta, 1}; };
  kernel_aloocv_form cold = make_form(problem, assignments(c));
  ASSERT_EQ(cold.update(*link, at(1.4)), kernel_aloocv_form::outcome::fitted);
  const std::vector<double> cold_predictors = as_vector(cold.loo_linear_predictor());
  const std::vector<double> cold_weights = as_vector(cold.weights());
  const std::int64_t cold_steps = cold.inner_fit().steps();

  kernel_aloocv_form warm = make_form(problem, assignments(c));
  ASSERT_EQ(warm.update(*link, at(1.3)), kernel_aloocv_form::outcome::fitted);
  warm.keep_warm_start();
  ASSERT_EQ(warm.update(*link, at(1.4)), kernel_aloocv_form::outcome::fitted);
  EXPECT_LT(warm.inner_fit().steps(), cold_steps);
  test_support::expect_close(as_vector(warm.loo_linear_predictor()), cold_predictors, 1e-14,
                             "leave-one-out predictors");
  test_support::expect_close(as_vector(warm.weights()), cold_weights, 1e-14, "weights");
}

struct form_choice_case {
  const char* name;
  aloocv_form_sizes sizes;
  aloocv_form expected;
};

TEST(KernelAloocvForm, TheCheaperFormIsChosen) {
  const form_choice_case cases[] = {
      {"breast cancer", {569, 31, 1, 1}, aloocv_form::primal},
      {"square", {500, 501, 1, 1}, aloocv_form::primal},
      {"twice as many columns", {300, 601, 1, 1}, aloocv_form::kernel},
      {"wide", {300, 2001, 1, 1}, aloocv_form::kernel},
      {"very wide", {200, 5001, 1, 1}, aloocv_form::kernel},
      {"no columns", {100, 0, 0, 0}, aloocv_form::primal},
      // Each group adds two n x n products to an n^3 form and two p x p ones to a p^3 one.
      {"wide, many groups", {300, 601, 40, 1}, aloocv_form::kernel},
  };
  for (const form_choice_case& c : cases) {
    EXPECT_EQ(cheaper_aloocv_form(c.sizes), c.expected) << c.name;
  }
}

// The form is made only for the penalties it serves.
TEST(KernelAloocvForm, ServesRidgePenaltiesOnly) {
  const logistic_problem problem = test_support::make_logistic_problem(20, 60, true, 83);
  std::vector<variable_assignment> groups = every_feature_in(0, 60);
  groups.emplace_back(0.0);
  const auto objective_with = [&](std::shared_ptr<const quarn::model::regularizer> penalty) {
    n_array<double, 2> design = problem.design;
    n_array<double, 1> target = problem.target;
    return make_aloocv_objective(std::make_shared<test_support::newton_optimizer>(),
                                 test_support::logistic_link(), std::move(penalty),
                                 std::move(design), std::move(target));
  };
  EXPECT_TRUE(objective_with(test_support::make_ridge(groups))->uses_kernel_form());
  const quarn::model::variable_mapping mapping{static_cast<std::int64_t>(groups.size()),
                                               groups.data()};
  EXPECT_FALSE(objective_with(std::make_shared<quarn::model::lasso_regularizer>(
                                  quarn::model::variable_mapping{mapping}, 0.01))
                   ->uses_kernel_form());
  // A fixed value whose square has no reciprocal in the doubles.
  groups[5] = 1e-160;
  EXPECT_FALSE(objective_with(test_support::make_ridge(groups))->uses_kernel_form());
}

// Records the largest block taken from it and passes every request on.
class largest_allocation_resource final : public std::pmr::memory_resource {
 public:
  std::size_t largest = 0;

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    largest = std::max(largest, bytes);
    return upstream_->allocate(bytes, alignment);
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
    upstream_->deallocate(p, bytes, alignment);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }

  std::pmr::memory_resource* upstream_ = std::pmr::new_delete_resource();
};

// Where the kernel form serves, no p x p array is taken (at p = 5000 one is
// 200 MB) until a point falls back to the primal form.
TEST(KernelAloocvForm, TakesNoPrimalArraysUntilAPointFallsBack) {
  const std::int64_t p = 100;
  const logistic_problem problem = test_support::make_logistic_problem(20, p, true, 85);
  // Group 1 holds three columns, every fifth has a fixed penalty.
  std::vector<variable_assignment> groups = interleaved(p, 1, 0.8);
  for (std::int64_t j = 0; j < 3; ++j) groups[j] = 1L;
  groups.emplace_back(0.0);
  largest_allocation_resource resource;
  std::pmr::memory_resource* const previous = std::pmr::set_default_resource(&resource);
  {
    const auto objective = make_objective(problem, groups, aloocv_form::kernel,
                                          std::make_shared<test_support::counting_optimizer>(
                                              test_support::tight_optimizer_options(1e-6, 1e-6)));
    test_support::hessian_at(*objective, {0.8, 1.5});
    const std::size_t square = static_cast<std::size_t>(p * p) * sizeof(double);
    EXPECT_LT(resource.largest, square);
    test_support::value_at(*objective, {0.8, 0.0});
    EXPECT_GE(resource.largest, square);
  }
  std::pmr::set_default_resource(previous);
}

}  // namespace

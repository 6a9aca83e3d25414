// The leave-one-out objective evaluates its gradient and Hessian from traces
// of p x p matrices; the per-point evaluation of every derivative of the
// leverages (per_point_aloocv.h) is the reference it must agree with, for
// every penalty kind.

#include "model/linear_linked_regression/detail/aloocv_derivatives.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "model/bridge_regularizer.h"
#include "model/elastic_regularizer.h"
#include "model/lasso_regularizer.h"
#include "model/linear_linked_regression/detail/aloocv_objective.h"
#include "model/linear_linked_regression/detail/dense_products.h"
#include "model/ridge_regularizer.h"
#include "test_support/counting_optimizer.h"
#include "test_support/finite_differences.h"
#include "test_support/logistic_problem.h"
#include "test_support/per_point_aloocv.h"

namespace {

using quarn::n_array;
using quarn::model::variable_assignment;
using quarn::model::variable_mapping;
using namespace quarn::model::linear_linked_regression_detail;

enum class penalty { ridge, lasso, elastic, bridge };

struct derivative_case {
  const char* name;
  std::int64_t n;
  std::int64_t p;
  bool with_bias;
  std::vector<variable_assignment> groups;
  penalty kind;
  std::vector<double> theta;
  // Large enough for weights below it, so that the smoothed penalties have
  // third and fourth weight derivatives.
  double threshold = 1.0;
};

std::shared_ptr<const quarn::model::regularizer> make_penalty(const derivative_case& c) {
  variable_mapping mapping{static_cast<std::int64_t>(c.groups.size()), c.groups.data()};
  switch (c.kind) {
    case penalty::lasso:
      return std::make_shared<quarn::model::lasso_regularizer>(std::move(mapping), c.threshold);
    case penalty::elastic:
      return std::make_shared<quarn::model::elastic_regularizer>(std::move(mapping), c.threshold);
    case penalty::bridge:
      return std::make_shared<quarn::model::bridge_regularizer>(std::move(mapping), c.threshold);
    case penalty::ridge:
      break;
  }
  return std::make_shared<quarn::model::ridge_regularizer>(std::move(mapping));
}

// Every case has a fixed variable; the bridge and elastic-net cases have two
// hyperparameters per group, so their pairs include the mixed ones.
const std::vector<derivative_case> derivative_cases{
    {"ridge, one group", 80, 3, true, {0L, 0L, 0L, 0.0}, penalty::ridge, {1.2}},
    {"ridge, three groups",
     90,
     5,
     true,
     {1L, 0L, 2L, 0.4, 0L, 0.0},
     penalty::ridge,
     {2.0, 0.7, 1.5}},
    {"ridge, every hyperparameter zero",
     70,
     3,
     true,
     {0L, 1L, 1L, 0.0},
     penalty::ridge,
     {0.0, 0.0}},
    {"lasso, two groups", 80, 4, true, {0L, 1L, 0L, 1L, 0.0}, penalty::lasso, {0.8, 1.1}},
    {"elastic net, two groups",
     90,
     4,
     false,
     {0L, 1L, 1L, 0.0},
     penalty::elastic,
     {0.6, 1.3, 0.9, 0.7}},
    {"bridge, two groups",
     90,
     5,
     true,
     {0L, 1L, 0L, 1L, 0.0, 0.0},
     penalty::bridge,
     {0.9, 1.2, 0.6, -0.8}},
};

// Columns alternating between two groups, the last feature fixed at 0.5 and
// the bias fixed at 0.
std::vector<variable_assignment> alternating_groups(std::int64_t p) {
  std::vector<variable_assignment> groups;
  for (std::int64_t j = 0; j + 1 < p; ++j) groups.emplace_back(static_cast<long>(j % 2));
  groups.emplace_back(0.5);
  groups.emplace_back(0.0);
  return groups;
}

// Tall enough for the passes over the rows to split them into ranges.
const std::vector<derivative_case> tall_cases{
    {"ridge, two groups, tall",
     12000,
     30,
     true,
     alternating_groups(30),
     penalty::ridge,
     {0.7, 1.4}},
    {"lasso, two groups, tall",
     12000,
     30,
     true,
     alternating_groups(30),
     penalty::lasso,
     {0.5, 0.9}},
};

TEST(AloocvDerivatives, TracesAgreeWithThePerPointEvaluation) {
  std::vector<derivative_case> cases = derivative_cases;
  cases.insert(cases.end(), tall_cases.begin(), tall_cases.end());
  ASSERT_GT(row_range_count(tall_cases[0].n, tall_cases[0].p + 1), 1);
  for (const derivative_case& c : cases) {
    SCOPED_TRACE(c.name);
    const test_support::logistic_problem problem =
        test_support::make_logistic_problem(c.n, c.p, c.with_bias, 29);
    const auto link = test_support::logistic_link();
    const auto regularizer = make_penalty(c);
    n_array<double, 2> design = problem.design;
    n_array<double, 1> target = problem.target;
    const auto objective =
        make_aloocv_objective(std::make_shared<test_support::counting_optimizer>(
                                  test_support::tight_optimizer_options(1e-15, 1e-12)),
                              link, std::shared_ptr<const quarn::model::regularizer>{regularizer},
                              std::move(design), std::move(target));

    const auto k = static_cast<std::int64_t>(c.theta.size());
    std::vector<double> gradient(k);
    std::vector<double> hessian(k * k, 0.0);
    ASSERT_TRUE(objective->compute_gradient_and_hessian({c.theta.data(), k}, {gradient.data(), k},
                                                        {hessian.data(), k, k}));

    std::vector<double> expected_gradient(k);
    std::vector<double> expected_hessian(k * k, 0.0);
    ASSERT_TRUE(test_support::per_point_aloocv_gradient_and_hessian(
        *link, *regularizer, objective->derivative_inputs(), {expected_gradient.data(), k},
        {expected_hessian.data(), k, k}));

    test_support::expect_close(gradient, expected_gradient, 1e-12, "gradient");
    // Both write the lower triangle only.
    test_support::expect_close(hessian, expected_hessian, 1e-12, "Hessian");

    if (c.kind != penalty::ridge) {
      // The case reaches the smoothed part of the penalty.
      const auto w = objective->inner_weights();
      bool below = false;
      for (std::size_t v = 0; v < c.groups.size(); ++v) {
        below =
            below || (std::holds_alternative<long>(c.groups[v]) && std::fabs(w[v]) < c.threshold);
      }
      EXPECT_TRUE(below);
    }
  }
}

// The derivatives that the traces give are those of the value.
TEST(AloocvDerivatives, BridgeGradientAndHessianMatchFiniteDifferences) {
  const derivative_case& c = derivative_cases.back();
  const test_support::logistic_problem problem =
      test_support::make_logistic_problem(c.n, c.p, c.with_bias, 31);
  n_array<double, 2> design = problem.design;
  n_array<double, 1> target = problem.target;
  const auto objective = make_aloocv_objective(
      std::make_shared<test_support::counting_optimizer>(
          test_support::tight_optimizer_options(1e-15, 1e-12)),
      test_support::logistic_link(), make_penalty(c), std::move(design), std::move(target));
  test_support::expect_derivatives_match_differences(*objective, c.theta);
}

}  // namespace

// The bound on the iterations of one trust-region search.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "optimization/trust_region_optimizer.h"
#include "test_support/function_objective.h"
#include "test_support/vector_views.h"

namespace {

using quarn::const_gradient_view;
using quarn::const_hessian_view;
using quarn::point_view;
using quarn::test_support::function_objective;
using quarn::test_support::separable_quadratic;
using quarn::test_support::to_n_array;

// (x - 3)^2 / 2 + 1, whose every convergence the objective refuses.
struct convergence_refused : function_objective {
  convergence_refused() : function_objective{separable_quadratic(5.5, {-3.0}, {1.0})} {}

  bool accept_convergence(double, point_view, const_gradient_view, bool,
                          const_hessian_view) override {
    // Counts each time the optimizer offers convergence, all of which are refused.
    ++refusals;
    return false;
  }

  std::int64_t refusals = 0;
};

std::unique_ptr<quarn::trust_region_optimizer> make_optimizer() {
  // Both tolerances are set; the test relies only on them being met near the minimum.
  return quarn::make_trust_region_optimizer({.tolerance = 1e-4, .tolerance2 = 1e-4});
}

TEST(OptimizerIterationLimit, SearchThatNeverConvergesEndsAtTheBoundAtItsLastPoint) {
  convergence_refused objective;
  const auto optimizer = make_optimizer();
  const auto start = to_n_array({0.0});

  const quarn::optimization_result result = quarn::optimize(*optimizer, objective, start);

  EXPECT_FALSE(result.converged);
  EXPECT_TRUE(result.positive_definite);
  // The iteration count reaching the bound shows that the bound, not convergence, ended the
  // search.
  EXPECT_EQ(objective.iterations, quarn::max_search_iterations);
  // Every iteration at the minimum met the tests and was refused.
  EXPECT_GT(objective.refusals, quarn::max_search_iterations / 2);
  ASSERT_EQ(result.x.size(), 1);
  // The search keeps its last point, the minimum x = 3 with value 1, even without converging.
  EXPECT_DOUBLE_EQ(result.x[0], 3.0);
  EXPECT_DOUBLE_EQ(result.value, 1.0);
}

}  // namespace

/*
 * Checks the defaults that quarn's objective base classes give for operations an objective leaves
 * unoverridden. recording_objective overrides only the single-quantity operations of
 * second_order_objective and logs each call. This shows in what order the combined operations call
 * them and where they stop, and that adjust_point and accept_convergence leave a point unchanged
 * by default. joint_objective overrides only compute_gradient_and_hessian of
 * optimization_objective_helper and records the buffers it is handed. This shows that a request
 * for one quantity runs the joint operation, with the other quantity written into scratch-arena
 * memory.
 */
#include "optimization/objective.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support/scratch_arena.h"

namespace {

using quarn::gradient_view;
using quarn::hessian_view;
using quarn::n_array;
using quarn::point_view;
using quarn::test_support::in_scratch_arena;

// Records the operations entered; compute_value, compute_gradient and
// compute_hessian each report `defined`.
class recording_objective : public quarn::second_order_objective {
 public:
  // Returned by compute_value and compute_gradient respectively; compute_hessian returns true
  // regardless.
  bool value_defined = true;
  bool gradient_defined = true;
  // Operation names in call order; the test clears it between checks.
  std::vector<std::string> calls;

  bool compute_value(point_view, double* value) override {
    calls.push_back("value");
    *value = 1.0;
    return value_defined;
  }
  bool compute_gradient(point_view, gradient_view) override {
    calls.push_back("gradient");
    return gradient_defined;
  }
  bool compute_hessian(point_view, hessian_view) override {
    calls.push_back("hessian");
    return true;
  }
};

TEST(ObjectiveTest, CombinedDefaultsStopAtTheFirstUndefinedQuantity) {
  struct combination {
    bool value_defined;
    bool gradient_defined;
    std::vector<std::string> value_and_gradient_calls;
    std::vector<std::string> value_gradient_hessian_calls;
    std::vector<std::string> gradient_and_hessian_calls;
    bool result;
  };
  // With the value undefined, the value-first combinations stop after "value", while gradient and
  // Hessian, which never ask for the value, still run both. With the gradient undefined, the
  // Hessian is never requested.
  const std::vector<combination> combinations{
      {true,
       true,
       {"value", "gradient"},
       {"value", "gradient", "hessian"},
       {"gradient", "hessian"},
       true},
      {false, true, {"value"}, {"value"}, {"gradient", "hessian"}, false},
      {true, false, {"value", "gradient"}, {"value", "gradient"}, {"gradient"}, false},
  };
  n_array<double, 1> x{2};
  n_array<double, 1> g{2};
  n_array<double, 2> h{2, 2};
  double value = 0.0;
  for (const combination& c : combinations) {
    recording_objective objective;
    objective.value_defined = c.value_defined;
    objective.gradient_defined = c.gradient_defined;
    EXPECT_EQ(objective.compute_value_and_gradient(x, &value, g), c.result);
    EXPECT_EQ(objective.calls, c.value_and_gradient_calls);
    objective.calls.clear();
    EXPECT_EQ(objective.compute_value_gradient_hessian(x, &value, g, h), c.result);
    EXPECT_EQ(objective.calls, c.value_gradient_hessian_calls);
    objective.calls.clear();
    // Compared to gradient_defined because the Hessian override always succeeds, so only the
    // gradient can make this combination fail.
    EXPECT_EQ(objective.compute_gradient_and_hessian(x, g, h), c.gradient_defined);
    EXPECT_EQ(objective.calls, c.gradient_and_hessian_calls);
  }
}

TEST(ObjectiveTest, HookDefaultsChangeNothing) {
  recording_objective objective;
  n_array<double, 1> x{1};
  x[0] = 3.0;
  n_array<double, 1> g{1};
  n_array<double, 2> h{1, 1};
  double value = 2.0;
  // By default adjust_point reports no change and leaves the point and value as they were, and
  // accept_convergence accepts.
  EXPECT_FALSE(objective.adjust_point(x, &value, g, h));
  EXPECT_EQ(x[0], 3.0);
  EXPECT_EQ(value, 2.0);
  EXPECT_TRUE(objective.accept_convergence(value, x, g, false, h));
}

// Computes gradient and Hessian together into whatever views it is given.
class joint_objective : public quarn::optimization_objective_helper {
 public:
  // Data pointers and Hessian shape from the last joint call, so tests can tell caller buffers
  // from scratch ones.
  const double* seen_gradient = nullptr;
  const double* seen_hessian = nullptr;
  std::int64_t hessian_rows = 0;
  std::int64_t hessian_cols = 0;

  bool compute_value(point_view x, double* value) override {
    *value = x[0] * x[0] * x[1];
    return true;
  }
  bool compute_gradient_and_hessian(point_view x, gradient_view g, hessian_view h) override {
    seen_gradient = g.data();
    seen_hessian = h.data();
    hessian_rows = h.rows();
    hessian_cols = h.cols();
    g[0] = 2.0 * x[0] * x[1];
    g[1] = x[0] * x[0];
    h(0, 0) = 2.0 * x[1];
    h(1, 0) = 2.0 * x[0];
    // Only the lower triangle is written; h(0, 1) is left as it was.
    h(1, 1) = 0.0;
    return true;
  }
};

TEST(ObjectiveTest, HelperServesSingleQuantitiesFromTheJointOperation) {
  joint_objective objective;
  n_array<double, 1> x{2};
  x[0] = 3.0;
  x[1] = -2.0;

  n_array<double, 1> g{2};
  ASSERT_TRUE(objective.compute_gradient(x, g));
  // At (3, -2): 2 * 3 * (-2) = -12 and 3^2 = 9.
  EXPECT_THAT(g, testing::ElementsAre(-12.0, 9.0));
  EXPECT_EQ(objective.seen_gradient, g.data());
  // The caller's gradient buffer is passed straight through, while the unrequested Hessian goes to
  // a 2 x 2 buffer in the scratch arena.
  EXPECT_TRUE(in_scratch_arena(objective.seen_hessian));
  EXPECT_EQ(objective.hessian_rows, 2);
  EXPECT_EQ(objective.hessian_cols, 2);

  n_array<double, 2> h{2, 2};
  ASSERT_TRUE(objective.compute_hessian(x, h));
  // 2 * x1 = -4 and 2 * x0 = 6; here the roles of the two buffers swap.
  EXPECT_EQ(h(0, 0), -4.0);
  EXPECT_EQ(h(1, 0), 6.0);
  EXPECT_EQ(objective.seen_hessian, h.data());
  EXPECT_TRUE(in_scratch_arena(objective.seen_gradient));
}

}  // namespace

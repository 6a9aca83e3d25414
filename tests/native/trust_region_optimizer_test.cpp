/*
 * Drives the trust-region optimizer through make_trust_region_optimizer and quarn::optimize on
 * closed-form objectives. The tests check results, errors, counts of evaluations and iterations,
 * and the convergence measures. recording_optimizer wraps a built optimizer and substitutes
 * recording_searcher for its step searcher. The inner optimizer is handed the recorder as top, so
 * every step and trial passes through the recording layer, which logs radii, scalings, scaled
 * gradients, step norms and each committed state. The step searcher is also driven directly
 * through one_variable_search, one trial or radius update at a time. A last test checks the names
 * and bases of the optimizer errors.
 */
#include "optimization/trust_region_optimizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "optimization/forwarding_step_searcher.h"
#include "optimization/optimizer_errors.h"
#include "test_support/exception_names.h"
#include "test_support/function_objective.h"
#include "test_support/vector_views.h"

namespace {

using quarn::const_gradient_view;
using quarn::const_hessian_view;
using quarn::gradient_view;
using quarn::hessian_view;
using quarn::n_array;
using quarn::point_view;
using quarn::trust_region_optimizer_options;
using quarn::test_support::function_objective;
using quarn::test_support::rosenbrock;
using quarn::test_support::separable_quadratic;
using quarn::test_support::to_n_array;
using quarn::test_support::to_vector;

// Objectives return this to stand for an undefined value or derivative.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Sets only the two tolerances; every other option keeps its default.
trust_region_optimizer_options options_with(double tolerance, double tolerance2) {
  trust_region_optimizer_options options;
  options.tolerance = tolerance;
  options.tolerance2 = tolerance2;
  return options;
}

// Records the trials on their way to the optimizer's own searcher, as a
// recording decorator does.
class recording_searcher final : public quarn::forwarding_step_searcher {
 public:
  using forwarding_step_searcher::forwarding_step_searcher;

  // The optimizer must hand this decorator in as top. The check fails if any call bypasses the
  // outermost object.
  bool search(quarn::trust_region_step_searcher& top, quarn::second_order_objective& objective,
              quarn::trust_region_state& state, quarn::trust_region_step& step) override {
    EXPECT_EQ(&top, this);
    ++searches;
    return forwarding_step_searcher::search(top, objective, state, step);
  }
  // This runs once per trial (see the count test below). A set replacement solver takes over every
  // trial.
  quarn::subproblem_solver& solver() override {
    ++solver_requests;
    return replacement_solver != nullptr ? *replacement_solver : forwarding_step_searcher::solver();
  }
  // The radius and scalings are taken before forwarding, and the step norm after it, because the
  // inner try_step writes the step norm.
  bool try_step(quarn::trust_region_step_searcher& top, quarn::second_order_objective& objective,
                quarn::subproblem_bounds& bounds, const quarn::trust_region_state& state,
                quarn::trust_region_step& step) override {
    EXPECT_EQ(&top, this);
    trial_radii.push_back(step.radius);
    scalings.push_back(to_vector(state.scaling));
    scaled_gradients.push_back(to_vector(state.scaled_gradient));
    const bool accepted = forwarding_step_searcher::try_step(top, objective, bounds, state, step);
    trial_step_norms.push_back(step.step_norm);
    return accepted;
  }
  // Counted per call. The count test below expects one shrink for each rejected trial.
  double shrink_radius(const quarn::trust_region_state& state,
                       const quarn::trust_region_step& step) override {
    ++shrinks;
    return forwarding_step_searcher::shrink_radius(state, step);
  }

  // Serves the trials in place of the inner searcher's solver when set.
  quarn::subproblem_solver* replacement_solver = nullptr;
  int searches = 0;
  int solver_requests = 0;
  int shrinks = 0;
  std::vector<double> trial_radii;
  std::vector<double> trial_step_norms;
  std::vector<std::vector<double>> scalings;
  std::vector<std::vector<double>> scaled_gradients;
};

// Records every step on its way to the optimizer's own step: the radius it
// starts with, the value it started from and what it committed.
class recording_optimizer final : public quarn::trust_region_optimizer {
 public:
  struct committed_step {
    double value_before;
    double value;
    std::vector<double> gradient;
    n_array<double, 2, quarn::symmetric_structure> hessian;
    double relative_value_change;
    double scaled_gradient_max;
    bool converged;
  };

  // inner_ is declared before searcher_, so it already exists when searcher_ is built around its
  // step searcher.
  explicit recording_optimizer(std::unique_ptr<quarn::trust_region_optimizer> inner)
      : inner_{std::move(inner)}, searcher_{inner_->step_searcher()} {}

  // Forwards top unchanged. The inner optimizer then calls step and step_searcher on this
  // recorder, not on itself.
  quarn::optimization_result optimize(quarn::trust_region_optimizer& top,
                                      quarn::second_order_objective& objective,
                                      point_view x0) override {
    return inner_->optimize(top, objective, x0);
  }
  // The radius and value are read before the inner step changes the state in place. What it
  // committed is read after.
  bool step(quarn::trust_region_optimizer& top, quarn::second_order_objective& objective,
            quarn::trust_region_state& state) override {
    EXPECT_EQ(&top, this);
    step_radii.push_back(state.radius);
    const double value_before = state.value;
    const bool converged = inner_->step(top, objective, state);
    committed_steps.push_back({value_before, state.value, to_vector(state.gradient), state.hessian,
                               state.relative_value_change, state.scaled_gradient_max, converged});
    return converged;
  }
  // Returning the recording searcher is what routes the inner optimizer's trials through it.
  recording_searcher& step_searcher() override { return searcher_; }

  std::vector<double> step_radii;
  std::vector<committed_step> committed_steps;

 private:
  std::unique_ptr<quarn::trust_region_optimizer> inner_;
  recording_searcher searcher_;
};

recording_optimizer make_recording_optimizer(const trust_region_optimizer_options& options) {
  return recording_optimizer{quarn::make_trust_region_optimizer(options)};
}

// At (1, 1) the Rosenbrock Hessian is 1200 x^2 - 400 y + 2 = 802, -400 x = -400 and 200. Those are
// the entries checked below.
TEST(TrustRegionOptimizer, RosenbrockFromClassicStartReachesMinimum) {
  auto optimizer = quarn::make_trust_region_optimizer(options_with(1e-12, 1e-8));
  function_objective f = rosenbrock();
  const auto result = quarn::optimize(*optimizer, f, to_n_array({-1.2, 1.0}));
  EXPECT_TRUE(result.converged);
  EXPECT_TRUE(result.positive_definite);
  ASSERT_EQ(result.x.size(), 2);
  EXPECT_NEAR(result.x[0], 1.0, 1e-6);
  EXPECT_NEAR(result.x[1], 1.0, 1e-6);
  EXPECT_NEAR(result.value, 0.0, 1e-12);
  EXPECT_LT(result.relative_value_change, 1e-12);
  EXPECT_LT(result.scaled_gradient_max, 1e-8);
  // The result carries the derivatives at the final point.
  EXPECT_NEAR(result.gradient[0], 0.0, 1e-6);
  EXPECT_NEAR(result.hessian(0, 0), 802.0, 1e-3);
  EXPECT_NEAR(result.hessian(1, 0), -400.0, 1e-3);
  EXPECT_NEAR(result.hessian(1, 1), 200.0, 1e-12);
}

TEST(TrustRegionOptimizer, ConvexQuadraticInFiftyVariablesConvergesInFewSteps) {
  constexpr int n = 50;
  std::mt19937 rng(5);
  std::normal_distribution<double> normal;
  // A = M'M / n + I, well conditioned; the minimizer is a random x*.
  std::vector<double> m(n * n), a(n * n, 0.0), x_star(n), b(n, 0.0);
  for (double& v : m) v = normal(rng);
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) {
      for (int k = 0; k < n; ++k) a[i + j * n] += m[k + i * n] * m[k + j * n] / n;
    }
    a[j + j * n] += 1.0;
  }
  for (double& v : x_star) v = normal(rng);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) b[i] += a[i + j * n] * x_star[j];
  }
  function_objective f;
  f.value = [&](point_view x) {
    double v = 0.0;
    for (int i = 0; i < n; ++i) {
      v -= b[i] * x[i];
      for (int j = 0; j < n; ++j) v += 0.5 * x[i] * a[i + j * n] * x[j];
    }
    return v;
  };
  f.gradient = [&](point_view x, gradient_view g) {
    for (int i = 0; i < n; ++i) {
      g[i] = -b[i];
      for (int j = 0; j < n; ++j) g[i] += a[i + j * n] * x[j];
    }
  };
  // Only entries with i >= j, the lower triangle, are written.
  f.hessian = [&](point_view, hessian_view h) {
    for (int j = 0; j < n; ++j) {
      for (int i = j; i < n; ++i) h(i, j) = a[i + j * n];
    }
  };
  auto optimizer = quarn::make_trust_region_optimizer(options_with(1e-10, 1e-8));
  const auto result = quarn::optimize(*optimizer, f, to_n_array(std::vector<double>(n, 1.0)));
  EXPECT_TRUE(result.converged);
  // On a quadratic with exact derivatives, Newton steps inside the trust region should need only a
  // handful of iterations.
  EXPECT_LE(f.iterations, 8);
  for (int i = 0; i < n; ++i) EXPECT_NEAR(result.x[i], x_star[i], 1e-6) << i;
}

// With no variables the start is evaluated once, nothing is iterated, and both measures stay NaN.
TEST(TrustRegionOptimizer, EmptyProblemEvaluatesOnceAndConverges) {
  function_objective f;
  f.value = [](point_view) { return 3.5; };
  f.gradient = [](point_view, gradient_view) {};
  f.hessian = [](point_view, hessian_view) {};
  auto optimizer = quarn::make_trust_region_optimizer(options_with(1e-4, 1e-4));
  const auto result = quarn::optimize(*optimizer, f, to_n_array({}));
  EXPECT_TRUE(result.converged);
  EXPECT_TRUE(result.positive_definite);
  EXPECT_TRUE(std::isnan(result.relative_value_change));
  EXPECT_TRUE(std::isnan(result.scaled_gradient_max));
  EXPECT_EQ(result.value, 3.5);
  EXPECT_EQ(result.x.size(), 0);
  EXPECT_EQ(result.gradient.size(), 0);
  EXPECT_EQ(result.hessian.size(), 0);
  EXPECT_EQ(f.value_evaluations, 1);
  EXPECT_EQ(f.iterations, 0);
}

// tolerance2 = 0 is replaced by the cube root of tolerance: 1e-3 gives 0.1. The exact comparison
// pins the result to pow with this exponent, and another cube-root routine may differ in the last
// bit.
TEST(TrustRegionOptimizer, ZeroSecondToleranceBecomesCubeRootOfFirst) {
  const quarn::trust_region_optimizer_impl derived{options_with(1e-3, 0.0)};
  EXPECT_NEAR(derived.options().tolerance2, 0.1, 1e-16);
  EXPECT_EQ(derived.options().tolerance2, std::pow(1e-3, 0.3333333333333333));
  const quarn::trust_region_optimizer_impl kept{options_with(1e-3, 0.02)};
  EXPECT_EQ(kept.options().tolerance2, 0.02);
}

// Each objective is c + sum g_i x_i + h_i x_i^2 / 2, spoiled in one way at the start 2.0. Any of
// the four spoilings must throw optimizer_undefined_error before a step is taken.
TEST(TrustRegionOptimizer, StartWhereObjectiveIsUndefinedThrows) {
  struct start_case {
    std::string name;
    function_objective objective;
  };
  std::vector<start_case> cases;
  {
    function_objective f = separable_quadratic(1.0, {1.0}, {1.0});
    f.value = [](point_view) { return nan; };  // reported as undefined
    cases.push_back({"undefined value", f});
  }
  {
    // Reported as defined but not finite.
    function_objective f = separable_quadratic(1.0, {1.0}, {1.0});
    f.value = [](point_view) { return std::numeric_limits<double>::infinity(); };
    cases.push_back({"infinite value", f});
  }
  {
    function_objective f = separable_quadratic(1.0, {1.0}, {1.0});
    f.gradient = [](point_view, gradient_view g) { g[0] = nan; };
    cases.push_back({"NaN gradient", f});
  }
  {
    function_objective f = separable_quadratic(1.0, {1.0}, {1.0});
    f.hessian = [](point_view, hessian_view h) { h(0, 0) = nan; };
    cases.push_back({"NaN Hessian", f});
  }
  auto optimizer = quarn::make_trust_region_optimizer(options_with(1e-6, 1e-6));
  for (start_case& c : cases) {
    EXPECT_THROW(quarn::optimize(*optimizer, c.objective, to_n_array({2.0})),
                 quarn::optimizer_undefined_error)
        << c.name;
  }
}

// Zero gradient and zero Hessian at the start leave nothing to step along. The search stops
// unconverged after the single start evaluation.
TEST(TrustRegionOptimizer, DegenerateStartEndsUnconverged) {
  // sum x_i^4 at 0: gradient and Hessian vanish.
  function_objective f;
  f.value = [](point_view x) { return std::pow(x[0], 4) + std::pow(x[1], 4); };
  f.gradient = [](point_view x, gradient_view g) {
    for (int i = 0; i < 2; ++i) g[i] = 4.0 * std::pow(x[i], 3);
  };
  f.hessian = [](point_view x, hessian_view h) {
    h(0, 0) = 12.0 * x[0] * x[0];
    h(1, 0) = 0.0;
    h(1, 1) = 12.0 * x[1] * x[1];
  };
  auto optimizer = quarn::make_trust_region_optimizer(options_with(1e-6, 1e-6));
  const auto result = quarn::optimize(*optimizer, f, to_n_array({0.0, 0.0}));
  EXPECT_FALSE(result.converged);
  // No diagonal entry is large enough to test, which passes.
  EXPECT_TRUE(result.positive_definite);
  EXPECT_EQ(result.x[0], 0.0);
  EXPECT_EQ(result.value, 0.0);
  EXPECT_EQ(f.value_evaluations, 1);
}

// A trial whose predicted change is negligible next to the value is
// rejected: the search collapses at the start point, which then decides the
// outcome by the convergence test.
TEST(TrustRegionOptimizer, CollapseEndsConvergedOnlyWhereTolerancesHold) {
  // Every case starts at 0, so the first radius is the 0.001 floor. For value 1e20 with slope -1,
  // the predicted change of about 0.001 lies far below ten epsilons of the value, about 2.2e5. The
  // first trial therefore collapses. The outcome then rests on the start point: "gradient too
  // large" scores 1 / sqrt(1) = 1 > 1e-6, and negative curvature is not positive definite.
  struct collapse_case {
    std::string name;
    function_objective objective;
    bool converged;
    bool positive_definite;
  };
  std::vector<collapse_case> cases;
  {
    // Tiny gradient, undefined everywhere but at the start.
    function_objective f = separable_quadratic(1.0, {1e-20}, {1.0});
    f.value = [](point_view x) { return x[0] == 0.0 ? 1.0 : nan; };
    cases.push_back({"at a minimum", f, true, true});
  }
  {
    // Rounding hides every change of a value of 1e20.
    cases.push_back({"gradient too large", separable_quadratic(1e20, {-1.0}, {1.0}), false, true});
  }
  {
    cases.push_back(
        {"negative curvature", separable_quadratic(1e20, {-1.0}, {-1.0}), false, false});
  }
  {
    // No diagonal entry large enough to judge convergence by.
    cases.push_back({"flat Hessian", separable_quadratic(1e20, {1e-9}, {0.0}), false, true});
  }
  auto optimizer = quarn::make_trust_region_optimizer(options_with(1e-6, 1e-6));
  for (collapse_case& c : cases) {
    const auto result = quarn::optimize(*optimizer, c.objective, to_n_array({0.0}));
    EXPECT_EQ(result.converged, c.converged) << c.name;
    EXPECT_EQ(result.positive_definite, c.positive_definite) << c.name;
    EXPECT_EQ(result.x[0], 0.0) << c.name;
    EXPECT_EQ(c.objective.iterations, 1) << c.name;
    // The start and the one trial that collapsed.
    EXPECT_EQ(c.objective.value_evaluations, 2) << c.name;
  }
}

// Derivatives that are undefined at the accepted trial point, or not finite
// although reported as defined, end the search at once with the last
// accepted point.
TEST(TrustRegionOptimizer, UndefinedOrNonFiniteDerivativesEndTheSearchUnconverged) {
  // True everywhere but the start (3, -2), so only trial points see the spoiled derivatives.
  const auto away_from_start = [](point_view x) { return x[0] != 3.0 || x[1] != -2.0; };
  struct non_finite_case {
    std::string name;
    function_objective objective;
  };
  std::vector<non_finite_case> cases;
  {
    function_objective f = rosenbrock();
    f.derivatives_defined = [=](point_view x) { return !away_from_start(x); };
    cases.push_back({"reported undefined", f});
  }
  {
    function_objective f = rosenbrock();
    f.gradient = [=, g = f.gradient](point_view x, gradient_view out) {
      g(x, out);
      if (away_from_start(x)) out[1] = nan;
    };
    cases.push_back({"NaN gradient", f});
  }
  {
    function_objective f = rosenbrock();
    f.hessian = [=, h = f.hessian](point_view x, hessian_view out) {
      h(x, out);
      if (away_from_start(x)) out(1, 0) = std::numeric_limits<double>::infinity();
    };
    cases.push_back({"infinite Hessian", f});
  }
  for (non_finite_case& c : cases) {
    auto optimizer = quarn::make_trust_region_optimizer(options_with(1e-8, 1e-8));
    const auto result = quarn::optimize(*optimizer, c.objective, to_n_array({3.0, -2.0}));
    EXPECT_FALSE(result.converged) << c.name;
    EXPECT_EQ(result.x[0], 3.0) << c.name;
    EXPECT_EQ(result.x[1], -2.0) << c.name;
    EXPECT_EQ(result.value, c.objective.value(to_n_array({3.0, -2.0}))) << c.name;
    EXPECT_EQ(c.objective.iterations, 1) << c.name;
    // The two derivative evaluations are the start and the accepted trial where they failed.
    EXPECT_EQ(c.objective.derivative_evaluations, 2) << c.name;
  }
}

// The zero gradient holds at the start, and the zero curvature along x1 must not stop convergence.
TEST(TrustRegionOptimizer, ZeroGradientAtMinimumOfSingularHessianConverges) {
  // f = x0^2 at (0, 5): a minimum, with a Hessian that is singular along x1.
  function_objective f = separable_quadratic(0.0, {0.0, 0.0}, {2.0, 0.0});
  auto optimizer = quarn::make_trust_region_optimizer(options_with(1e-8, 1e-8));
  const auto result = quarn::optimize(*optimizer, f, to_n_array({0.0, 5.0}));
  EXPECT_TRUE(result.converged);
  EXPECT_EQ(result.x[0], 0.0);
}

// x / 2 - 2x has its minimum at 2.
TEST(TrustRegionOptimizer, VetoedConvergenceKeepsIterating) {
  struct vetoing : function_objective {
    explicit vetoing(function_objective base) : function_objective{std::move(base)} {}
    int vetoes_left = 1;
    int verdicts = 0;
    std::vector<double> x_seen;
    bool accept_convergence(double value_before, point_view x, const_gradient_view, bool converged,
                            const_hessian_view) override {
      ++verdicts;
      EXPECT_TRUE(converged);
      // The value of the state the step started from; x is the new point.
      EXPECT_EQ(value_before, iteration_values.back());
      x_seen.assign(x.begin(), x.end());
      // The first verdict sees vetoes_left 1 and returns false. The second sees 0 and returns
      // true, hence the two verdicts.
      return vetoes_left-- <= 0;
    }
  };
  vetoing f{separable_quadratic(0.0, {-2.0}, {1.0})};
  auto optimizer = quarn::make_trust_region_optimizer(options_with(1e-6, 1e-6));
  const auto result = quarn::optimize(*optimizer, f, to_n_array({1.0}));
  EXPECT_TRUE(result.converged);
  EXPECT_EQ(f.verdicts, 2);
  ASSERT_EQ(f.x_seen.size(), 1u);
  EXPECT_EQ(f.x_seen[0], result.x[0]);
  EXPECT_NEAR(result.x[0], 2.0, 1e-6);
}

// x^2 / 2 - 3x has its minimum at 3.
TEST(TrustRegionOptimizer, AdjustedPointIsWhereTheSearchGoesOn) {
  struct jumping : function_objective {
    explicit jumping(function_objective base) : function_objective{std::move(base)} {}
    bool jumped = false;
    bool adjust_point(quarn::n_array_view<double, 1> x, double* v, gradient_view g,
                      hessian_view h) override {
      // A return of false means no adjustment, and the search goes on from its own point.
      if (jumped) return false;
      jumped = true;
      x[0] = 3.0;
      // The adjustment writes 3 into x and refreshes all the derivatives there. The gradient is
      // then exactly zero, and one iteration converges at 3.
      return compute_value_gradient_hessian(x, v, g, h);
    }
  };
  jumping f{separable_quadratic(0.0, {-3.0}, {1.0})};
  auto optimizer = quarn::make_trust_region_optimizer(options_with(1e-9, 1e-9));
  const auto result = quarn::optimize(*optimizer, f, to_n_array({100.0}));
  EXPECT_TRUE(result.converged);
  EXPECT_EQ(f.iterations, 1);
  EXPECT_EQ(result.x[0], 3.0);
}

// Counts must agree: one search per iteration, one solver request per trial, and one shrink per
// rejected trial. Each iteration ends in one accepted trial, so shrinks equal trials minus
// iterations.
TEST(TrustRegionOptimizer, EveryStepAndTrialGoesThroughTheOutermostObject) {
  recording_optimizer recorder = make_recording_optimizer(options_with(1e-12, 1e-8));
  function_objective f = rosenbrock();
  const auto result = quarn::optimize(recorder, f, to_n_array({-1.2, 1.0}));
  ASSERT_TRUE(result.converged);
  const recording_searcher& searcher = recorder.step_searcher();
  const int trials = static_cast<int>(searcher.trial_radii.size());
  EXPECT_EQ(static_cast<int>(recorder.step_radii.size()), f.iterations);
  EXPECT_EQ(searcher.searches, f.iterations);
  // Every value evaluation but the one at the start is a trial.
  EXPECT_EQ(trials, f.value_evaluations - 1);
  EXPECT_EQ(searcher.solver_requests, trials);
  EXPECT_EQ(searcher.shrinks, trials - f.iterations);
  EXPECT_GT(searcher.shrinks, 0);
}

// A solver whose model change is not finite, as overflowing data give.
struct unpriced_step_solver final : quarn::subproblem_solver {
  double solve(quarn::subproblem_bounds&, quarn::n_array_view<const double, 1>, double&, double,
               quarn::n_array_view<const double, 2, quarn::symmetric_structure>,
               quarn::n_array_view<double, 1> p) override {
    std::fill(p.begin(), p.end(), 1.0);
    return nan;
  }
  double solve_warm(quarn::subproblem_bounds& bounds, quarn::n_array_view<const double, 1> g,
                    double& lambda, double radius,
                    quarn::n_array_view<const double, 2, quarn::symmetric_structure> h,
                    quarn::n_array_view<double, 1> p) override {
    // The warm path gives the same answer, so the result does not depend on which entry point the
    // searcher takes.
    return solve(bounds, g, lambda, radius, h, p);
  }
};

TEST(TrustRegionOptimizer, NonFinitePredictedChangeEndsTheSearch) {
  unpriced_step_solver solver;
  recording_optimizer recorder = make_recording_optimizer(options_with(1e-6, 1e-6));
  recorder.step_searcher().replacement_solver = &solver;
  function_objective f = rosenbrock();
  const auto result = quarn::optimize(recorder, f, to_n_array({-1.2, 1.0}));
  EXPECT_FALSE(result.converged);
  EXPECT_EQ(result.x[0], -1.2);
  // A NaN prediction ends the search at the first request, before any trial point is evaluated.
  EXPECT_EQ(recorder.step_searcher().solver_requests, 1);
  // No trial point was evaluated.
  EXPECT_EQ(f.value_evaluations, 1);
}

// (3, 4) has norm 5, giving 1.25, and (-8, 0) gives 2. A zero or tiny start (a quarter of 1e-17 is
// 2.5e-18) gets 0.001 instead.
TEST(TrustRegionOptimizer, FirstRadiusIsAQuarterOfStartNorm) {
  const std::vector<std::pair<std::vector<double>, double>> cases = {
      {{3.0, 4.0}, 1.25},
      {{0.0, 0.0}, 0.001},
      {{1e-17, 0.0}, 0.001},
      {{-8.0, 0.0}, 2.0},
  };
  for (const auto& [start, radius] : cases) {
    recording_optimizer recorder = make_recording_optimizer(options_with(1e-6, 1e-6));
    function_objective f = separable_quadratic(0.0, {1.0, 1.0}, {1.0, 2.0});
    quarn::optimize(recorder, f, to_n_array(start));
    ASSERT_FALSE(recorder.step_radii.empty());
    EXPECT_DOUBLE_EQ(recorder.step_radii[0], radius) << start[0];
  }
}

TEST(TrustRegionOptimizer, RejectedTrialsShrinkTheRadius) {
  // Undefined beyond 1e-3 of the start, so the first trials are rejected.
  function_objective f = separable_quadratic(0.0, {-1.0}, {1.0});
  // Inside the band the quadratic keeps its value, so only trials far enough out are rejected.
  f.value = [v = f.value](point_view x) { return std::abs(x[0] - 8.0) > 1e-3 ? nan : v(x); };
  recording_optimizer recorder = make_recording_optimizer(options_with(1e-6, 1e-6));
  quarn::optimize(recorder, f, to_n_array({8.0}));
  const recording_searcher& searcher = recorder.step_searcher();
  ASSERT_GE(searcher.trial_radii.size(), 3u);
  EXPECT_EQ(searcher.trial_radii[0], 2.0);
  // From 8 the Newton step has length 1, inside radius 2. The next radius is 0.25 * min(1, 2) =
  // 0.25, and the one after is 0.25 * min(0.25, 0.25) = 0.0625.
  for (std::size_t k = 0; k + 1 < 3; ++k) {
    EXPECT_DOUBLE_EQ(searcher.trial_radii[k + 1],
                     0.25 * std::min(searcher.trial_step_norms[k], searcher.trial_radii[k]));
  }
}

TEST(TrustRegionOptimizer, SubproblemSeesVariablesScaledByHessianDiagonal) {
  struct scaling_case {
    std::string name;
    bool scale;
    std::vector<double> curvature;  // the Hessian diagonal
    std::vector<double> expected_scaling;
  };
  // The scale is sqrt|H(i, i)|, floored at the smallest positive root. For {-9, 4}, the -9 entry
  // gets sqrt 9 = 3, above the floor 2.
  const std::vector<scaling_case> cases = {
      {"square roots", true, {4.0, 0.25}, {2.0, 0.5}},
      {"floored at the smallest positive root", true, {-9.0, 4.0}, {3.0, 2.0}},
      {"absolute floor", true, {4.0, 1e-30}, {2.0, 2.220446049250313e-11}},
      {"no positive entry", true, {0.0, 0.0}, {1.0, 1.0}},
      {"scaling off", false, {4.0, 0.25}, {1.0, 1.0}},
  };
  for (const scaling_case& c : cases) {
    trust_region_optimizer_options options = options_with(1e-6, 1e-6);
    options.scale_by_hessian_diagonal = c.scale;
    recording_optimizer recorder = make_recording_optimizer(options);
    function_objective f = separable_quadratic(1.0, {3.0, -5.0}, c.curvature);
    quarn::optimize(recorder, f, to_n_array({1.0, 1.0}));
    const recording_searcher& searcher = recorder.step_searcher();
    ASSERT_FALSE(searcher.scalings.empty()) << c.name;
    for (int i = 0; i < 2; ++i) {
      // The quadratic's gradient at (1, 1) is the slope plus the curvature. For example, 3 + 4 = 7
      // is divided by the scale 2.
      const double gradient = (i == 0 ? 3.0 : -5.0) + c.curvature[i];
      EXPECT_DOUBLE_EQ(searcher.scalings[0][i], c.expected_scaling[i]) << c.name;
      EXPECT_DOUBLE_EQ(searcher.scaled_gradients[0][i], gradient / c.expected_scaling[i]) << c.name;
    }
  }
}

// Every step's measures and verdict, recomputed from what it committed:
// |f_new - f| / (|f| + 1), the largest |g_i| / sqrt|H(i, i)|, and
// convergence when both are below their tolerances at a positive definite
// Hessian. Rosenbrock's diagonal stays far from 1 and its values fall from
// 24 to 0, where |f| + 1 and |f| + 2 differ twofold.
TEST(TrustRegionOptimizer, ConvergenceMeasuresAndVerdictOfEveryStep) {
  const trust_region_optimizer_options options = options_with(1e-10, 1e-5);
  recording_optimizer recorder = make_recording_optimizer(options);
  function_objective f = rosenbrock();
  const auto result = quarn::optimize(recorder, f, to_n_array({-1.2, 1.0}));
  ASSERT_TRUE(result.converged);
  const auto& steps = recorder.committed_steps;
  ASSERT_GT(steps.size(), 10u);
  for (std::size_t k = 0; k < steps.size(); ++k) {
    SCOPED_TRACE(testing::Message() << "step " << k);
    const auto& step = steps[k];
    const auto& h = step.hessian;
    // |f| + 1 uses the value the step started from. With values near 0, using the new value would
    // give a denominator up to twice as large, which the comparison would catch.
    const double change =
        std::abs(step.value - step.value_before) / (std::abs(step.value_before) + 1.0);
    const double gradient_max = std::max(std::abs(step.gradient[0]) / std::sqrt(std::abs(h(0, 0))),
                                         std::abs(step.gradient[1]) / std::sqrt(std::abs(h(1, 1))));
    EXPECT_DOUBLE_EQ(step.relative_value_change, change);
    EXPECT_DOUBLE_EQ(step.scaled_gradient_max, gradient_max);
    // Sylvester's test on the 2 x 2 Hessian: a positive first leading entry and a positive
    // determinant.
    const bool definite = h(0, 0) > 0.0 && h(0, 0) * h(1, 1) - h(1, 0) * h(1, 0) > 0.0;
    // Both inequalities are strict, so a measure equal to its tolerance does not converge.
    EXPECT_EQ(step.converged,
              definite && options.tolerance > change && options.tolerance2 > gradient_max);
  }
  EXPECT_EQ(result.relative_value_change, steps.back().relative_value_change);
  EXPECT_EQ(result.scaled_gradient_max, steps.back().scaled_gradient_max);
}

// Only a gradient and Hessian diagonal within 2^-52 of zero are degenerate:
// a problem on the scale of twice that is still solved.
TEST(TrustRegionOptimizer, DegenerateOnlyWithinMachineEpsilon) {
  // This is 2^-52.
  constexpr double epsilon = 2.220446049250313e-16;
  struct degenerate_case {
    std::string name;
    double slope;
    double curvature;
    bool converged;
    double minimizer;
  };
  // At twice epsilon the minimizer of slope x + curvature x^2 / 2 is -slope / curvature = -1. A
  // zero slope leaves the minimizer at 0.
  const std::vector<degenerate_case> cases = {
      {"both at epsilon", epsilon, epsilon, false, 0.0},
      {"both at twice epsilon", 2.0 * epsilon, 2.0 * epsilon, true, -1.0},
      {"zero gradient, curvature twice epsilon", 0.0, 2.0 * epsilon, true, 0.0},
  };
  auto optimizer = quarn::make_trust_region_optimizer(options_with(1e-6, 1e-6));
  for (const degenerate_case& c : cases) {
    function_objective f = separable_quadratic(0.0, {c.slope}, {c.curvature});
    const auto result = quarn::optimize(*optimizer, f, to_n_array({0.0}));
    EXPECT_EQ(result.converged, c.converged) << c.name;
    EXPECT_NEAR(result.x[0], c.minimizer, 1e-12) << c.name;
    // A degenerate start evaluates no trial.
    EXPECT_EQ(f.value_evaluations > 1, c.converged) << c.name;
  }
}

// When the derivatives fail at an accepted trial, the flag judges the Hessian
// that failed evaluation wrote: a NaN on its diagonal is not positive
// definite, an entry below hessian_diagonal_epsilon is left out.
TEST(TrustRegionOptimizer, PositiveDefiniteFlagJudgesTheFailedEvaluationsHessian) {
  struct failed_hessian_case {
    std::string name;
    std::vector<double> diagonal;
    bool positive_definite;
  };
  const std::vector<failed_hessian_case> cases = {
      {"NaN first", {nan, 1.0}, false},
      {"NaN second", {1.0, nan}, false},
      {"negative entry", {1.0, -1.0}, false},
      {"negligible negative entry", {1.0, -1e-300}, true},
  };
  // Derivatives are reported defined only at the start, so they fail at the first accepted trial.
  const auto at_start = [](point_view x) { return x[0] == 0.0 && x[1] == 0.0; };
  auto optimizer = quarn::make_trust_region_optimizer(options_with(1e-6, 1e-6));
  for (const failed_hessian_case& c : cases) {
    function_objective f = separable_quadratic(0.0, {-1.0, -1.0}, {1.0, 1.0});
    f.derivatives_defined = at_start;
    // The start keeps the true Hessian. Every other point gets the case's diagonal.
    f.hessian = [=, h = f.hessian](point_view x, hessian_view out) {
      h(x, out);
      if (at_start(x)) return;
      out(0, 0) = c.diagonal[0];
      out(1, 1) = c.diagonal[1];
    };
    const auto result = quarn::optimize(*optimizer, f, to_n_array({0.0, 0.0}));
    EXPECT_FALSE(result.converged) << c.name;
    EXPECT_EQ(result.x[0], 0.0) << c.name;
    // A NaN or a clearly negative entry makes the flag false, while -1e-300 counts as zero and is
    // left out.
    EXPECT_EQ(result.positive_definite, c.positive_definite) << c.name;
  }
}

// The scaling floor is the square root of the smallest positive diagonal
// entry, so a zero entry is scaled like the flattest curved variable.
TEST(TrustRegionOptimizer, ZeroDiagonalEntryIsScaledByTheSmallestPositiveRoot) {
  // x0^4 / 12 + 3 x0 + 2 x1^2 - 5 x1 from (0, 1): gradient (3, -1),
  // Hessian diag(0, 4), so both scales are 2.
  function_objective f;
  f.value = [](point_view x) {
    return std::pow(x[0], 4) / 12.0 + 3.0 * x[0] + 2.0 * x[1] * x[1] - 5.0 * x[1];
  };
  f.gradient = [](point_view x, gradient_view g) {
    g[0] = std::pow(x[0], 3) / 3.0 + 3.0;
    g[1] = 4.0 * x[1] - 5.0;
  };
  f.hessian = [](point_view x, hessian_view h) {
    // At x0 = 0 this diagonal entry is zero. Its scale therefore comes from the floor sqrt 4 = 2,
    // and the scaled gradient is (3 / 2, -1 / 2).
    h(0, 0) = x[0] * x[0];
    h(1, 0) = 0.0;
    h(1, 1) = 4.0;
  };
  recording_optimizer recorder = make_recording_optimizer(options_with(1e-6, 1e-6));
  const auto result = quarn::optimize(recorder, f, to_n_array({0.0, 1.0}));
  EXPECT_TRUE(result.converged);
  const recording_searcher& searcher = recorder.step_searcher();
  ASSERT_FALSE(searcher.scalings.empty());
  EXPECT_EQ(searcher.scalings[0], (std::vector<double>{2.0, 2.0}));
  EXPECT_EQ(searcher.scaled_gradients[0], (std::vector<double>{1.5, -0.5}));
}

TEST(TrustRegionStepSearcher, RadiusUpdateAfterAcceptedStep) {
  struct radius_case {
    double ratio;
    double lambda;
    double step_norm;
    double expected;
  };
  // Radius 2, thresholds 0.25 and 0.75, factors 0.25 and 2.
  const std::vector<radius_case> cases = {
      {0.9, 0.5, 2.0, 4.0},   // expanded
      {0.9, 0.5, 1.0, 4.0},   // expansion starts from the radius, not the step
      {0.9, 0.0, 1.0, 2.0},   // an unshifted step does not expand
      {0.5, 0.5, 1.0, 2.0},   // kept
      {0.1, 0.5, 1.0, 0.25},  // shrunk from the step norm
      {0.1, 0.5, 3.0, 0.5},   // shrunk from the radius
      {nan, 0.5, 1.0, 2.0},   // a NaN ratio neither expands nor shrinks
  };
  // The same default state serves every case; only the step fields differ.
  quarn::trust_region_step_searcher_impl searcher{options_with(1e-4, 1e-4)};
  const quarn::trust_region_state state;
  for (const radius_case& c : cases) {
    quarn::trust_region_step step;
    step.radius = 2.0;
    step.ratio = c.ratio;
    step.lambda = c.lambda;
    step.step_norm = c.step_norm;
    EXPECT_DOUBLE_EQ(searcher.update_radius(state, step), c.expected) << c.ratio;
  }
}

// The state and step record of a one-variable search at x = 0 with the
// given value, gradient and curvature, unscaled, radius 1.
struct one_variable_search {
  // The member arrays scaling, x_new and p are initialized before this body runs. step.x_new and
  // step.p view this object's own arrays, so the object is used where it was built. The bounds are
  // made last, from the finished scaled state and radius.
  one_variable_search(double value, double gradient, double curvature) {
    state.x = to_n_array({0.0});
    state.value = value;
    state.gradient = to_n_array({gradient});
    state.hessian = n_array<double, 2, quarn::symmetric_structure>{1};
    state.hessian(0, 0) = curvature;
    state.scaling = scaling;
    state.scaled_gradient = state.gradient;
    state.scaled_hessian = state.hessian;
    step.x_new = x_new;
    step.p = p;
    step.radius = 1.0;
    bounds =
        quarn::make_subproblem_bounds(state.scaled_gradient, step.radius, state.scaled_hessian);
  }

  // The searcher is passed as its own top, so no decorator is involved.
  bool try_step(quarn::trust_region_step_searcher& searcher,
                quarn::second_order_objective& objective) {
    return searcher.try_step(searcher, objective, bounds, state, step);
  }

  n_array<double, 1> scaling = to_n_array({1.0});
  n_array<double, 1> x_new{1};
  n_array<double, 1> p{1};
  quarn::trust_region_state state;
  quarn::trust_region_step step;
  quarn::subproblem_bounds bounds;
};

TEST(TrustRegionStepSearcher, TrialWithZeroPredictedChangeHasRatioOne) {
  // At the minimum of x^2 / 2 + 5 the step is 0 and predicts no change.
  function_objective f = separable_quadratic(5.0, {0.0}, {1.0});
  one_variable_search search{5.0, 0.0, 1.0};
  trust_region_optimizer_options options = options_with(1e-4, 1e-4);
  options.accept_threshold = 0.5;
  quarn::trust_region_step_searcher_impl searcher{options};
  // A zero prediction gives ratio 1, which passes even the raised threshold of 0.5.
  EXPECT_TRUE(search.try_step(searcher, f));
  EXPECT_EQ(search.step.tries, 1);
  EXPECT_EQ(search.step.predicted, 0.0);
  EXPECT_EQ(search.step.ratio, 1.0);
  EXPECT_EQ(search.step.x_new[0], 0.0);
}

TEST(TrustRegionStepSearcher, TrialValueNotFiniteIsRejected) {
  // x^2 / 2 - x from 0: the step to 1 predicts -1/2. Only -infinity would
  // pass the ratio test if it were taken as a value.
  const std::vector<double> trial_values = {-std::numeric_limits<double>::infinity(),
                                            std::numeric_limits<double>::infinity(), nan};
  quarn::trust_region_step_searcher_impl searcher{options_with(1e-4, 1e-4)};
  for (const double trial_value : trial_values) {
    function_objective f = separable_quadratic(0.0, {-1.0}, {1.0});
    f.value = [=](point_view x) { return x[0] == 0.0 ? 0.0 : trial_value; };
    // Reported as defined even when NaN.
    struct always_defined : function_objective {
      explicit always_defined(function_objective base) : function_objective{std::move(base)} {}
      // Reports the value as defined even when it is NaN or infinite, so rejection must come from
      // the finiteness check.
      bool compute_value(point_view x, double* out) override {
        *out = value(x);
        return true;
      }
    } objective{f};
    one_variable_search search{0.0, -1.0, 1.0};
    EXPECT_FALSE(search.try_step(searcher, objective)) << trial_value;
    // With slope -1 and curvature 1 the step is to 1. The prediction is -1 + 1/2 = -0.5, and a
    // ratio of -infinity / -0.5 would be +infinity.
    EXPECT_NEAR(search.step.predicted, -0.5, 0.1) << trial_value;
  }
}

TEST(TrustRegionStepSearcher, RejectedTrialCollapsesOnlyBelowTenEpsilonsOfTheValue) {
  // From 0 with gradient g, curvature 1 and radius 1 the step is -g and
  // predicts -g^2 / 2: for g = 2^-20 that is 2^-41, which is 2^11 / |value|
  // machine epsilons of the value. At value 0 the change itself is compared
  // with 10 epsilons.
  struct collapse_case {
    double gradient;
    double value;
    bool collapses;
  };
  const std::vector<collapse_case> cases = {
      {0x1p-20, 0x1p11 / 9.5, true},    // 9.5 epsilons
      {0x1p-20, 0x1p11 / 10.5, false},  // 10.5 epsilons
      {0x1p-20, -0x1p11 / 9.5, true},   // of a negative value
      {0x1p-20, 0.0, false},            // 2^-41 itself
      {0x1p-30, 0.0, true},             // 2^-61 itself
  };
  quarn::trust_region_step_searcher_impl searcher{options_with(1e-4, 1e-4)};
  for (const collapse_case& c : cases) {
    SCOPED_TRACE(testing::Message() << "gradient " << c.gradient << " value " << c.value);
    function_objective f = separable_quadratic(c.value, {c.gradient}, {1.0});
    // A NaN value rejects every trial, so the only question is whether the first rejection
    // collapses.
    f.value = [](point_view) { return nan; };  // every trial rejected
    one_variable_search search{c.value, c.gradient, 1.0};
    if (c.collapses) {
      EXPECT_THROW(search.try_step(searcher, f), quarn::optimizer_trust_region_collapse_error);
    } else {
      EXPECT_FALSE(search.try_step(searcher, f));
    }
    // The slopes are powers of two, so -g^2 / 2 is exact and can be compared without tolerance.
    EXPECT_EQ(search.step.predicted, -0.5 * c.gradient * c.gradient);
  }
}

TEST(OptimizerErrors, WhatNamesTheClassAndBasesCatch) {
  // Each error is thrown and caught as optimizer_error, and its what() must name its own class.
  test_support::expect_caught_with_names<quarn::optimizer_error>({
      {[] { throw quarn::optimizer_error{}; }, "optimizer_error"},
      {[] { throw quarn::optimizer_degenerate_error{}; }, "optimizer_degenerate_error"},
      {[] { throw quarn::optimizer_undefined_error{}; }, "optimizer_undefined_error"},
      {[] { throw quarn::optimizer_trust_region_collapse_error{}; },
       "optimizer_trust_region_collapse_error"},
  });
}

}  // namespace

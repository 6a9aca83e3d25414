/*
 * Tests a filter that wraps a trust-region optimizer and records statistics for each step:
 * objective value, radius, shift, trial counts, and the norm root and largest entry of the
 * gradient and of the change of x. The stub tests drive a single step by hand through
 * stub_optimizer, so each recorded value is known in advance. The chained tests run whole scripted
 * searches and rebuild the expected series from what scripted_quadratic observed. Records pile up
 * across searches on one filter, and a failed or throwing step leaves its trials pending. Those
 * pending trials are charged to the first recording of the next search, and clear() does not drop
 * them.
 */
#include "optimization/trust_region_stats_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "test_support/trust_region_fixture.h"
#include "test_support/vector_views.h"

namespace {

using quarn::n_array;
using quarn::optimization_result;
using quarn::trust_region_optimizer;
using quarn::trust_region_state;
using quarn::trust_region_stats;
using quarn::trust_region_step_searcher;
using quarn::test_support::filter_chain;
using quarn::test_support::make_chained_optimizer;
using quarn::test_support::observed_iteration;
using quarn::test_support::run_search;
using quarn::test_support::scripted_options;
using quarn::test_support::scripted_quadratic;
using quarn::test_support::scripted_start;
using quarn::test_support::to_n_array;
using ending = scripted_quadratic::ending;

// NaN entries check that a NaN never takes the largest-entry slot from a number that came before
// it, and that a NaN reaching the norm root makes it NaN.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// (sum of v_i^2)^(1/4), computed another way than the filter does.
double fourth_root_of_squares(const std::vector<double>& v) {
  // Any NaN entry makes the sum NaN, so the result is NaN too; for example {0, -3, 3} gives
  // 18^0.25 ≈ 2.06.
  double sum = 0.0;
  for (const double e : v) sum += e * e;
  return std::pow(sum, 0.25);
}

// Equal up to four units in the last place, or both NaN.
void expect_close(double actual, double expected) {
  // EXPECT_DOUBLE_EQ never accepts NaN, because NaN is unequal to itself, so NaN expectations need
  // their own branch.
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << actual;
  } else {
    EXPECT_DOUBLE_EQ(actual, expected);
  }
}

// An optimizer whose step moves the state to fixed values without any
// search, so that single recordings can be checked.
class stub_optimizer final : public trust_region_optimizer {
 public:
  // Values written into the state by step(); the empty defaults leave x or the gradient empty when
  // a test does not set them.
  std::vector<double> x_after;
  std::vector<double> gradient_after;
  double value_after = 0.0;
  bool converges = false;

  // Only step() is reached through the filter in these tests, so a whole-search call here is a
  // test error.
  quarn::optimization_result optimize(trust_region_optimizer&, quarn::second_order_objective&,
                                      quarn::point_view) override {
    throw std::logic_error{"not used"};
  }
  // Doubling the radius and adding 1 to lambda makes the values after the step differ from the
  // ones before, so 0.5 → 1.0 and 0.25 → 1.25 in the converged test.
  bool step(trust_region_optimizer&, quarn::second_order_objective&,
            trust_region_state& state) override {
    state.x = to_n_array(x_after);
    state.gradient = to_n_array(gradient_after);
    state.value = value_after;
    state.radius *= 2.0;
    state.lambda += 1.0;
    return converges;
  }
  trust_region_step_searcher& step_searcher() override { return searcher_; }

 private:
  // Exists only because step_searcher() must return a reference; the stub never searches, so
  // nothing here does work.
  class idle_searcher final : public trust_region_step_searcher {
   public:
    bool search(trust_region_step_searcher&, quarn::second_order_objective&, trust_region_state&,
                quarn::trust_region_step&) override {
      return true;
    }
    double update_radius(const trust_region_state&, const quarn::trust_region_step&) override {
      return 0.0;
    }
    quarn::subproblem_solver& solver() override { throw std::logic_error{"not used"}; }
    bool try_step(trust_region_step_searcher&, quarn::second_order_objective&,
                  quarn::subproblem_bounds&, const trust_region_state&,
                  quarn::trust_region_step&) override {
      return true;
    }
    double shrink_radius(const trust_region_state&, const quarn::trust_region_step&) override {
      return 0.0;
    }
  } searcher_;
};

// Passed to step() to fill the parameter; the stub never evaluates it.
class unused_objective final : public quarn::second_order_objective {
 public:
  bool compute_value(quarn::point_view, double*) override { return false; }
  bool compute_gradient(quarn::point_view, quarn::gradient_view) override { return false; }
  bool compute_hessian(quarn::point_view, quarn::hessian_view) override { return false; }
};

// One step of a stats filter over a stub, from a state with the given x and
// gradient to the stub's values after the step.
struct stub_step {
  // Shared ownership lets the test keep setting the stub's outputs after the filter has taken a
  // pointer to it.
  std::shared_ptr<stub_optimizer> stub = std::make_shared<stub_optimizer>();
  std::unique_ptr<quarn::trust_region_stats_filter> filter =
      quarn::make_trust_region_stats_filter(std::shared_ptr<trust_region_optimizer>{stub});

  // The fixed value 7, radius 0.5 and lambda 0.25 are the before-step entries that the converged
  // test expects to see first.
  bool run(const std::vector<double>& x, const std::vector<double>& gradient) {
    trust_region_state state;
    state.x = to_n_array(x);
    state.gradient = to_n_array(gradient);
    state.value = 7.0;
    state.radius = 0.5;
    state.lambda = 0.25;
    unused_objective objective;
    // The filter itself is passed as the top optimizer, and the stub's converges flag comes back
    // as the result.
    return filter->step(*filter, objective, state);
  }
};

struct largest_entry_case {
  std::vector<double> vector;
  std::int64_t index;
  // Expected absolute value of the winning entry, not its signed value.
  double magnitude;
};

// The first entry of largest magnitude wins, and a NaN never replaces a
// candidate, also when it comes first.
const largest_entry_case largest_entry_cases[] = {
    {{0.0, -3.0, 3.0}, 1, 3.0}, {{-4.0}, 0, 4.0},      {{nan, 5.0, -6.0}, 0, nan},
    {{2.0, nan, -7.0}, 2, 7.0}, {{-0.0, 0.0}, 0, 0.0},
};

// Only one recording is expected, because a step that does not converge records just the state it
// started from.
TEST(TrustRegionStatsFilterStep, GradientEntryAndNormRootOfTheStateBeforeTheStep) {
  for (const largest_entry_case& c : largest_entry_cases) {
    SCOPED_TRACE(::testing::PrintToString(c.vector));
    stub_step stub;
    // Setting x_after to the start values makes the step zero, so only the gradient statistics
    // matter here.
    stub.stub->x_after.assign(c.vector.size(), 0.0);
    EXPECT_FALSE(stub.run(std::vector<double>(c.vector.size(), 0.0), c.vector));
    const trust_region_stats& stats = stub.filter->stats();
    ASSERT_EQ(stats.largest_gradient_entries.size(), 1u);
    EXPECT_EQ(stats.largest_gradient_entries[0].first, c.index);
    // Compared by same_bits instead of ==, since the NaN case could never pass a plain equality
    // test.
    EXPECT_TRUE(
        quarn::test_support::same_bits(stats.largest_gradient_entries[0].second, c.magnitude));
    ASSERT_EQ(stats.gradient_norm_roots.size(), 1u);
    expect_close(stats.gradient_norm_roots[0], fourth_root_of_squares(c.vector));
  }
}

// For {0, -3, 3} the norm is √18 ≈ 4.243 and its root is ≈ 2.060; the exact equality pins the
// filter to two square roots.
TEST(TrustRegionStatsFilterStep, TheNormRootIsTheSquareRootOfTheNorm) {
  stub_step stub;
  stub.stub->x_after = {0.0, 0.0, 0.0};
  stub.run({0.0, 0.0, 0.0}, {0.0, -3.0, 3.0});
  EXPECT_EQ(stub.filter->stats().gradient_norm_roots.at(0), std::sqrt(std::sqrt(18.0)));
}

TEST(TrustRegionStatsFilterStep, StepEntryAndNormRootOfTheChangeOfX) {
  for (const largest_entry_case& c : largest_entry_cases) {
    SCOPED_TRACE(::testing::PrintToString(c.vector));
    stub_step stub;
    // Starting from 1.5 instead of 0 makes the change a real subtraction; 1.5 + (-0.0) - 1.5 gives
    // +0.0, so this test uses expect_close rather than a bit comparison.
    const std::vector<double> x_before(c.vector.size(), 1.5);
    stub.stub->x_after = x_before;
    for (std::size_t i = 0; i < c.vector.size(); ++i) stub.stub->x_after[i] += c.vector[i];
    stub.run(x_before, std::vector<double>(c.vector.size(), 1.0));
    const trust_region_stats& stats = stub.filter->stats();
    ASSERT_EQ(stats.largest_step_entries.size(), 1u);
    EXPECT_EQ(stats.largest_step_entries[0].first, c.index);
    // 1.5 + v - 1.5 is v up to rounding.
    expect_close(stats.largest_step_entries[0].second, c.magnitude);
    ASSERT_EQ(stats.step_norm_roots.size(), 1u);
    expect_close(stats.step_norm_roots[0], fourth_root_of_squares(c.vector));
  }
}

// With converges set, one step records both ends: values {7, 3}, and a change of x of {0, 1} gives
// the single step entry (1, 1.0). The stub makes no trials, so both trial counts are 0.
TEST(TrustRegionStatsFilterStep, ConvergedStepAlsoRecordsTheStateItLeft) {
  stub_step stub;
  stub.stub->x_after = {1.0, 2.0};
  stub.stub->gradient_after = {0.5, -2.0};
  stub.stub->value_after = 3.0;
  stub.stub->converges = true;
  EXPECT_TRUE(stub.run({1.0, 1.0}, {4.0, 1.0}));
  const trust_region_stats& stats = stub.filter->stats();
  EXPECT_EQ(stats.iterations, 1);
  EXPECT_EQ(stats.trials, (std::vector<std::int32_t>{0, 0}));
  EXPECT_EQ(stats.values, (std::vector<double>{7.0, 3.0}));
  EXPECT_EQ(stats.radii, (std::vector<double>{0.5, 1.0}));
  EXPECT_EQ(stats.lambdas, (std::vector<double>{0.25, 1.25}));
  ASSERT_EQ(stats.largest_gradient_entries.size(), 2u);
  EXPECT_EQ(stats.largest_gradient_entries[0], (std::pair<std::int64_t, double>{0, 4.0}));
  EXPECT_EQ(stats.largest_gradient_entries[1], (std::pair<std::int64_t, double>{1, 2.0}));
  EXPECT_EQ(stats.largest_step_entries, (std::vector<std::pair<std::int64_t, double>>{{1, 1.0}}));
}

// Checks the statistics of a converged search on a fresh filter against what
// the objective saw: one recorded iteration per step plus the final point.
void expect_matches_search(const trust_region_stats& stats, const scripted_quadratic& objective,
                           const optimization_result& result) {
  // The expected trial series starts with 0 for the start point; entry k+1 holds the number of
  // trials the k-th step took to reach its point.
  const std::vector<observed_iteration>& observed = objective.observed;
  std::vector<std::vector<double>> points, gradients;
  std::vector<double> values;
  std::vector<std::int32_t> trials{0};
  for (const observed_iteration& iteration : observed) {
    points.push_back(iteration.x);
    gradients.push_back(iteration.gradient);
    values.push_back(iteration.value);
    trials.push_back(static_cast<std::int32_t>(iteration.trial_values.size()));
  }
  // The final point comes from the result, because the objective only observes the points where
  // steps begin.
  points.push_back({result.x.begin(), result.x.end()});
  gradients.push_back({result.gradient.begin(), result.gradient.end()});
  values.push_back(result.value);

  EXPECT_EQ(stats.iterations, static_cast<std::int32_t>(observed.size()));
  EXPECT_EQ(stats.trials, trials);
  EXPECT_EQ(stats.values, values);
  ASSERT_EQ(stats.gradient_norm_roots.size(), gradients.size());
  ASSERT_EQ(stats.largest_gradient_entries.size(), gradients.size());
  for (std::size_t k = 0; k < gradients.size(); ++k) {
    EXPECT_DOUBLE_EQ(stats.gradient_norm_roots[k], fourth_root_of_squares(gradients[k]));
    // max_element returns the first of several equal maxima, which matches the filter's first-wins
    // rule when there are ties.
    const auto largest =
        std::max_element(gradients[k].begin(), gradients[k].end(),
                         [](double a, double b) { return std::abs(a) < std::abs(b); });
    EXPECT_EQ(stats.largest_gradient_entries[k].first, largest - gradients[k].begin());
    EXPECT_EQ(stats.largest_gradient_entries[k].second, std::abs(*largest));
  }
  ASSERT_EQ(stats.step_norm_roots.size(), observed.size());
  // Each step norm is taken over the difference between consecutive points, so there is one fewer
  // of them than there are points.
  for (std::size_t k = 0; k < observed.size(); ++k) {
    std::vector<double> change;
    for (std::size_t i = 0; i < points[k].size(); ++i) {
      change.push_back(points[k + 1][i] - points[k][i]);
    }
    EXPECT_DOUBLE_EQ(stats.step_norm_roots[k], fourth_root_of_squares(change));
  }
  // Radii and shifts are not seen by the objective, so only their counts can be checked.
  EXPECT_EQ(stats.radii.size(), points.size());
  EXPECT_EQ(stats.lambdas.size(), points.size());
}

TEST(TrustRegionStatsFilter, ThreeStepsWithOneTwoAndOneTrials) {
  const auto chained = make_chained_optimizer(filter_chain::stats, scripted_options());
  // Each script number is the count of rejected trials before a step is accepted, so {0}, {1}, {0}
  // yields trial counts 1, 2, 1, for a total of 4.
  scripted_quadratic objective{{{0}, {1}, {0}}};
  const auto outcome = run_search(*chained.top, objective, scripted_start());
  ASSERT_TRUE(outcome.result.has_value()) << outcome.error;
  ASSERT_TRUE(outcome.result->converged);

  const trust_region_stats& stats = chained.stats->stats();
  EXPECT_EQ(stats.iterations, 3);
  EXPECT_EQ(stats.trials, (std::vector<std::int32_t>{0, 1, 2, 1}));
  EXPECT_EQ(stats.total_trials, 4);
  // Point-based series hold the start plus three steps, which is 4 entries; step-based series hold
  // 3.
  for (const std::size_t size :
       {stats.values.size(), stats.gradient_norm_roots.size(),
        stats.largest_gradient_entries.size(), stats.radii.size(), stats.lambdas.size()}) {
    EXPECT_EQ(size, 4u);
  }
  EXPECT_EQ(stats.step_norm_roots.size(), 3u);
  EXPECT_EQ(stats.largest_step_entries.size(), 3u);
  expect_matches_search(stats, objective, *outcome.result);
  // A search starts with no shift and a quarter of |x0| as radius.
  EXPECT_EQ(stats.lambdas.front(), 0.0);
  // hypot(3, -1.5) ≈ 3.354, so the expected first radius is ≈ 0.8385.
  EXPECT_DOUBLE_EQ(stats.radii.front(), 0.25 * std::hypot(3.0, -1.5));
}

// A quadratic whose search ends when the optimizer's own convergence test
// passes.
class unscripted_quadratic final : public scripted_quadratic {
 public:
  // A thousand empty scripts keep the script from running out, so that only the optimizer's
  // convergence test ends the search.
  explicit unscripted_quadratic(std::vector<double> curvatures)
      : scripted_quadratic{std::vector<iteration_script>(1000), std::move(curvatures)} {}
  bool accept_convergence(double, quarn::point_view, quarn::const_gradient_view, bool,
                          quarn::const_hessian_view) override {
    return true;
  }
};

TEST(TrustRegionStatsFilter, MatchesALongerUnscriptedSearch) {
  const auto chained = make_chained_optimizer(filter_chain::stats, {.tolerance = 1e-12});
  unscripted_quadratic objective{{1.0, 9.0, 0.25}};
  const auto outcome = run_search(*chained.top, objective, {5.0, -2.0, 8.0});
  ASSERT_TRUE(outcome.result.has_value()) << outcome.error;
  ASSERT_TRUE(outcome.result->converged);
  // Requiring more than three steps makes this search longer than the scripted one.
  ASSERT_GT(objective.observed.size(), 3u);
  expect_matches_search(chained.stats->stats(), objective, *outcome.result);
}

// Runs that end by an exception in a step, each followed by a scripted
// converging search on the same filter.
struct failed_step_case {
  const char* name;
  std::vector<scripted_quadratic::iteration_script> script;
  std::vector<double> curvatures;
  std::vector<double> start;
};

// Collapse fails the second step after one good step; degenerate fails the very first step, so it
// records only the start point.
const failed_step_case failed_step_cases[] = {
    {"collapse", {{0}, {0, ending::collapse}}, {1.0, 4.0}, scripted_start()},
    // A zero gradient and Hessian at the start of the first step.
    {"degenerate", {{0}}, {0.0}, {0.0, 0.0}},
};

TEST(TrustRegionStatsFilter, AFailedStepIsCountedAndItsTrialsCarryOver) {
  for (const failed_step_case& c : failed_step_cases) {
    SCOPED_TRACE(c.name);
    const auto chained = make_chained_optimizer(filter_chain::stats, scripted_options());
    scripted_quadratic failing{c.script, c.curvatures};
    const auto failed = run_search(*chained.top, failing, c.start);
    ASSERT_TRUE(failed.result.has_value()) << failed.error;
    EXPECT_FALSE(failed.result->converged);

    // The failed step counts as an iteration but adds no point, so values and radii have steps
    // entries and step norms have steps - 1.
    const std::int32_t steps = static_cast<std::int32_t>(c.script.size());
    std::vector<std::int32_t> trials{0};
    // Every step except the last, failed one contributes its trial count to the recorded series.
    for (std::int32_t k = 0; k + 1 < steps; ++k) {
      trials.push_back(static_cast<std::int32_t>(failing.observed[k].trial_values.size()));
    }
    const auto failed_trials =
        static_cast<std::int32_t>(failing.observed.back().trial_values.size());
    const trust_region_stats& stats = chained.stats->stats();
    EXPECT_EQ(stats.iterations, steps);
    EXPECT_EQ(stats.trials, trials);
    EXPECT_EQ(stats.values.size(), static_cast<std::size_t>(steps));
    EXPECT_EQ(stats.radii.size(), static_cast<std::size_t>(steps));
    EXPECT_EQ(stats.step_norm_roots.size(), static_cast<std::size_t>(steps - 1));
    EXPECT_EQ(stats.largest_step_entries.size(), static_cast<std::size_t>(steps - 1));

    scripted_quadratic next{{{0}, {0}}};
    // The stats reference stays the same, so the next search's records are appended after the
    // failed run's records rather than replacing them.
    ASSERT_TRUE(run_search(*chained.top, next, scripted_start()).result->converged);
    // The first recorded iteration of the next search takes the failed
    // step's trials.
    EXPECT_EQ(std::vector<std::int32_t>(stats.trials.begin() + steps, stats.trials.end()),
              (std::vector<std::int32_t>{failed_trials, 1, 1}));
    EXPECT_EQ(stats.iterations, steps + 2);
    // With collapse, for example, steps = 2: the failed trials, plus 1 for the good step before
    // the failure, plus 1 + 1 for the next search.
    EXPECT_EQ(stats.total_trials, failed_trials + 2 + (steps - 1));
  }
}

TEST(TrustRegionStatsFilter, ClearResetsEverythingButThePendingTrials) {
  const auto chained = make_chained_optimizer(filter_chain::stats, scripted_options());
  scripted_quadratic collapsing{{{1}, {0, ending::collapse}}};
  ASSERT_FALSE(run_search(*chained.top, collapsing, scripted_start()).result->converged);
  const auto pending = static_cast<std::int32_t>(collapsing.observed.back().trial_values.size());
  // More than one pending trial keeps the carried-over count distinct from the 1 that an ordinary
  // step would record.
  ASSERT_GT(pending, 1);

  chained.stats->clear();
  const trust_region_stats& stats = chained.stats->stats();
  EXPECT_EQ(stats.iterations, 0);
  EXPECT_EQ(stats.total_trials, 0);
  EXPECT_TRUE(stats.trials.empty() && stats.values.empty() && stats.gradient_norm_roots.empty() &&
              stats.largest_gradient_entries.empty() && stats.step_norm_roots.empty() &&
              stats.largest_step_entries.empty() && stats.radii.empty() && stats.lambdas.empty());

  // After clear(), the first recording of this search takes the pending trials, then the steps add
  // 1 and 3, so the total is pending + 4.
  scripted_quadratic next{{{0}, {2}}};
  ASSERT_TRUE(run_search(*chained.top, next, scripted_start()).result->converged);
  EXPECT_EQ(stats.iterations, 2);
  EXPECT_EQ(stats.trials, (std::vector<std::int32_t>{pending, 1, 3}));
  EXPECT_EQ(stats.total_trials, pending + 4);
  EXPECT_EQ(stats.values.size(), 3u);
  EXPECT_EQ(stats.step_norm_roots.size(), 2u);
}

// Neither a search that fails before its first step nor one over zero variables records a point or
// leaves trials pending.
TEST(TrustRegionStatsFilter, RecordsNothingWhenTheSearchNeverSteps) {
  const auto chained = make_chained_optimizer(filter_chain::stats, scripted_options());
  scripted_quadratic undefined{{{0}}};
  undefined.undefined_at_start = true;
  EXPECT_EQ(run_search(*chained.top, undefined, scripted_start()).error,
            "optimizer_undefined_error");
  scripted_quadratic no_variables{{{0}}};
  const auto empty = run_search(*chained.top, no_variables, {});
  ASSERT_TRUE(empty.result.has_value());
  EXPECT_TRUE(empty.result->converged);

  const trust_region_stats& stats = chained.stats->stats();
  EXPECT_EQ(stats.iterations, 0);
  EXPECT_EQ(stats.total_trials, 0);
  EXPECT_TRUE(stats.trials.empty() && stats.values.empty() && stats.step_norm_roots.empty());

  // No trial is left pending either.
  scripted_quadratic next{{{0}}};
  ASSERT_TRUE(run_search(*chained.top, next, scripted_start()).result->converged);
  // Starting at 0 shows that the earlier runs left nothing pending.
  EXPECT_EQ(stats.trials, (std::vector<std::int32_t>{0, 1}));
}

TEST(TrustRegionStatsFilter, AnObjectiveExceptionPassesThroughWithTheRecordsKept) {
  const auto chained = make_chained_optimizer(filter_chain::stats, scripted_options());
  // The first step takes 1 trial; the second step throws on its third trial, after rejecting two.
  scripted_quadratic throwing{{{0}, {2, ending::throw_from_trial}}};
  EXPECT_EQ(run_search(*chained.top, throwing, scripted_start()).error, "objective failure");
  const trust_region_stats& stats = chained.stats->stats();
  // The throwing step is counted as an iteration, but like a failed step it adds no point.
  EXPECT_EQ(stats.iterations, 2);
  EXPECT_EQ(stats.trials, (std::vector<std::int32_t>{0, 1}));
  EXPECT_EQ(stats.step_norm_roots.size(), 1u);

  // Two rejected trials and the throwing one are pending.
  scripted_quadratic next{{{0}}};
  ASSERT_TRUE(run_search(*chained.top, next, scripted_start()).result->converged);
  // The three pending trials go to the next search's start point, so the series reads {0, 1, 3,
  // 1}.
  EXPECT_EQ(stats.trials, (std::vector<std::int32_t>{0, 1, 3, 1}));
}

}  // namespace

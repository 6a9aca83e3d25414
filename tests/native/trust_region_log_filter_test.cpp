/*
 * Runs the log decorator alone on scripted quadratics and reads back its records. There is one
 * record per step begun, plus one for the converged point, and each record holds the state at the
 * start of that step and one entry per trial. Records are checked against what the scripted
 * objective observed, and against the search result. The tests also cover a collapse, a thrown
 * objective failure, searches that never step, and clear() followed by a new search. Entries never
 * filled in must stay zero-filled.
 */
#include "optimization/trust_region_log_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "test_support/trust_region_fixture.h"

namespace {

using quarn::trust_region_log_record;
using quarn::trust_region_step;
using quarn::test_support::filter_chain;
using quarn::test_support::lower_triangle;
using quarn::test_support::make_chained_optimizer;
using quarn::test_support::run_search;
using quarn::test_support::same_bits;
using quarn::test_support::scripted_options;
using quarn::test_support::scripted_quadratic;
using quarn::test_support::scripted_start;
using ending = scripted_quadratic::ending;

// An entry left at its defaults: no views attached, and every count and number zero.
bool zero_filled(const trust_region_step& step) {
  return step.tries == 0 && step.x_new.data() == nullptr && step.x_new.empty() &&
         step.p.data() == nullptr && step.p.empty() && step.step_norm == 0.0 &&
         step.radius == 0.0 && step.lambda == 0.0 && step.f_new == 0.0 && step.predicted == 0.0 &&
         step.actual == 0.0 && step.ratio == 0.0;
}

// Reduces the records to their trial counts, so a test can state the whole shape as {1, 2, 1, 0}.
std::vector<std::size_t> step_counts(const std::vector<trust_region_log_record>& records) {
  std::vector<std::size_t> counts;
  for (const trust_region_log_record& record : records) counts.push_back(record.steps.size());
  return counts;
}

// Each record holds the state the objective saw at the start of its
// iteration, and each trial entry the attempt as it returned.
void expect_records_match(const std::vector<trust_region_log_record>& records,
                          const scripted_quadratic& objective) {
  // There may be more records than observed iterations, because the converged point adds a record
  // of its own.
  ASSERT_GE(records.size(), objective.observed.size());
  for (std::size_t k = 0; k < objective.observed.size(); ++k) {
    SCOPED_TRACE("iteration " + std::to_string(k));
    const auto& observed = objective.observed[k];
    const trust_region_log_record& record = records[k];
    EXPECT_TRUE(same_bits(record.state.x, observed.x));
    EXPECT_TRUE(same_bits(record.state.value, observed.value));
    EXPECT_TRUE(same_bits(record.state.gradient, observed.gradient));
    EXPECT_EQ(record.state.hessian.rows(), static_cast<std::int64_t>(observed.x.size()));
    ASSERT_EQ(record.steps.size(), observed.trial_values.size());
    for (std::size_t t = 0; t < record.steps.size(); ++t) {
      const trust_region_step& step = record.steps[t];
      // Trials are numbered from 1 within their step.
      EXPECT_EQ(step.tries, static_cast<std::int32_t>(t + 1));
      EXPECT_EQ(step.x_new.size(), static_cast<std::int64_t>(observed.x.size()));
      EXPECT_GT(step.radius, 0.0);
      // A NaN trial value is one the objective reported as undefined. It is not compared with
      // f_new.
      if (!std::isnan(observed.trial_values[t])) {
        EXPECT_TRUE(same_bits(step.f_new, observed.trial_values[t]));
        EXPECT_TRUE(same_bits(step.actual, observed.trial_values[t] - observed.value));
      }
    }
    if (!record.steps.empty()) {
      // The first trial of a step starts at the radius the step began with.
      EXPECT_EQ(record.steps.front().radius, record.state.radius);
    }
  }
}

TEST(TrustRegionLogFilter, ThreeStepsWithOneTwoAndOneTrials) {
  const auto chained = make_chained_optimizer(filter_chain::log, scripted_options());
  scripted_quadratic objective{{{0}, {1}, {0}}};
  const auto outcome = run_search(*chained.top, objective, scripted_start());
  ASSERT_TRUE(outcome.result.has_value()) << outcome.error;
  ASSERT_TRUE(outcome.result->converged);

  const auto& records = chained.log->records();
  // The trailing 0 is the record of the converged point, which has no trials.
  EXPECT_EQ(step_counts(records), (std::vector<std::size_t>{1, 2, 1, 0}));
  expect_records_match(records, objective);

  // The first record is the start: no shift, a quarter of |x0| as radius,
  // no convergence measures yet.
  const quarn::trust_region_state& start = records.front().state;
  EXPECT_EQ(start.lambda, 0.0);
  // The scripted start (3, -1.5) has norm sqrt(11.25), about 3.354. The first radius is therefore
  // about 0.839.
  EXPECT_DOUBLE_EQ(start.radius, 0.25 * std::hypot(3.0, -1.5));
  EXPECT_TRUE(std::isnan(start.relative_value_change));
  EXPECT_TRUE(std::isnan(start.scaled_gradient_max));
  // The lower triangle of the scripted Hessian is read column by column: the diagonal 1 and 4,
  // with 0 between them.
  EXPECT_EQ(lower_triangle(start.hessian), (std::vector<double>{1.0, 0.0, 4.0}));

  // The last record is the converged point with the measures of the last
  // step.
  const quarn::trust_region_state& final_state = records.back().state;
  const quarn::optimization_result& result = *outcome.result;
  EXPECT_TRUE(same_bits(final_state.x, result.x));
  EXPECT_TRUE(same_bits(final_state.value, result.value));
  EXPECT_TRUE(same_bits(final_state.gradient, result.gradient));
  EXPECT_TRUE(same_bits(lower_triangle(final_state.hessian), lower_triangle(result.hessian)));
  EXPECT_TRUE(same_bits(final_state.relative_value_change, result.relative_value_change));
  EXPECT_TRUE(same_bits(final_state.scaled_gradient_max, result.scaled_gradient_max));
}

// Script {1} gives the first step two trials. The second step collapses, and its last entry, the
// attempt that ended the search, is never filled.
TEST(TrustRegionLogFilter, ACollapseLeavesItsFatalAttemptZeroFilled) {
  const auto chained = make_chained_optimizer(filter_chain::log, scripted_options());
  scripted_quadratic objective{{{1}, {0, ending::collapse}}};
  const auto outcome = run_search(*chained.top, objective, scripted_start());
  ASSERT_TRUE(outcome.result.has_value()) << outcome.error;
  EXPECT_FALSE(outcome.result->converged);

  const auto& records = chained.log->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].steps.size(), 2u);
  const std::vector<trust_region_step>& collapsed = records[1].steps;
  ASSERT_EQ(collapsed.size(), objective.observed[1].trial_values.size());
  ASSERT_GT(collapsed.size(), 1u);
  EXPECT_TRUE(zero_filled(collapsed.back()));
  // The loop stops short of the last entry, which is the zero-filled one.
  for (std::size_t t = 0; t + 1 < collapsed.size(); ++t) {
    EXPECT_EQ(collapsed[t].tries, static_cast<std::int32_t>(t + 1));
    // Each rejected trial shrank the radius for the next one.
    if (t > 0) {
      EXPECT_LT(collapsed[t].radius, collapsed[t - 1].radius);
    }
  }
}

TEST(TrustRegionLogFilter, AnObjectiveExceptionPassesThroughWithTheRecordsKept) {
  const auto chained = make_chained_optimizer(filter_chain::log, scripted_options());
  // The third trial of the second step throws. Its entry is present but zero-filled, while the
  // rejected trial before it is filled in.
  scripted_quadratic objective{{{0}, {2, ending::throw_from_trial}}};
  EXPECT_EQ(run_search(*chained.top, objective, scripted_start()).error, "objective failure");
  const auto& records = chained.log->records();
  EXPECT_EQ(step_counts(records), (std::vector<std::size_t>{1, 3}));
  EXPECT_FALSE(zero_filled(records[1].steps[1]));
  EXPECT_TRUE(zero_filled(records[1].steps[2]));
}

// Both searches run on one chained optimizer. An undefined start throws before any step, and zero
// variables converge with no step and no final record.
TEST(TrustRegionLogFilter, RecordsNothingWhenTheSearchNeverSteps) {
  const auto chained = make_chained_optimizer(filter_chain::log, scripted_options());
  scripted_quadratic undefined{{{0}}};
  undefined.undefined_at_start = true;
  EXPECT_EQ(run_search(*chained.top, undefined, scripted_start()).error,
            "optimizer_undefined_error");
  scripted_quadratic no_variables{{{0}}};
  EXPECT_TRUE(run_search(*chained.top, no_variables, {}).result->converged);
  EXPECT_TRUE(chained.log->records().empty());
}

// Clearing between searches leaves only the second search's records. These are three trials for
// script {2}, plus the converged point.
TEST(TrustRegionLogFilter, ClearDropsTheRecords) {
  const auto chained = make_chained_optimizer(filter_chain::log, scripted_options());
  scripted_quadratic first{{{0}, {0, ending::collapse}}};
  run_search(*chained.top, first, scripted_start());
  ASSERT_FALSE(chained.log->records().empty());
  chained.log->clear();
  EXPECT_TRUE(chained.log->records().empty());

  scripted_quadratic second{{{2}}};
  ASSERT_TRUE(run_search(*chained.top, second, scripted_start()).result->converged);
  EXPECT_EQ(step_counts(chained.log->records()), (std::vector<std::size_t>{3, 0}));
  expect_records_match(chained.log->records(), second);
}

}  // namespace

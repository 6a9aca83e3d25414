// The decorators stacked on a real optimizer, alone and in both orders: they
// see every step and trial, record the same numbers whatever the order, and
// leave the search exactly as it is without them.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "optimization/trust_region_log_filter.h"
#include "optimization/trust_region_stats_filter.h"
#include "test_support/function_objective.h"
#include "test_support/trust_region_fixture.h"

namespace {

using quarn::point_view;
using quarn::second_order_objective;
using quarn::trust_region_log_record;
using quarn::trust_region_optimizer_options;
using quarn::trust_region_stats;
using quarn::test_support::expect_same_records;
using quarn::test_support::expect_same_result;
using quarn::test_support::expect_same_stats;
using quarn::test_support::filter_chain;
using quarn::test_support::function_objective;
using quarn::test_support::make_chained_optimizer;
using quarn::test_support::rosenbrock;
using quarn::test_support::run_search;
using quarn::test_support::same_bits;
using quarn::test_support::scripted_options;
using quarn::test_support::scripted_quadratic;
using quarn::test_support::scripted_start;
using quarn::test_support::search_outcome;
using quarn::test_support::traced_objective;
using ending = scripted_quadratic::ending;

// x^4 / 4 - x^2 / 2 + y^2 / 2 + 0.3 x y + 1: two minima, and an indefinite
// Hessian near x = 0.
class double_well final : public second_order_objective {
 public:
  // Lower at (0.05, 0.4), the "double well" start, the value is 1.0 + 0.006 + 0.08 + 0.00000156 -
  // 0.00125, about 1.0848.
  bool compute_value(point_view x, double* value) override {
    *value =
        0.25 * std::pow(x[0], 4) - 0.5 * x[0] * x[0] + 0.5 * x[1] * x[1] + 0.3 * x[0] * x[1] + 1.0;
    return true;
  }
  // Partial derivatives of the value above. At (0.05, 0.4) they are 0.000125 - 0.05 + 0.12 =
  // 0.070125 and 0.4 + 0.015 = 0.415.
  bool compute_gradient(point_view x, quarn::gradient_view g) override {
    g[0] = x[0] * x[0] * x[0] - x[0] + 0.3 * x[1];
    g[1] = x[1] + 0.3 * x[0];
    return true;
  }
  // Only the lower triangle is written: (0, 0), (1, 0) and (1, 1). At x0 = 0.05, h(0, 0) = -0.9925
  // and the determinant is -0.9925 - 0.09 < 0. So the search starts at an indefinite Hessian.
  bool compute_hessian(point_view x, quarn::hessian_view h) override {
    h(0, 0) = 3.0 * x[0] * x[0] - 1.0;
    h(1, 0) = 0.3;
    h(1, 1) = 1.0;
    return true;
  }
};

// The objective comes from a factory rather than a stored object. Each observe call then searches
// a new objective, and no state from an earlier run carries into the next.
struct scenario {
  const char* name;
  std::function<std::unique_ptr<second_order_objective>()> make_objective;
  std::vector<double> start;
  trust_region_optimizer_options options;
};

// The curvatures default to two entries, so the scripted objectives have two variables unless a
// scenario passes its own list.
std::unique_ptr<second_order_objective> make_scripted(
    std::vector<scripted_quadratic::iteration_script> script,
    std::vector<double> curvatures = {1.0, 4.0}) {
  return std::make_unique<scripted_quadratic>(std::move(script), std::move(curvatures));
}

// Built once and shared by every test below. Between them the cases reach a converged end, a
// collapse, a degenerate start, an exception from a trial, an undefined start and a search with
// zero variables.
const std::vector<scenario>& scenarios() {
  static const std::vector<scenario> all = {
      {"rosenbrock",
       [] { return std::make_unique<function_objective>(rosenbrock()); },
       {-1.2, 1.0},
       {.tolerance = 1e-12}},
      {"double well",
       [] { return std::make_unique<double_well>(); },
       {0.05, 0.4},
       {.tolerance = 1e-10}},
      {"scripted 1 2 1",
       [] {
         return make_scripted({{0}, {1}, {0}});
       },
       scripted_start(), scripted_options()},
      {"collapse",
       [] {
         return make_scripted({{1}, {0}, {0, ending::collapse}});
       },
       scripted_start(), scripted_options()},
      {"degenerate", [] { return make_scripted({{0}}, {0.0}); }, {0.0, 0.0}, scripted_options()},
      {"objective throws",
       [] {
         return make_scripted({{0}, {3, ending::throw_from_trial}});
       },
       scripted_start(), scripted_options()},
      {"undefined at start",
       [] {
         auto objective = std::make_unique<scripted_quadratic>(
             std::vector<scripted_quadratic::iteration_script>{{0}});
         objective->undefined_at_start = true;
         return objective;
       },
       scripted_start(), scripted_options()},
      {"no variables", [] { return make_scripted({{0}}); }, {}, scripted_options()},
  };
  return all;
}

// What one search under one chain showed.
struct observed_search {
  std::vector<std::uint64_t> trace;
  search_outcome outcome;
  trust_region_stats stats;
  std::vector<trust_region_log_record> records;
};

// Each call builds its own chain and objective. The traced wrapper logs every objective call made
// through it. The trace is moved out only after run_search has run inside the initializer. The
// stats and log pointers are null when the chain lacks that filter, and those fields then stay
// empty.
observed_search observe(const scenario& s, filter_chain chain) {
  const auto chained = make_chained_optimizer(chain, s.options);
  const auto objective = s.make_objective();
  traced_objective traced{*objective};
  observed_search observed{{}, run_search(*chained.top, traced, s.start), {}, {}};
  observed.trace = std::move(traced.trace);
  if (chained.stats != nullptr) observed.stats = chained.stats->stats();
  if (chained.log != nullptr) observed.records = chained.log->records();
  return observed;
}

// The error is compared in every case. The presence of a result is asserted before either optional
// is dereferenced, so a search that threw on only one side stops here.
void expect_same_outcome(const search_outcome& expected, const search_outcome& actual) {
  EXPECT_EQ(expected.error, actual.error);
  ASSERT_EQ(expected.result.has_value(), actual.result.has_value());
  if (expected.result) expect_same_result(*expected.result, *actual.result);
}

// The empty trace is ruled out first, so that equal traces cannot pass vacuously. Even the
// zero-variable search calls the objective.
TEST(TrustRegionFilterChain, AFilteredSearchIsTheUnfilteredOneBitForBit) {
  for (const scenario& s : scenarios()) {
    const observed_search plain = observe(s, filter_chain::none);
    ASSERT_FALSE(plain.trace.empty());
    for (const filter_chain chain : {filter_chain::stats, filter_chain::log,
                                     filter_chain::log_of_stats, filter_chain::stats_of_log}) {
      SCOPED_TRACE(std::string{s.name} + " under " + to_string(chain));
      const observed_search filtered = observe(s, chain);
      EXPECT_EQ(plain.trace, filtered.trace);
      expect_same_outcome(plain.outcome, filtered.outcome);
    }
  }
}

// The single-filter runs are the reference. Nesting must add or drop no statistic and no record,
// in either order.
TEST(TrustRegionFilterChain, TheOrderOfNestingChangesNoRecordedNumber) {
  for (const scenario& s : scenarios()) {
    SCOPED_TRACE(s.name);
    const observed_search stats_alone = observe(s, filter_chain::stats);
    const observed_search log_alone = observe(s, filter_chain::log);
    for (const filter_chain chain : {filter_chain::log_of_stats, filter_chain::stats_of_log}) {
      SCOPED_TRACE(to_string(chain));
      const observed_search both = observe(s, chain);
      expect_same_stats(stats_alone.stats, both.stats);
      expect_same_records(log_alone.records, both.records);
    }
  }
}

// For "scripted 1 2 1" the search converges with two variables after 3 steps. It therefore has 3 +
// 1 = 4 records, with step counts {1, 2, 1, 0}. "no variables" converges but has zero records.
TEST(TrustRegionFilterChain, BothFiltersCountEveryStepAndTrial) {
  for (const scenario& s : scenarios()) {
    for (const filter_chain chain : {filter_chain::log_of_stats, filter_chain::stats_of_log}) {
      SCOPED_TRACE(std::string{s.name} + " under " + to_string(chain));
      const observed_search both = observe(s, chain);
      const bool converged = both.outcome.result && both.outcome.result->converged;
      // The log has one record per step begun, plus the final point of a
      // converged search with more than zero variables.
      const std::size_t final_records = converged && !s.start.empty() ? 1 : 0;
      ASSERT_EQ(both.records.size(),
                static_cast<std::size_t>(both.stats.iterations) + final_records);
      // The statistics lists and the records run in parallel, one entry per record, and each entry
      // is compared by its bits.
      EXPECT_EQ(both.stats.values.size(), both.records.size());
      std::int32_t logged_trials = 0;
      for (std::size_t k = 0; k < both.records.size(); ++k) {
        EXPECT_TRUE(same_bits(both.stats.values[k], both.records[k].state.value));
        EXPECT_TRUE(same_bits(both.stats.radii[k], both.records[k].state.radius));
        EXPECT_TRUE(same_bits(both.stats.lambdas[k], both.records[k].state.lambda));
        // Trial counts are shifted by one. Entry k of stats.trials counts the trials of record k -
        // 1, so entry 0 has no record to match.
        if (k > 0) {
          EXPECT_EQ(both.stats.trials[k],
                    static_cast<std::int32_t>(both.records[k - 1].steps.size()));
        }
        logged_trials += static_cast<std::int32_t>(both.records[k].steps.size());
      }
      // Trials of a step that failed stay pending in the statistics.
      const std::int32_t pending =
          final_records == 1 || both.records.empty()
              ? 0
              : static_cast<std::int32_t>(both.records.back().steps.size());
      // For a converged search nothing is pending, so every logged trial was counted.
      EXPECT_EQ(both.stats.total_trials + pending, logged_trials);
    }
  }
}

// Counters add up and every list is the first search's followed by the
// second's.
trust_region_stats concatenated(const trust_region_stats& first, const trust_region_stats& second) {
  // The first search's stats are copied, and the second's counters and lists are added on.
  trust_region_stats joined = first;
  joined.iterations += second.iterations;
  joined.total_trials += second.total_trials;
  const auto append = [](auto& to, const auto& from) {
    to.insert(to.end(), from.begin(), from.end());
  };
  append(joined.trials, second.trials);
  append(joined.values, second.values);
  append(joined.gradient_norm_roots, second.gradient_norm_roots);
  append(joined.largest_gradient_entries, second.largest_gradient_entries);
  append(joined.step_norm_roots, second.step_norm_roots);
  append(joined.largest_step_entries, second.largest_step_entries);
  append(joined.radii, second.radii);
  append(joined.lambdas, second.lambdas);
  return joined;
}

// Both searches share one chained optimizer, with nothing cleared between them. The filters must
// then hold exactly what the two separate runs hold, end to end.
TEST(TrustRegionFilterChain, ASecondSearchAppendsToTheFirst) {
  const scenario first{"first",
                       [] {
                         return make_scripted({{0}, {1}, {0}});
                       },
                       scripted_start(), scripted_options()};
  const scenario second{"second",
                        [] {
                          // The second search has its own script, curvatures and start, so its
                          // numbers cannot coincide with the first's.
                          return make_scripted({{2}, {0}, {1}}, {2.0, 0.5});
                        },
                        {-2.0, 0.5},
                        scripted_options()};
  for (const filter_chain chain : {filter_chain::log_of_stats, filter_chain::stats_of_log}) {
    SCOPED_TRACE(to_string(chain));
    const observed_search first_alone = observe(first, chain);
    const observed_search second_alone = observe(second, chain);

    const auto chained = make_chained_optimizer(chain, scripted_options());
    for (const scenario* s : {&first, &second}) {
      const auto objective = s->make_objective();
      ASSERT_TRUE(run_search(*chained.top, *objective, s->start).result->converged);
    }

    expect_same_stats(concatenated(first_alone.stats, second_alone.stats), chained.stats->stats());
    std::vector<trust_region_log_record> records = first_alone.records;
    records.insert(records.end(), second_alone.records.begin(), second_alone.records.end());
    expect_same_records(records, chained.log->records());
  }
}

}  // namespace

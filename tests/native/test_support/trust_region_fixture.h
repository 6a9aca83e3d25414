#pragma once

// Objectives and optimizer chains for the tests of the optimizer decorators.
//
// scripted_quadratic dictates how many trials each iteration takes and when
// the search ends, whatever the optimizer's radius choices: its trials are
// undefined on purpose, and it vetoes convergence until its script ends.
// traced_objective records every call an optimizer makes, bit for bit, so
// that two searches can be compared exactly.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "n_array/n_array.h"
#include "optimization/objective.h"
#include "optimization/trust_region_log_filter.h"
#include "optimization/trust_region_optimizer.h"
#include "optimization/trust_region_stats_filter.h"
#include "test_support/vector_views.h"

namespace quarn::test_support {

inline bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

template <class A, class B>
bool same_bits(const A& a, const B& b) {
  const auto size = static_cast<std::int64_t>(a.size());
  if (size != static_cast<std::int64_t>(b.size())) return false;
  for (std::int64_t i = 0; i < size; ++i) {
    if (!same_bits(a[i], b[i])) return false;
  }
  return true;
}

// The lower triangle of a square matrix, column by column.
inline std::vector<double> lower_triangle(n_array_view<const double, 2> h) {
  std::vector<double> lower;
  for (std::int64_t j = 0; j < h.cols(); ++j) {
    for (std::int64_t i = j; i < h.rows(); ++i) lower.push_back(h(i, j));
  }
  return lower;
}

inline std::vector<double> lower_triangle(const n_array<double, 2, symmetric_structure>& h) {
  return lower_triangle(static_cast<n_array_view<const double, 2>>(h));
}

// What one iteration of a search showed the objective.
struct observed_iteration {
  std::vector<double> x;
  double value = 0.0;
  std::vector<double> gradient;
  // Values of the trial points, NaN where the trial was undefined.
  std::vector<double> trial_values;
};

// 1 + sum_i c_i x_i^2 / 2. It decides per iteration how many trials are
// rejected (reported undefined) before one is defined and so accepted (an
// exact quadratic model has ratio 1), and how the iteration ends.
class scripted_quadratic : public second_order_objective {
 public:
  enum class ending {
    accept,            // after the rejected trials, a defined trial
    collapse,          // every trial undefined until the trust region collapses
    throw_from_trial,  // after the rejected trials, a trial throws std::runtime_error
  };
  struct iteration_script {
    int rejected_trials = 0;
    ending end = ending::accept;
  };

  // Convergence is vetoed until the last scripted iteration; optimizer
  // options with generous tolerances let that iteration converge.
  explicit scripted_quadratic(std::vector<iteration_script> script,
                              std::vector<double> curvatures = {1.0, 4.0})
      : script_{std::move(script)}, curvatures_{std::move(curvatures)} {}

  bool undefined_at_start = false;
  std::vector<observed_iteration> observed;

  void on_iteration(double value, point_view x, const_gradient_view gradient,
                    const_hessian_view) override {
    observed.push_back({to_vector(x), value, to_vector(gradient), {}});
  }
  void on_trial_point(point_view) override { trial_pending_ = true; }

  bool compute_value(point_view x, double* value) override {
    if (!std::exchange(trial_pending_, false)) {
      if (undefined_at_start && observed.empty()) return false;
      *value = value_at(x);
      return true;
    }
    const iteration_script& current = script_.at(observed.size() - 1);
    std::vector<double>& trials = observed.back().trial_values;
    const bool rejected = current.end == ending::collapse ||
                          static_cast<int>(trials.size()) < current.rejected_trials;
    if (rejected) {
      trials.push_back(std::numeric_limits<double>::quiet_NaN());
      return false;
    }
    if (current.end == ending::throw_from_trial) throw std::runtime_error{"objective failure"};
    *value = value_at(x);
    trials.push_back(*value);
    return true;
  }
  bool compute_gradient(point_view x, gradient_view gradient) override {
    for (std::int64_t i = 0; i < x.size(); ++i) gradient[i] = curvature(i) * x[i];
    return true;
  }
  bool compute_hessian(point_view x, hessian_view hessian) override {
    for (std::int64_t j = 0; j < x.size(); ++j) {
      for (std::int64_t i = 0; i < x.size(); ++i) hessian(i, j) = i == j ? curvature(i) : 0.0;
    }
    return true;
  }
  bool accept_convergence(double, point_view, const_gradient_view, bool,
                          const_hessian_view) override {
    return observed.size() == script_.size() && script_.back().end == ending::accept;
  }

 private:
  double curvature(std::int64_t i) const {
    return curvatures_[static_cast<std::size_t>(i) % curvatures_.size()];
  }
  double value_at(point_view x) const {
    double sum = 1.0;
    for (std::int64_t i = 0; i < x.size(); ++i) sum += 0.5 * curvature(i) * x[i] * x[i];
    return sum;
  }

  std::vector<iteration_script> script_;
  std::vector<double> curvatures_;
  bool trial_pending_ = false;
};

// Tolerances that every point of a scripted quadratic from the starts used
// here satisfies, so that its script alone decides when a search ends.
inline trust_region_optimizer_options scripted_options() {
  return {.tolerance = 1.0, .tolerance2 = 100.0};
}

inline std::vector<double> scripted_start() { return {3.0, -1.5}; }

// Forwards every operation to another objective and appends the operation,
// its inputs, its outputs and its verdict to `trace` as bit patterns.
class traced_objective : public second_order_objective {
 public:
  explicit traced_objective(second_order_objective& inner) : inner_{inner} {}

  std::vector<std::uint64_t> trace;

  bool compute_value(point_view x, double* value) override {
    begin(1, x);
    return end(inner_.compute_value(x, value), {value, 1});
  }
  bool compute_gradient(point_view x, gradient_view gradient) override {
    begin(2, x);
    return end(inner_.compute_gradient(x, gradient), gradient);
  }
  bool compute_value_and_gradient(point_view x, double* value, gradient_view gradient) override {
    begin(3, x);
    const bool defined = inner_.compute_value_and_gradient(x, value, gradient);
    return end(end(defined, {value, 1}), gradient);
  }
  void on_trial_point(point_view x) override {
    begin(4, x);
    inner_.on_trial_point(x);
  }
  void on_trial_point_grouped(group_mapping_view mapping, point_view x) override {
    begin(5, x);
    inner_.on_trial_point_grouped(mapping, x);
  }
  void on_iteration(double value, point_view x, const_gradient_view gradient,
                    const_hessian_view hessian) override {
    begin(6, x);
    record({&value, 1});
    record(gradient);
    record_lower(hessian);
    inner_.on_iteration(value, x, gradient, hessian);
  }
  bool compute_hessian(point_view x, hessian_view hessian) override {
    begin(7, x);
    return end_lower(inner_.compute_hessian(x, hessian), hessian);
  }
  bool compute_gradient_and_hessian(point_view x, gradient_view gradient,
                                    hessian_view hessian) override {
    begin(8, x);
    const bool defined = inner_.compute_gradient_and_hessian(x, gradient, hessian);
    return end_lower(end(defined, gradient), hessian);
  }
  bool compute_value_gradient_hessian(point_view x, double* value, gradient_view gradient,
                                      hessian_view hessian) override {
    begin(9, x);
    const bool defined = inner_.compute_value_gradient_hessian(x, value, gradient, hessian);
    return end_lower(end(end(defined, {value, 1}), gradient), hessian);
  }
  bool adjust_point(n_array_view<double, 1> x, double* value, gradient_view gradient,
                    hessian_view hessian) override {
    begin(10, x);
    const bool adjusted = inner_.adjust_point(x, value, gradient, hessian);
    return end(adjusted, x);
  }
  bool accept_convergence(double value, point_view x, const_gradient_view gradient, bool converged,
                          const_hessian_view hessian) override {
    begin(11, x);
    record({&value, 1});
    record(gradient);
    record_lower(hessian);
    trace.push_back(converged);
    return end(inner_.accept_convergence(value, x, gradient, converged, hessian), {});
  }

 private:
  void record(n_array_view<const double, 1> values) {
    trace.push_back(static_cast<std::uint64_t>(values.size()));
    for (const double v : values) trace.push_back(std::bit_cast<std::uint64_t>(v));
  }
  void record_lower(n_array_view<const double, 2> matrix) {
    const std::vector<double> lower = lower_triangle(matrix);
    record({lower.data(), static_cast<std::int64_t>(lower.size())});
  }
  void begin(std::uint64_t operation, point_view x) {
    trace.push_back(operation);
    record(x);
  }
  // Outputs are recorded only where the operation reported them defined.
  bool end(bool defined, n_array_view<const double, 1> output) {
    trace.push_back(defined);
    if (defined) record(output);
    return defined;
  }
  bool end_lower(bool defined, n_array_view<const double, 2> output) {
    trace.push_back(defined);
    if (defined) record_lower(output);
    return defined;
  }

  second_order_objective& inner_;
};

// The ways the tests stack the decorators on an optimizer.
enum class filter_chain { none, stats, log, log_of_stats, stats_of_log };

inline const char* to_string(filter_chain chain) {
  switch (chain) {
    case filter_chain::none:
      return "none";
    case filter_chain::stats:
      return "stats";
    case filter_chain::log:
      return "log";
    case filter_chain::log_of_stats:
      return "log_of_stats";
    case filter_chain::stats_of_log:
      return "stats_of_log";
  }
  return "";
}

// The outermost optimizer of a chain with non-owning pointers to its filters
// (null when absent).
struct chained_optimizer {
  std::shared_ptr<trust_region_optimizer> top;
  trust_region_stats_filter* stats = nullptr;
  trust_region_log_filter* log = nullptr;
};

inline chained_optimizer make_chained_optimizer(filter_chain chain,
                                                const trust_region_optimizer_options& options) {
  chained_optimizer chained{make_trust_region_optimizer(options)};
  const auto add_stats = [&chained] {
    auto filter = make_trust_region_stats_filter(std::move(chained.top));
    chained.stats = filter.get();
    chained.top = std::move(filter);
  };
  const auto add_log = [&chained] {
    auto filter = make_trust_region_log_filter(std::move(chained.top));
    chained.log = filter.get();
    chained.top = std::move(filter);
  };
  switch (chain) {
    case filter_chain::none:
      break;
    case filter_chain::stats:
      add_stats();
      break;
    case filter_chain::log:
      add_log();
      break;
    case filter_chain::log_of_stats:
      add_stats();
      add_log();
      break;
    case filter_chain::stats_of_log:
      add_log();
      add_stats();
      break;
  }
  return chained;
}

// A search's result, or the what() of the exception that ended it.
struct search_outcome {
  std::optional<optimization_result> result;
  std::string error;
};

inline search_outcome run_search(trust_region_optimizer& optimizer,
                                 second_order_objective& objective, std::vector<double> x0) {
  try {
    return {optimize(optimizer, objective, {x0.data(), static_cast<std::int64_t>(x0.size())}), {}};
  } catch (const std::exception& error) {
    return {std::nullopt, error.what()};
  }
}

inline void expect_same_result(const optimization_result& expected,
                               const optimization_result& actual) {
  EXPECT_EQ(expected.converged, actual.converged);
  EXPECT_TRUE(same_bits(expected.relative_value_change, actual.relative_value_change));
  EXPECT_TRUE(same_bits(expected.scaled_gradient_max, actual.scaled_gradient_max));
  EXPECT_EQ(expected.positive_definite, actual.positive_definite);
  EXPECT_TRUE(same_bits(expected.x, actual.x));
  EXPECT_TRUE(same_bits(expected.value, actual.value));
  EXPECT_TRUE(same_bits(expected.gradient, actual.gradient));
  EXPECT_TRUE(same_bits(lower_triangle(expected.hessian), lower_triangle(actual.hessian)));
}

inline void expect_same_stats(const trust_region_stats& expected,
                              const trust_region_stats& actual) {
  EXPECT_EQ(expected.iterations, actual.iterations);
  EXPECT_EQ(expected.total_trials, actual.total_trials);
  EXPECT_EQ(expected.trials, actual.trials);
  EXPECT_TRUE(same_bits(expected.values, actual.values));
  EXPECT_TRUE(same_bits(expected.gradient_norm_roots, actual.gradient_norm_roots));
  EXPECT_TRUE(same_bits(expected.step_norm_roots, actual.step_norm_roots));
  EXPECT_TRUE(same_bits(expected.radii, actual.radii));
  EXPECT_TRUE(same_bits(expected.lambdas, actual.lambdas));
  const auto same_entries = [](const auto& a, const auto& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i].first != b[i].first || !same_bits(a[i].second, b[i].second)) return false;
    }
    return true;
  };
  EXPECT_TRUE(same_entries(expected.largest_gradient_entries, actual.largest_gradient_entries));
  EXPECT_TRUE(same_entries(expected.largest_step_entries, actual.largest_step_entries));
}

// Compares the scalars and owned arrays of two logs; the views point into
// scratch memory that is gone, so only their sizes are compared.
inline void expect_same_records(const std::vector<trust_region_log_record>& expected,
                                const std::vector<trust_region_log_record>& actual) {
  ASSERT_EQ(expected.size(), actual.size());
  for (std::size_t r = 0; r < expected.size(); ++r) {
    SCOPED_TRACE("record " + std::to_string(r));
    const trust_region_state& a = expected[r].state;
    const trust_region_state& b = actual[r].state;
    EXPECT_TRUE(same_bits(a.lambda, b.lambda));
    EXPECT_TRUE(same_bits(a.radius, b.radius));
    EXPECT_TRUE(same_bits(a.x, b.x));
    EXPECT_TRUE(same_bits(a.value, b.value));
    EXPECT_TRUE(same_bits(a.gradient, b.gradient));
    EXPECT_TRUE(same_bits(lower_triangle(a.hessian), lower_triangle(b.hessian)));
    EXPECT_EQ(a.scaling.size(), b.scaling.size());
    EXPECT_TRUE(same_bits(a.relative_value_change, b.relative_value_change));
    EXPECT_TRUE(same_bits(a.scaled_gradient_max, b.scaled_gradient_max));
    ASSERT_EQ(expected[r].steps.size(), actual[r].steps.size());
    for (std::size_t s = 0; s < expected[r].steps.size(); ++s) {
      const trust_region_step& p = expected[r].steps[s];
      const trust_region_step& q = actual[r].steps[s];
      EXPECT_EQ(p.tries, q.tries);
      EXPECT_EQ(p.x_new.size(), q.x_new.size());
      EXPECT_EQ(p.p.size(), q.p.size());
      EXPECT_TRUE(same_bits(p.step_norm, q.step_norm));
      EXPECT_TRUE(same_bits(p.radius, q.radius));
      EXPECT_TRUE(same_bits(p.lambda, q.lambda));
      EXPECT_TRUE(same_bits(p.f_new, q.f_new));
      EXPECT_TRUE(same_bits(p.predicted, q.predicted));
      EXPECT_TRUE(same_bits(p.actual, q.actual));
      EXPECT_TRUE(same_bits(p.ratio, q.ratio));
    }
  }
}

}  // namespace quarn::test_support

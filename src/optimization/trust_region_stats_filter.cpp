/*
 * Gathers statistics of a wrapped optimizer's search. step counts the iteration and records the
 * state at its start. It forwards the step, then records the size and largest entry of the step
 * taken. The searcher counts trials, and record_iteration drains that count, so each recorded
 * state carries the trials of the iteration before it: the first record gets 0. A converged search
 * records its final state too, so the per-state lists then hold one entry more than the per-step
 * lists.
 */
#include "optimization/trust_region_stats_filter.h"

#include <cmath>
#include <utility>

#include "common/numerics.h"
#include "optimization/forwarding_step_searcher.h"

namespace quarn {
namespace {

// (sum of v_i^2)^(1/4).
double norm_root(n_array_view<const double, 1> v) noexcept {
  // Square root of the Euclidean norm; for example, (3, 4) gives sqrt(5), about 2.236.
  return std::sqrt(std::sqrt(squared_norm(v)));
}

// The first entry of largest magnitude of a non-empty vector. Only a strictly
// greater magnitude replaces the candidate, so a NaN never does.
std::pair<std::int64_t, double> largest_magnitude_entry(n_array_view<const double, 1> v) noexcept {
  // Reads v[0], so v must not be empty. A NaN there is kept, since nothing compares greater than
  // NaN.
  std::pair<std::int64_t, double> largest{0, std::abs(v[0])};
  for (std::int64_t i = 1; i < v.size(); ++i) {
    if (std::abs(v[i]) > largest.second) largest = {i, std::abs(v[i])};
  }
  return largest;
}

// Counts the trials until its filter records the next iteration.
class stats_step_searcher final : public forwarding_step_searcher {
 public:
  using forwarding_step_searcher::forwarding_step_searcher;

  // Counted before the trial runs, so a trial that ends by an exception
  // counts too.
  bool try_step(trust_region_step_searcher& top, second_order_objective& objective,
                subproblem_bounds& bounds, const trust_region_state& state,
                trust_region_step& step) override {
    ++pending_trials_;
    return forwarding_step_searcher::try_step(top, objective, bounds, state, step);
  }

  // Returns the count and resets it to 0, so every trial is counted in exactly one record.
  std::int32_t take_pending_trials() noexcept { return std::exchange(pending_trials_, 0); }

 private:
  std::int32_t pending_trials_ = 0;
};

class trust_region_stats_filter_impl final : public trust_region_stats_filter {
 public:
  // searcher_ is declared after wrapped_, so the wrapped optimizer exists when its searcher is
  // fetched.
  explicit trust_region_stats_filter_impl(std::shared_ptr<trust_region_optimizer>&& wrapped)
      : wrapped_{std::move(wrapped)}, searcher_{wrapped_->step_searcher()} {}

  optimization_result optimize(trust_region_optimizer& top, second_order_objective& objective,
                               point_view x0) override {
    return wrapped_->optimize(top, objective, x0);
  }

  bool step(trust_region_optimizer& top, second_order_objective& objective,
            trust_region_state& state) override {
    // Counted before forwarding, so an iteration that throws is still counted, but its step
    // entries are never pushed.
    ++statistics_.iterations;
    record_iteration(state);
    n_array<double, 1> dx = state.x;
    const bool converged = wrapped_->step(top, objective, state);
    // dx held the point before the step and now holds the change the step made.
    for (std::int64_t i = 0; i < dx.size(); ++i) dx[i] = state.x[i] - dx[i];
    statistics_.step_norm_roots.push_back(norm_root(dx));
    statistics_.largest_step_entries.push_back(largest_magnitude_entry(dx));
    if (converged) record_iteration(state);
    return converged;
  }

  trust_region_step_searcher& step_searcher() override { return searcher_; }

  const trust_region_stats& stats() const override { return statistics_; }
  void clear() override { statistics_ = {}; }

 private:
  void record_iteration(const trust_region_state& state) {
    const std::int32_t trials = searcher_.take_pending_trials();
    statistics_.total_trials += trials;
    statistics_.trials.push_back(trials);
    statistics_.values.push_back(state.value);
    statistics_.gradient_norm_roots.push_back(norm_root(state.gradient));
    statistics_.largest_gradient_entries.push_back(largest_magnitude_entry(state.gradient));
    statistics_.radii.push_back(state.radius);
    statistics_.lambdas.push_back(state.lambda);
  }

  std::shared_ptr<trust_region_optimizer> wrapped_;
  stats_step_searcher searcher_;
  trust_region_stats statistics_;
};

}  // namespace

std::unique_ptr<trust_region_stats_filter> make_trust_region_stats_filter(
    std::shared_ptr<trust_region_optimizer>&& wrapped) {
  return std::make_unique<trust_region_stats_filter_impl>(std::move(wrapped));
}

}  // namespace quarn

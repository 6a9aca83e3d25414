#pragma once

// An optimizer decorator that counts the iterations and trial steps of the
// searches it takes part in and keeps per-iteration series of the state. It
// changes nothing in the search.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "optimization/trust_region_optimizer.h"

namespace quarn {

// A recorded iteration is the state at the start of a step, plus the final
// state of a converged search; a finished step is one that returned.
struct trust_region_stats {
  // Steps begun.
  std::int32_t iterations = 0;
  // The sum of `trials`.
  std::int32_t total_trials = 0;

  // Per recorded iteration: the trial steps counted since the previous one.
  std::vector<std::int32_t> trials;
  std::vector<double> values;
  // (sum of g_i^2)^(1/4): the square root of the gradient norm.
  std::vector<double> gradient_norm_roots;
  // The index and magnitude of the gradient entry of largest magnitude.
  std::vector<std::pair<std::int64_t, double>> largest_gradient_entries;

  // Per finished step, of the change dx of x over the step.
  std::vector<double> step_norm_roots;
  std::vector<std::pair<std::int64_t, double>> largest_step_entries;

  // Per recorded iteration.
  std::vector<double> radii;
  std::vector<double> lambdas;
};

class trust_region_stats_filter : public trust_region_optimizer {
 public:
  virtual const trust_region_stats& stats() const = 0;
  // Resets the counters and empties the series. Trials counted since the
  // last recorded iteration are kept for the next one.
  virtual void clear() = 0;
};

// Wraps the optimizer and shares its ownership.
std::unique_ptr<trust_region_stats_filter> make_trust_region_stats_filter(
    std::shared_ptr<trust_region_optimizer>&& wrapped);

}  // namespace quarn

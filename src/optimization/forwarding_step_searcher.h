#pragma once

// The base of the optimizer decorators' step searchers: every operation goes
// to the searcher of the decorated optimizer with the same arguments, and a
// decorator overrides the ones it records.

#include "optimization/trust_region_step_searcher.h"

namespace quarn {

class forwarding_step_searcher : public trust_region_step_searcher {
 public:
  explicit forwarding_step_searcher(trust_region_step_searcher& inner) noexcept : inner_{&inner} {}

  bool search(trust_region_step_searcher& top, second_order_objective& objective,
              trust_region_state& state, trust_region_step& step) override {
    return inner_->search(top, objective, state, step);
  }
  double update_radius(const trust_region_state& state, const trust_region_step& step) override {
    return inner_->update_radius(state, step);
  }
  subproblem_solver& solver() override { return inner_->solver(); }
  bool try_step(trust_region_step_searcher& top, second_order_objective& objective,
                subproblem_bounds& bounds, const trust_region_state& state,
                trust_region_step& step) override {
    return inner_->try_step(top, objective, bounds, state, step);
  }
  double shrink_radius(const trust_region_state& state, const trust_region_step& step) override {
    return inner_->shrink_radius(state, step);
  }

 private:
  trust_region_step_searcher* inner_;
};

}  // namespace quarn

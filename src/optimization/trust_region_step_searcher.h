#pragma once

// The step search of one optimizer iteration: trial steps from the
// subproblem solver, with the radius shrunk until one is accepted. Every
// nested operation goes through `top`, the outermost searcher of a decorator
// chain, so that each decorator sees every trial.

#include "optimization/objective.h"
#include "optimization/subproblem_solver.h"
#include "optimization/trust_region_optimizer_options.h"
#include "optimization/trust_region_state.h"

namespace quarn {

class trust_region_step_searcher {
 public:
  virtual ~trust_region_step_searcher() = default;

  // Tries steps until one is accepted; returns true. A hopeless search ends
  // with optimizer_trust_region_collapse_error.
  virtual bool search(trust_region_step_searcher& top, second_order_objective& objective,
                      trust_region_state& state, trust_region_step& step) = 0;
  // The radius for the next iteration after the accepted step.
  virtual double update_radius(const trust_region_state& state, const trust_region_step& step) = 0;
  virtual subproblem_solver& solver() = 0;
  // Computes and evaluates one trial step; returns whether it is accepted.
  virtual bool try_step(trust_region_step_searcher& top, second_order_objective& objective,
                        subproblem_bounds& bounds, const trust_region_state& state,
                        trust_region_step& step) = 0;
  // The radius for the next trial after a rejected one.
  virtual double shrink_radius(const trust_region_state& state, const trust_region_step& step) = 0;
};

class trust_region_step_searcher_impl final : public trust_region_step_searcher {
 public:
  explicit trust_region_step_searcher_impl(const trust_region_optimizer_options& options) noexcept;

  bool search(trust_region_step_searcher& top, second_order_objective& objective,
              trust_region_state& state, trust_region_step& step) override;
  double update_radius(const trust_region_state& state, const trust_region_step& step) override;
  subproblem_solver& solver() override;
  bool try_step(trust_region_step_searcher& top, second_order_objective& objective,
                subproblem_bounds& bounds, const trust_region_state& state,
                trust_region_step& step) override;
  double shrink_radius(const trust_region_state& state, const trust_region_step& step) override;

 private:
  double accept_threshold_;
  double shrink_threshold_;
  double expand_threshold_;
  double shrink_factor_;
  double expand_factor_;
  bool scale_by_hessian_diagonal_;  // kept with the others; the searcher does not read it
  subproblem_solver_impl solver_;
};

}  // namespace quarn

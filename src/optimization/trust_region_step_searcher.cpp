/*
 * Runs the step search of one iteration. `search` builds the subproblem bounds once, then calls
 * `try_step` and `shrink_radius` on `top` until a trial is accepted. `try_step` solves the
 * subproblem in scaled coordinates, maps the step back to x, evaluates the objective there and
 * accepts when the ratio of actual to predicted change exceeds the accept threshold. The trial's
 * results stay in `step`, from which `update_radius` picks the next iteration's radius.
 */
#include "optimization/trust_region_step_searcher.h"

#include <algorithm>
#include <cmath>

#include "common/numerics.h"
#include "optimization/optimizer_errors.h"

namespace quarn {
namespace {

// A rejected trial whose predicted change is below this fraction of the
// value cannot be improved on by shrinking the radius further.
constexpr double collapse_threshold = 10 * machine_epsilon;

// Where the value is zero, the predicted change is compared absolutely; otherwise relative to the
// value, so predicted -1e-20 at value 3 gives about 3e-21, below the threshold.
bool predicted_change_negligible(double predicted, double value) noexcept {
  const double relative = value != 0.0 ? predicted / value : predicted;
  return std::abs(relative) < collapse_threshold;
}

}  // namespace

trust_region_step_searcher_impl::trust_region_step_searcher_impl(
    const trust_region_optimizer_options& options) noexcept
    : accept_threshold_{options.accept_threshold},
      shrink_threshold_{options.shrink_threshold},
      expand_threshold_{options.expand_threshold},
      shrink_factor_{options.shrink_factor},
      expand_factor_{options.expand_factor},
      scale_by_hessian_diagonal_{options.scale_by_hessian_diagonal} {}

bool trust_region_step_searcher_impl::search(trust_region_step_searcher& top,
                                             second_order_objective& objective,
                                             trust_region_state& state, trust_region_step& step) {
  subproblem_bounds bounds =
      make_subproblem_bounds(state.scaled_gradient, step.radius, state.scaled_hessian);
  // The loop ends only on an accepted trial or on a collapse error thrown by `try_step`.
  while (!top.try_step(top, objective, bounds, state, step)) {
    step.radius = top.shrink_radius(state, step);
  }
  return true;
}

double trust_region_step_searcher_impl::update_radius(const trust_region_state& /*state*/,
                                                      const trust_region_step& step) {
  // Expansion also needs a nonzero lambda; a poor ratio shrinks from the shorter of step and
  // radius, as `shrink_radius` does.
  if (step.ratio > expand_threshold_ && step.lambda != 0.0) return step.radius * expand_factor_;
  if (step.ratio < shrink_threshold_) return shrink_factor_ * std::min(step.step_norm, step.radius);
  return step.radius;
}

subproblem_solver& trust_region_step_searcher_impl::solver() { return solver_; }

bool trust_region_step_searcher_impl::try_step(trust_region_step_searcher& top,
                                               second_order_objective& objective,
                                               subproblem_bounds& bounds,
                                               const trust_region_state& state,
                                               trust_region_step& step) {
  subproblem_solver& subproblem = top.solver();
  // The first trial solves cold; later trials warm-start the solver with the current lambda and p.
  step.predicted = step.tries == 0
                       ? subproblem.solve(bounds, state.scaled_gradient, step.lambda, step.radius,
                                          state.scaled_hessian, step.p)
                       : subproblem.solve_warm(bounds, state.scaled_gradient, step.lambda,
                                               step.radius, state.scaled_hessian, step.p);
  ++step.tries;
  // A step the model cannot price is no step: shrinking would only carry
  // the non-finite numbers into the radius.
  if (!is_finite(step.predicted)) throw optimizer_trust_region_collapse_error{};

  step.step_norm = euclidean_norm(step.p);
  // p is scaled: dividing by `scaling` gives the step in x.
  for (std::int64_t i = 0; i < step.x_new.size(); ++i) {
    step.x_new[i] = state.x[i] + step.p[i] / state.scaling[i];
  }
  objective.on_trial_point(step.x_new);
  // A non-finite value reported as defined is treated as undefined.
  const bool defined = objective.compute_value(step.x_new, &step.f_new) && is_finite(step.f_new);
  if (defined) {
    step.actual = step.f_new - state.value;
    // A zero prediction counts as a ratio of 1, avoiding division by zero.
    step.ratio = step.predicted == 0.0 ? 1.0 : step.actual / step.predicted;
    if (step.ratio > accept_threshold_) return true;
  }
  // Reached by rejected and by undefined trials alike.
  if (predicted_change_negligible(step.predicted, state.value)) {
    throw optimizer_trust_region_collapse_error{};
  }
  return false;
}

double trust_region_step_searcher_impl::shrink_radius(const trust_region_state& /*state*/,
                                                      const trust_region_step& step) {
  // With factor 0.5, radius 2 and step norm 0.8 give 0.4.
  return shrink_factor_ * std::min(step.step_norm, step.radius);
}

}  // namespace quarn

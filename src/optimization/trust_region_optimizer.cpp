/*
 * Runs a trust-region Newton search. optimize evaluates the objective at x0, picks a starting
 * radius, then calls top.step until it converges or reaches max_search_iterations. Each step calls
 * the objective's hooks, optionally rescales the variables, and runs the searcher from
 * top.step_searcher(). It then re-evaluates the derivatives at the trial point, tests convergence,
 * and commits the point, radius, shift and value. The state is passed through every call. Each
 * step's scoped_allocator holds scratch memory that is freed when the step returns.
 */
#include "optimization/trust_region_optimizer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "common/lapack.h"
#include "common/numerics.h"
#include "common/scoped_allocator.h"
#include "optimization/optimizer_errors.h"

namespace quarn {
namespace {

// The smallest scale a variable gets when the Hessian diagonal is scaled.
constexpr double smallest_scaling = 100000 * machine_epsilon;
// Starting radius when x0 is at or next to the origin, where a fraction of its norm would be about
// zero.
constexpr double small_start_radius = 0.001;

using symmetric_view = n_array_view<const double, 2, symmetric_structure>;

// The objective interfaces read and write the Hessian as a general matrix.
hessian_view writable(n_array<double, 2, symmetric_structure>& hessian) noexcept {
  // Shares the symmetric array's storage as a plain rows-by-cols view, so whatever the objective
  // writes lands in the state's Hessian.
  return {hessian.data(), hessian.rows(), hessian.cols()};
}

const_hessian_view read_only(const n_array<double, 2, symmetric_structure>& hessian) noexcept {
  return {hessian.data(), hessian.rows(), hessian.cols()};
}

bool lower_triangle_finite(symmetric_view h) noexcept {
  for (std::int64_t j = 0; j < h.cols(); ++j) {
    // Only entries with i >= j are read; the upper triangle is never tested.
    for (std::int64_t i = j; i < h.rows(); ++i) {
      if (!is_finite(h(i, j))) return false;
    }
  }
  return true;
}

// Objectives are to report non-finite quantities as undefined; one that
// reports them as defined is treated the same, so that every search ends.
bool derivatives_finite(n_array_view<const double, 1> gradient, symmetric_view hessian) noexcept {
  return all_finite(gradient) && lower_triangle_finite(hessian);
}

// True when every gradient entry and every diagonal entry is at most machine_epsilon in magnitude;
// step treats that as a point it cannot move from.
bool degenerate(n_array_view<const double, 1> gradient, symmetric_view hessian) noexcept {
  for (std::int64_t i = 0; i < gradient.size(); ++i) {
    if (std::abs(gradient[i]) > machine_epsilon || std::abs(hessian(i, i)) > machine_epsilon) {
      return false;
    }
  }
  return true;
}

// Whether the Hessian restricted to the variables with a diagonal entry of
// magnitude at least epsilon (NaN entries included) is positive definite.
bool positive_definite(symmetric_view hessian, double epsilon) {
  const std::int64_t n = std::min(hessian.rows(), hessian.cols());
  scoped_allocator allocator;
  n_array<std::int64_t, 1> kept{n, &allocator};
  std::int64_t m = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    // Written as !(x < epsilon) because any comparison with NaN is false; a NaN diagonal is
    // therefore kept, and the factorization then decides.
    if (!(std::abs(hessian(i, i)) < epsilon)) kept[m++] = i;
  }
  // With every diagonal near zero, nothing remains to test, and the Hessian counts as definite.
  if (m == 0) return true;
  n_array<double, 2> restricted{m, m, &allocator};
  for (std::int64_t j = 0; j < m; ++j) {
    // Only the lower triangle is filled, which is the part potrf reads with fill_mode::lower.
    for (std::int64_t i = j; i < m; ++i) restricted(i, j) = hessian(kept[i], kept[j]);
  }
  // potrf reports 0 only when the Cholesky factorization succeeds.
  return lapack::potrf(fill_mode::lower, restricted) == 0;
}

// Points the state's scaled views at copies of the gradient and Hessian
// scaled by d_i = sqrt|H(i, i)| (floored), or at the unscaled arrays when no
// diagonal entry is positive.
void scale_by_hessian_diagonal(trust_region_state& state, scoped_allocator& allocator) {
  const std::int64_t n = state.x.size();
  double smallest_positive = std::numeric_limits<double>::infinity();
  for (std::int64_t i = 0; i < n; ++i) {
    const double magnitude = std::abs(state.hessian(i, i));
    if (magnitude > 0.0) smallest_positive = std::min(smallest_positive, magnitude);
  }
  // No diagonal entry is positive (all zero or NaN), so the scaling is 1 and the views alias the
  // unscaled arrays.
  if (smallest_positive == std::numeric_limits<double>::infinity()) {
    std::fill(state.scaling.begin(), state.scaling.end(), 1.0);
    state.scaled_gradient = state.gradient;
    state.scaled_hessian = state.hessian;
    return;
  }
  // Example: diagonal {4, 0, 1e-6}. The smallest positive entry is 1e-6, so the floor is 1e-3
  // (assuming smallest_scaling is smaller) and the scaling is {2, 1e-3, 1e-3`}. The floor also
  // keeps zero diagonals from dividing by zero.
  const double floor = std::max(smallest_scaling, std::sqrt(smallest_positive));
  for (std::int64_t i = 0; i < n; ++i) {
    state.scaling[i] = std::max(floor, std::sqrt(std::abs(state.hessian(i, i))));
  }
  n_array<double, 1> gradient{n, &allocator};
  n_array<double, 2, symmetric_structure> hessian{n, &allocator};
  for (std::int64_t j = 0; j < n; ++j) {
    gradient[j] = state.gradient[j] / state.scaling[j];
    for (std::int64_t i = j; i < n; ++i) {
      hessian(i, j) = state.hessian(i, j) / (state.scaling[i] * state.scaling[j]);
    }
  }
  // The copies live in the step's scratch memory: the views are valid while
  // this step runs.
  state.scaled_gradient = gradient.view();
  state.scaled_hessian = hessian.view();
}

// The largest |g_i / s_i| with s_i = sqrt|H(i, i)| for diagonal entries of
// magnitude at least epsilon and 1 otherwise; NaN quotients are skipped.
double scaled_gradient_max(n_array_view<const double, 1> gradient, symmetric_view hessian,
                           double epsilon) noexcept {
  // Starts at lowest() so that the first non-NaN quotient always replaces it.
  double largest = std::numeric_limits<double>::lowest();
  for (std::int64_t i = 0; i < gradient.size(); ++i) {
    const double diagonal = std::abs(hessian(i, i));
    // Example: g_i = 3 and H(i, i) = 9 give 3 / 3 = 1; with H(i, i) = 0, the quotient is |g_i|
    // itself.
    const double scale = diagonal >= epsilon ? std::sqrt(diagonal) : 1.0;
    const double quotient = std::abs(gradient[i] / scale);
    if (quotient > largest) largest = quotient;
  }
  return largest;
}

bool some_diagonal_above(symmetric_view hessian, double epsilon) noexcept {
  for (std::int64_t i = 0; i < hessian.rows(); ++i) {
    if (std::abs(hessian(i, i)) > epsilon) return true;
  }
  return false;
}

// Moves x, gradient and hessian out of state, so nothing may read them afterwards.
optimization_result finish(trust_region_state& state, bool converged, bool positive_definite) {
  return {converged,
          state.relative_value_change,
          state.scaled_gradient_max,
          positive_definite,
          std::move(state.x),
          state.value,
          std::move(state.gradient),
          std::move(state.hessian)};
}

}  // namespace

trust_region_optimizer_impl::trust_region_optimizer_impl(
    const trust_region_optimizer_options& options) noexcept
    : options_{options}, searcher_{options} {
  if (options_.tolerance2 == 0.0) {
    // Cube root; for example, tolerance 1e-9 gives tolerance2 1e-3.
    options_.tolerance2 = std::pow(options_.tolerance, 0.3333333333333333);
  }
}

optimization_result trust_region_optimizer_impl::optimize(trust_region_optimizer& top,
                                                          second_order_objective& objective,
                                                          point_view x0) {
  const std::int64_t n = x0.size();
  scoped_allocator allocator;
  trust_region_state state;
  // x, gradient and hessian are allocated without the scoped allocator because they outlive this
  // call inside the result.
  state.x = n_array<double, 1>{n};
  std::copy(x0.begin(), x0.end(), state.x.begin());
  state.gradient = n_array<double, 1>{n};
  state.hessian = n_array<double, 2, symmetric_structure>{n};
  n_array<double, 1> scaling{n, &allocator};
  std::fill(scaling.begin(), scaling.end(), 1.0);
  // scaling lives in this call's allocator, so every step of the search writes into the same
  // vector.
  state.scaling = scaling;
  // Unscaled views until the first step scales the problem.
  state.scaled_gradient = state.gradient;
  state.scaled_hessian = state.hessian;

  if (!objective.compute_value_gradient_hessian(state.x, &state.value, state.gradient,
                                                writable(state.hessian)) ||
      !is_finite(state.value) || !derivatives_finite(state.gradient, state.hessian)) {
    throw optimizer_undefined_error{};
  }
  // With no variables there is nothing to search, so the result is converged and definite at once.
  if (n == 0) return finish(state, true, true);

  const double start_norm = euclidean_norm(state.x);
  // Example: |x0| = 8 gives radius 2.
  state.radius = start_norm < machine_epsilon ? small_start_radius : 0.25 * start_norm;
  state.lambda = 0.0;
  const auto unconverged = [&] {
    // Evaluated before finish moves the Hessian out of state.
    const bool definite = positive_definite(state.hessian, options_.hessian_diagonal_epsilon);
    return finish(state, false, definite);
  };
  try {
    // Goes through top.step so decorators see every iteration. The search stops unconverged once
    // iteration max_search_iterations has not converged.
    for (std::int64_t iteration = 1; !top.step(top, objective, state); ++iteration) {
      if (iteration == max_search_iterations) return unconverged();
    }
  } catch (const optimizer_error&) {
    return unconverged();
  }
  return finish(state, true, true);
}

bool trust_region_optimizer_impl::step(trust_region_optimizer& top,
                                       second_order_objective& objective,
                                       trust_region_state& state) {
  const std::int64_t n = state.x.size();
  scoped_allocator allocator;
  n_array<double, 1> x_new{n, &allocator};
  n_array<double, 1> p{n, &allocator};
  trust_region_step step;
  step.x_new = x_new;
  step.p = p;
  step.radius = state.radius;
  step.lambda = state.lambda;

  objective.on_iteration(state.value, state.x, state.gradient, read_only(state.hessian));
  // adjust_point may rewrite the point and its derivatives, so the degeneracy test and the scaling
  // below see its result.
  objective.adjust_point(state.x, &state.value, state.gradient, writable(state.hessian));

  if (degenerate(state.gradient, state.hessian)) throw optimizer_degenerate_error{};
  // The scaled copies come from this step's allocator and die with it.
  if (options_.scale_by_hessian_diagonal) scale_by_hessian_diagonal(state, allocator);

  trust_region_step_searcher& searcher = top.step_searcher();
  bool collapsed = false;
  bool defined = true;
  try {
    // searcher is passed as its own top, so a decorator's searcher also receives the nested calls.
    searcher.search(searcher, objective, state, step);
    // The new derivatives overwrite the state's arrays directly; an objective result of false
    // means undefined.
    defined = objective.compute_gradient_and_hessian(step.x_new, state.gradient,
                                                     writable(state.hessian)) &&
              derivatives_finite(state.gradient, state.hessian);
  } catch (const optimizer_trust_region_collapse_error&) {
    // On collapse, the current point stands in as the trial point with an unchanged value. The
    // relative change is then 0, and convergence is judged on the current derivatives.
    std::copy(state.x.begin(), state.x.end(), step.x_new.begin());
    step.f_new = state.value;
    collapsed = true;
  }
  // Stays true after a collapse, since no new derivatives were computed.
  if (!defined) throw optimizer_undefined_error{};

  const double epsilon = options_.hessian_diagonal_epsilon;
  // Example: value -3 and f_new -3.4 give 0.4 / 4 = 0.1.
  state.relative_value_change = std::abs(step.f_new - state.value) / (std::abs(state.value) + 1.0);
  state.scaled_gradient_max = scaled_gradient_max(state.gradient, state.hessian, epsilon);
  // Both tolerances are strict bounds. The order puts the factorization last, so it runs only when
  // the cheaper tests pass.
  bool converged = some_diagonal_above(state.hessian, epsilon) &&
                   options_.tolerance > state.relative_value_change &&
                   options_.tolerance2 > state.scaled_gradient_max &&
                   positive_definite(state.hessian, epsilon);
  if (converged) {
    // The objective can veto convergence, and the search then goes on.
    converged = objective.accept_convergence(state.value, step.x_new, state.gradient, true,
                                             read_only(state.hessian));
  }
  // A collapse that does not end in convergence is rethrown, and optimize stops unconverged.
  if (!converged && collapsed) throw optimizer_trust_region_collapse_error{};

  std::copy(step.x_new.begin(), step.x_new.end(), state.x.begin());
  // Called while state.value and state.lambda still hold the previous iteration's values; they are
  // updated only afterwards.
  state.radius = searcher.update_radius(state, step);
  state.lambda = step.lambda;
  state.value = step.f_new;
  return converged;
}

trust_region_step_searcher& trust_region_optimizer_impl::step_searcher() { return searcher_; }

std::unique_ptr<trust_region_optimizer> make_trust_region_optimizer(
    const trust_region_optimizer_options& options) {
  return std::make_unique<trust_region_optimizer_impl>(options);
}

optimization_result optimize(trust_region_optimizer& optimizer, second_order_objective& objective,
                             point_view x0) {
  // The optimizer is its own top, since it is not wrapped by a decorator.
  return optimizer.optimize(optimizer, objective, x0);
}

}  // namespace quarn

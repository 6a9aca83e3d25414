#pragma once

// Solves f(z) = x for a function with known first and second derivatives by
// Halley's method, safeguarded by a sign-change bracket: a step that leaves
// the bracket, or lands too close to one of its ends, is replaced by
// bisection.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>

#include "common/numerics.h"
#include "optimization/root_bracket.h"
#include "optimization/solver_errors.h"

namespace quarn {

struct halley_solver_options {
  // The relative residual |f(z) - x| / |x| (absolute when x = 0) below which
  // z is accepted. Where rounding keeps every double from meeting it, the
  // double at which the bracket closes is accepted instead; a NaN tolerance
  // is met by nothing.
  double tolerance = 0.0;
  // The largest number of Halley steps.
  std::int64_t max_iterations = 0;
};

// What the solver needs of the function: its value and two derivatives.
template <class F>
concept halley_function = requires(F& f, double z) {
  { f.value(z) } -> std::convertible_to<double>;
  { f.derivative(z) } -> std::convertible_to<double>;
  { f.second_derivative(z) } -> std::convertible_to<double>;
};

// A step landing within this distance of a bracket end, relative to the
// bracket's width, is replaced by the midpoint.
inline constexpr double halley_bisection_threshold = 1000 * machine_epsilon;
// A first derivative of smaller magnitude counts as zero.
inline constexpr double halley_zero_derivative = machine_epsilon;
// After this many iterations a step must at least halve the residual.
inline constexpr std::int64_t halley_free_iterations = 100;

// Whether the residual e of the equation f(z) = x is small enough: relative
// to |x|, or absolute when x = 0.
inline bool halley_converged(double tolerance, double x, double e) noexcept {
  const double scale = x != 0.0 ? std::abs(x) : 1.0;
  return std::abs(e) / scale < tolerance;
}

// Of the two ends of a collapsed bracket, one of them z with the residual e,
// the one whose residual is smaller; throws
// solver_max_iterations_exceeded_error when neither residual is finite.
template <halley_function F>
double closer_end(const root_bracket& bracket, double z, double e, double x, F& f) {
  const double other = z == bracket.lo ? bracket.hi : bracket.lo;
  const double other_e = other == z ? e : f.value(other) - x;
  const bool other_is_closer = std::abs(other_e) < std::abs(e);
  if (!is_finite(other_is_closer ? other_e : e)) throw solver_max_iterations_exceeded_error{};
  return other_is_closer ? other : z;
}

// Returns the root, starting from z0, with the bracket narrowed in place.
// Where the tolerance asks for more than the doubles near the root and the
// rounding of f allow, the iteration ends once no double lies inside the
// bracket, with the end whose residual is smaller. To get there: where the
// tolerance can be met, Halley's steps meet it within a few dozen
// iterations; past halley_free_iterations, a step that does not halve the
// residual (f flat or noisy at the resolution of doubles, where the steps
// crawl) is replaced by the bracket's midpoint. Throws
// solver_zero_derivative_error when |f'| falls below 2^-52 at an iterate
// and solver_max_iterations_exceeded_error when the limit is reached (also
// when the iterates became NaN).
template <halley_function F>
double halley_solve(const halley_solver_options& options, double z0, double x, F&& f,
                    root_bracket& bracket) {
  double z = bracket.safeguard(halley_bisection_threshold, z0);
  if (options.max_iterations < 1 || std::isnan(options.tolerance)) {
    throw solver_max_iterations_exceeded_error{};
  }
  double previous_e = std::numeric_limits<double>::infinity();
  for (std::int64_t iteration = 0;;) {
    const double e = f.value(z) - x;
    if (halley_converged(options.tolerance, x, e)) return z;
    const double first = f.derivative(z);
    const double second = f.second_derivative(z);
    if (std::abs(first) < halley_zero_derivative) throw solver_zero_derivative_error{};
    bracket.update(z, e);
    const bool stalled = iteration >= halley_free_iterations && bracket.is_valid() &&
                         std::abs(e) > 0.5 * std::abs(previous_e);
    previous_e = e;
    const double next =
        stalled ? bracket.midpoint()
                : bracket.safeguard(halley_bisection_threshold,
                                    z - 2.0 * e * first / (2.0 * first * first - e * second));
    // Only a bracket with no double inside sends the next point onto an end.
    if ((next == bracket.lo || next == bracket.hi) && bracket.is_valid() &&
        bracket.is_collapsed()) {
      return closer_end(bracket, z, e, x, f);
    }
    z = next;
    if (++iteration >= options.max_iterations) throw solver_max_iterations_exceeded_error{};
  }
}

}  // namespace quarn

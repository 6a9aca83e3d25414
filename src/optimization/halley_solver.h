#pragma once

// Solves f(z) = x for a function with known first and second derivatives by
// Halley's method, safeguarded by a sign-change bracket: a step that leaves
// the bracket, or lands too close to one of its ends, is replaced by
// bisection.

#include <cmath>
#include <concepts>
#include <cstdint>

#include "common/numerics.h"
#include "optimization/root_bracket.h"
#include "optimization/solver_errors.h"

namespace quarn {

struct halley_solver_options {
  // The relative residual |f(z) - x| / |x| (absolute when x = 0) below which
  // z is accepted.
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

// Whether the residual e of the equation f(z) = x is small enough: relative
// to |x|, or absolute when x = 0.
inline bool halley_converged(double tolerance, double x, double e) noexcept {
  const double scale = x != 0.0 ? std::abs(x) : 1.0;
  return std::abs(e) / scale < tolerance;
}

// Returns the root, starting from z0, with the bracket narrowed in place.
// Throws solver_zero_derivative_error when |f'| falls below 2^-52 at an
// iterate and solver_max_iterations_exceeded_error when the limit is reached
// (also when the iterates became NaN).
template <halley_function F>
double halley_solve(const halley_solver_options& options, double z0, double x, F&& f,
                    root_bracket& bracket) {
  double z = bracket.safeguard(halley_bisection_threshold, z0);
  if (options.max_iterations < 1) throw solver_max_iterations_exceeded_error{};
  for (std::int64_t iteration = 0;;) {
    const double e = f.value(z) - x;
    if (halley_converged(options.tolerance, x, e)) return z;
    const double first = f.derivative(z);
    const double second = f.second_derivative(z);
    if (std::abs(first) < halley_zero_derivative) throw solver_zero_derivative_error{};
    bracket.update(z, e);
    z = bracket.safeguard(halley_bisection_threshold,
                          z - 2.0 * e * first / (2.0 * first * first - e * second));
    if (++iteration >= options.max_iterations) throw solver_max_iterations_exceeded_error{};
  }
}

}  // namespace quarn

/*
 * Tells whether a residual is small enough: relative to |x|, or absolute when x is zero.
 */
#include "optimization/halley_solver.h"

namespace quarn {

bool halley_converged(double tolerance, double x, double e) noexcept {
  const double scale = x != 0.0 ? std::abs(x) : 1.0 + std::abs(x);
  return std::abs(e) / scale < tolerance;
}

}  // namespace quarn

/*
 * Evaluates a piecewise penalty and its first two derivatives from constants fixed in the
 * constructor. Each method picks among the same three branches by comparing x with start and end.
 */
#include "model/boundary_penalty.h"

namespace quarn {

boundary_penalty_function::boundary_penalty_function(double weight, double start,
                                                     double end) noexcept
    : weight{weight},
      start{start},
      end{end},
      cubic_scale{1.0 / (3.0 * (end - start))},
      width{end - start},
      width_squared_third{(end - start) * (end - start) / 3.0} {}

double boundary_penalty_function::value(double x) const noexcept {
  if (x < start) return 0.0;
  if (x < end) {
    const double d = x - start;
    return d * d * d * weight * cubic_scale;
  }
  const double d = x - end;
  // With weight 1, start 0 and end 3, the cubic gives 27 / 9 = 3 at x = 3, equal to
  // width_squared_third. At x = 5, d = 2 gives 2 * 5 + 3 = 13.
  return weight * (d * (width + d) + width_squared_third);
}

double boundary_penalty_function::derivative(double x) const noexcept {
  if (x < start) return 0.0;
  if (x < end) {
    const double d = x - start;
    return cubic_scale * 3.0 * weight * (d * d);
  }
  return weight * (2.0 * (x - end) + width);
}

double boundary_penalty_function::second_derivative(double x) const noexcept {
  if (x < start) return 0.0;
  if (x < end) return (x - start) * 6.0 * weight * cubic_scale;
  return 2.0 * weight;
}

}  // namespace quarn

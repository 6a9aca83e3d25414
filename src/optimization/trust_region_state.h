#pragma once

// The records the optimizer, its step searcher and any decorator around them
// exchange: the iteration state of a search and the record of one step
// search. Views point into the scratch memory of the optimize call (scaling)
// or of the current step (the scaled copies, the trial point and step), so
// they are meaningful only while that call runs.

#include <cstdint>
#include <limits>

#include "n_array/n_array.h"

namespace quarn {

struct trust_region_state {
  // The subproblem shift of the last accepted step.
  double lambda = 0.0;
  // The trust radius for the next step.
  double radius = 0.0;
  n_array<double, 1> x;
  double value = 0.0;
  n_array<double, 1> gradient;
  n_array<double, 2, symmetric_structure> hessian;
  // The scaling vector d of the variables.
  n_array_view<double, 1> scaling;
  // g_i / d_i, or the gradient itself when no scaling applies.
  n_array_view<const double, 1> scaled_gradient;
  // H(i, j) / (d_i d_j) in the lower triangle, or the Hessian itself.
  n_array_view<const double, 2, symmetric_structure> scaled_hessian;
  // The convergence measures of the last step.
  double relative_value_change = std::numeric_limits<double>::quiet_NaN();
  double scaled_gradient_max = std::numeric_limits<double>::quiet_NaN();
};

struct trust_region_step {
  // Trial steps computed so far in this search.
  std::int32_t tries = 0;
  n_array_view<double, 1> x_new;
  // The trial step in scaled variables.
  n_array_view<double, 1> p;
  double step_norm = 0.0;
  double radius = 0.0;
  double lambda = 0.0;
  double f_new = 0.0;
  double predicted = 0.0;
  double actual = 0.0;
  double ratio = 0.0;
};

}  // namespace quarn

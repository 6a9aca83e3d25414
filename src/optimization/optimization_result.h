#pragma once

#include "n_array/n_array.h"

namespace quarn {

// What a search hands back: whether it converged, its two convergence
// measures, whether the final Hessian was positive definite, and the final
// point with its value, gradient and Hessian (lower triangle). The arrays
// live on the default memory resource.
struct optimization_result {
  bool converged = false;
  double relative_value_change = 0.0;
  double scaled_gradient_max = 0.0;
  bool positive_definite = false;
  n_array<double, 1> x;
  double value = 0.0;
  n_array<double, 1> gradient;
  n_array<double, 2, symmetric_structure> hessian;
};

}  // namespace quarn

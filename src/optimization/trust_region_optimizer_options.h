#pragma once

#include "common/numerics.h"

namespace quarn {

// The settings of a trust-region optimizer. The seven values after the two
// tolerances default to the ones every model of the system uses.
struct trust_region_optimizer_options {
  // Convergence needs the relative value change below it.
  double tolerance = 0.0;
  // Convergence needs the scaled largest gradient entry below it; 0 means the
  // cube root of `tolerance`.
  double tolerance2 = 0.0;
  // A trial is accepted when actual / predicted change exceeds it.
  double accept_threshold = 0.0;
  // A ratio below it shrinks the radius.
  double shrink_threshold = 0.25;
  // A ratio above it expands the radius (only for a shifted step).
  double expand_threshold = 0.75;
  // A shrunk radius is shrink_factor * min(step norm, radius).
  double shrink_factor = 0.25;
  // An expanded radius is expand_factor * radius.
  double expand_factor = 2.0;
  // Scale the variables by the square roots of the Hessian diagonal.
  bool scale_by_hessian_diagonal = true;
  // Hessian diagonal entries of smaller magnitude count as zero.
  double hessian_diagonal_epsilon = machine_epsilon;
};

}  // namespace quarn

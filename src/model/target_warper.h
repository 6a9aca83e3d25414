#pragma once

// One fitted, strictly increasing warping f of the target space.

#include "n_array/n_array.h"

namespace quarn::model {

// Immutable after construction; may be shared across threads.
class target_warper {
 public:
  virtual ~target_warper() = default;

  virtual n_array_view<const double, 1> parameters() const = 0;
  // f of each training target, computed at construction.
  virtual n_array_view<const double, 1> latent_targets() const = 0;

  // latent[i] = f(targets[i]).
  virtual void compute_latent(n_array_view<const double, 1> targets,
                              n_array_view<double, 1> latent) const = 0;
  // Also df/dy of each raw target.
  virtual void compute_latent_with_derivative(n_array_view<const double, 1> targets,
                                              n_array_view<double, 1> latent,
                                              n_array_view<double, 1> derivative) const = 0;
  // targets[i] with f(targets[i]) = latent[i] within the relative tolerance,
  // or as closely as doubles allow where rounding keeps the tolerance out of
  // reach; passes the root solver's solver_error kinds to the caller.
  virtual void invert(n_array_view<const double, 1> latent, n_array_view<double, 1> targets,
                      double tolerance) const = 0;
};

}  // namespace quarn::model

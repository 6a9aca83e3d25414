/*
 * Derives the gradient-only and Hessian-only results from compute_gradient_and_hessian, computing
 * the unneeded part into scratch arrays that a scoped_allocator frees on return.
 */
#include "optimization/objective.h"

#include "common/scoped_allocator.h"

namespace quarn {

bool optimization_objective_helper::compute_gradient(point_view x, gradient_view gradient) {
  scoped_allocator allocator;
  const std::int64_t n = x.size();
  // The discarded Hessian is n x n for an n-entry point.
  n_array<double, 2> hessian{n, n, &allocator};
  return compute_gradient_and_hessian(x, gradient, hessian);
}

bool optimization_objective_helper::compute_hessian(point_view x, hessian_view hessian) {
  scoped_allocator allocator;
  n_array<double, 1> gradient{x.size(), &allocator};
  return compute_gradient_and_hessian(x, gradient, hessian);
}

}  // namespace quarn

#pragma once

// The interfaces of every function the optimizer minimizes. A compute
// operation returns false when the quantity is not defined at the point (a
// factorization failed, a value is not finite); its outputs are then
// unspecified. Output views are sized by the caller: n entries for a
// gradient, n x n (lower triangle meaningful) for a Hessian.

#include <cstdint>

#include "n_array/n_array.h"

namespace quarn {

using point_view = n_array_view<const double, 1>;
using gradient_view = n_array_view<double, 1>;
using hessian_view = n_array_view<double, 2>;
using const_gradient_view = n_array_view<const double, 1>;
using const_hessian_view = n_array_view<const double, 2>;
using group_mapping_view = n_array_view<const std::int64_t, 1>;

class first_order_objective {
 public:
  virtual ~first_order_objective() = default;

  virtual bool compute_value(point_view x, double* value) = 0;
  virtual bool compute_gradient(point_view x, gradient_view gradient) = 0;
  virtual bool compute_value_and_gradient(point_view x, double* value, gradient_view gradient) {
    return compute_value(x, value) && compute_gradient(x, gradient);
  }
  // Told of every trial point before its value is asked for.
  virtual void on_trial_point(point_view /*x*/) {}
  // The same, from a grouped search: x holds one value per group.
  virtual void on_trial_point_grouped(group_mapping_view /*mapping*/, point_view /*x*/) {}
};

class second_order_objective : public first_order_objective {
 public:
  // Told of the current point at the start of every optimizer step.
  virtual void on_iteration(double /*value*/, point_view /*x*/, const_gradient_view /*gradient*/,
                            const_hessian_view /*hessian*/) {}
  virtual bool compute_hessian(point_view x, hessian_view hessian) = 0;
  virtual bool compute_gradient_and_hessian(point_view x, gradient_view gradient,
                                            hessian_view hessian) {
    return compute_gradient(x, gradient) && compute_hessian(x, hessian);
  }
  virtual bool compute_value_gradient_hessian(point_view x, double* value, gradient_view gradient,
                                              hessian_view hessian) {
    return compute_value(x, value) && compute_gradient_and_hessian(x, gradient, hessian);
  }
  // May move the current point; an objective that does so updates the value,
  // gradient and Hessian itself and returns true.
  virtual bool adjust_point(n_array_view<double, 1> /*x*/, double* /*value*/,
                            gradient_view /*gradient*/, hessian_view /*hessian*/) {
    return false;
  }
  // A veto over the optimizer's convergence verdict.
  virtual bool accept_convergence(double /*value*/, point_view /*x*/,
                                  const_gradient_view /*gradient*/, bool /*converged*/,
                                  const_hessian_view /*hessian*/) {
    return true;
  }
};

// For objectives that compute the gradient and Hessian together: a derived
// class supplies compute_value and compute_gradient_and_hessian.
class optimization_objective_helper : public second_order_objective {
 public:
  bool compute_gradient(point_view x, gradient_view gradient) override;
  bool compute_hessian(point_view x, hessian_view hessian) override;
  bool compute_gradient_and_hessian(point_view x, gradient_view gradient,
                                    hessian_view hessian) override = 0;
};

}  // namespace quarn

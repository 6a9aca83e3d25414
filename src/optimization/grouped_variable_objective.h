#pragma once

// Lets the optimizer search over one variable per group while the wrapped
// objective sees one variable per inner variable: inner x[i] = y[mapping[i]].
// Gradients and Hessians are summed over the groups with compensated sums.

#include <cstdint>
#include <memory>
#include <memory_resource>

#include "n_array/n_array.h"
#include "optimization/objective.h"

namespace quarn {

class grouped_variable_objective : public second_order_objective {
 public:
  // mapping[i] in [0, k) is the group of inner variable i.
  grouped_variable_objective(n_array<std::int64_t, 1> mapping,
                             std::shared_ptr<second_order_objective> inner) noexcept;

  // x[i] = y[mapping[i]] for every inner variable i.
  void expand_point(point_view y, n_array_view<double, 1> x) const noexcept;

  bool compute_value(point_view y, double* value) override;
  bool compute_gradient(point_view y, gradient_view gradient) override;
  bool compute_value_and_gradient(point_view y, double* value, gradient_view gradient) override;
  bool compute_hessian(point_view y, hessian_view hessian) override;
  bool compute_gradient_and_hessian(point_view y, gradient_view gradient,
                                    hessian_view hessian) override;
  bool compute_value_gradient_hessian(point_view y, double* value, gradient_view gradient,
                                      hessian_view hessian) override;
  // Passes the outer point on with the mapping; the inner on_trial_point is
  // not called. The other hooks stay with this object.
  void on_trial_point(point_view y) override;

 private:
  std::int64_t inner_size() const noexcept { return mapping_.size(); }
  n_array<double, 1> expanded_point(point_view y, std::pmr::memory_resource* resource) const;
  void reduce_gradient(const_gradient_view inner, gradient_view outer) const;
  void reduce_hessian(const_hessian_view inner, hessian_view outer) const;

  n_array<std::int64_t, 1> mapping_;
  std::shared_ptr<second_order_objective> inner_;
};

}  // namespace quarn

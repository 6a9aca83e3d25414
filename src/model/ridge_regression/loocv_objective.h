#pragma once

#include "model/ridge_regression/leave_one_out_criterion.h"
#include "model/ridge_regression/ridge_regression_objective.h"
#include "n_array/n_array.h"

namespace quarn::model::ridge_regression_detail {

// The leave-one-out cross-validation error of the ridge fit on the
// normalized data, sum over rows of ((y_i - yhat_i) / (1 - h_i))^2.
class loocv_objective final : public ridge_regression_objective {
 public:
  // Takes both arrays over: their buffers move when the memory resources
  // compare equal to the default one, otherwise they are copied.
  loocv_objective(n_array<double, 2>&& design, n_array<double, 1>&& target);

  bool compute_value(point_view x, double* value) override;
  bool compute_gradient(point_view x, gradient_view gradient) override;
  bool compute_hessian(point_view x, hessian_view hessian) override;
  bool compute_weights(point_view x, n_array_view<double, 1> weights) override;

 private:
  leave_one_out_problem problem() const;

  n_array<double, 2> design_;
  n_array<double, 1> target_;
  n_array<double, 2> r_factor_;
  n_array<double, 1> xty_;
};

}  // namespace quarn::model::ridge_regression_detail

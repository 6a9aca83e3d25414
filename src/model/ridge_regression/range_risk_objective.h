#pragma once

#include "model/ridge_regression/ridge_regression_objective.h"
#include "n_array/n_array.h"

namespace quarn::model::ridge_regression_detail {

// An estimate of the prediction risk of the ridge fit, less the constant
// |y|^2: |y - X w|^2 - |y|^2 + 2 sigma^2 trace(X M^-1 X^T), with the noise
// variance sigma^2 of the least-squares fit. Everything is computed from R
// and b, so evaluations cost O(m^3) whatever the number of rows.
class range_risk_objective final : public ridge_regression_objective {
 public:
  // Throws std::runtime_error "feature_matrix has linear dependent columns"
  // when the design is not of full column rank.
  range_risk_objective(n_array_view<const double, 1> target, n_array_view<const double, 2> design);

  bool compute_value(point_view x, double* value) override;
  bool compute_gradient(point_view x, gradient_view gradient) override;
  bool compute_hessian(point_view x, hessian_view hessian) override;
  bool compute_weights(point_view x, n_array_view<double, 1> weights) override;

 private:
  n_array<double, 2> r_factor_;
  n_array<double, 1> xty_;
  double noise_variance_ = 0.0;
};

}  // namespace quarn::model::ridge_regression_detail

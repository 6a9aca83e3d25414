#pragma once

// The bridge penalty R(w; theta) = sum over groups g and their members v of
// a_g^2 |w_v|^p_g with p_g = 1 + c_g^2 >= 1; below a smoothing threshold the
// power is replaced by the polynomial that matches it up to the fourth
// derivative there. theta holds the scales a_g of the G groups, then their
// exponent parameters c_g. Fixed variables are not penalized at all.

#include <cstdint>

#include "model/regularizer.h"
#include "model/smoothing_polynomial.h"
#include "model/variable_mapping.h"

namespace quarn::model {

class bridge_regularizer : public regularizer {
 public:
  bridge_regularizer(variable_mapping&& mapping, double smoothing_threshold);

  std::int64_t num_hyperparameters() const override;
  void initial_hyperparameters(output_view out) const override;

  bool compute_value(hyperparameter_view theta, weight_view w, double& value) const override;
  regularizer_status compute_gradient(hyperparameter_view theta, weight_view w,
                                      output_view out) const override;
  regularizer_status compute_hessian(hyperparameter_view theta, weight_view w,
                                     output_view out) const override;
  regularizer_status compute_third_derivative(hyperparameter_view theta, weight_view w,
                                              output_view out) const override;
  regularizer_status compute_fourth_derivative(hyperparameter_view theta, weight_view w,
                                               output_view out) const override;

  regularizer_status compute_gradient_hyperparameter_jacobian(hyperparameter_view theta,
                                                              weight_view w,
                                                              sparse_matrix& out) const override;
  regularizer_status compute_gradient_hyperparameter_hessian(hyperparameter_view theta,
                                                             weight_view w,
                                                             sparse_matrix& out) const override;
  regularizer_status compute_hessian_hyperparameter_jacobian(hyperparameter_view theta,
                                                             weight_view w,
                                                             sparse_matrix& out) const override;
  regularizer_status compute_hessian_hyperparameter_hessian(hyperparameter_view theta,
                                                            weight_view w,
                                                            sparse_matrix& out) const override;
  regularizer_status compute_third_derivative_hyperparameter_jacobian(
      hyperparameter_view theta, weight_view w, sparse_matrix& out) const override;

 private:
  std::int64_t num_groups() const noexcept;
  regularizer_status compute_derivative(hyperparameter_view theta, weight_view w, output_view out,
                                        int order) const;
  regularizer_status compute_jacobian(hyperparameter_view theta, weight_view w, sparse_matrix& out,
                                      int order) const;
  regularizer_status compute_packed(hyperparameter_view theta, weight_view w, sparse_matrix& out,
                                    int order) const;

  variable_mapping mapping_;
  smoothing_polynomial polynomial_;  // its coefficients depend on c_g: fitted on every call
};

}  // namespace quarn::model

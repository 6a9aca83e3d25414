/*
 * Declares the elastic-net regularizer, one implementation of the regularizer interface. It gives
 * the penalty's value, its weight derivatives up to fourth order, and the hyperparameter Jacobians
 * and Hessians of its gradient, Hessian and third derivative. A variable_mapping, taken by move,
 * assigns each weight to a group or a fixed value. A smoothed_absolute_value, built from the
 * threshold, supplies s.
 */
#pragma once

// The elastic-net penalty R(w; theta) = sum over v of (alpha_v w_v)^2 / 2 +
// beta_v^2 s(w_v), s being the absolute value smoothed below a threshold.
// theta holds the ridge hyperparameters a_g of the G groups, then their
// lasso hyperparameters b_g; alpha_v and beta_v are those of v's group or
// v's fixed value.

#include <cstdint>

#include "model/regularizer.h"
#include "model/smoothing_polynomial.h"
#include "model/variable_mapping.h"

namespace quarn::model {

class elastic_regularizer : public regularizer {
 public:
  // Takes ownership of the mapping by move; the threshold fixes where smoothing_ stops following
  // the plain absolute value.
  elastic_regularizer(variable_mapping&& mapping, double smoothing_threshold);

  std::int64_t num_hyperparameters() const override;
  void initial_hyperparameters(output_view out) const override;

  // Stores R(w; theta) in value and returns whether it is defined; the methods below report
  // instead, through regularizer_status, a derivative that is identically zero or undefined.
  bool compute_value(hyperparameter_view theta, weight_view w, double& value) const override;
  regularizer_status compute_gradient(hyperparameter_view theta, weight_view w,
                                      output_view out) const override;
  regularizer_status compute_hessian(hyperparameter_view theta, weight_view w,
                                     output_view out) const override;
  regularizer_status compute_third_derivative(hyperparameter_view theta, weight_view w,
                                              output_view out) const override;
  regularizer_status compute_fourth_derivative(hyperparameter_view theta, weight_view w,
                                               output_view out) const override;

  // Each fills a sparse matrix over the weights. A Jacobian has one row per hyperparameter, and a
  // Hessian one row per packed pair of hyperparameters, which is how the derivative assembly reads
  // them.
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
  // The G of the layout above, whose a_g and b_g fill the two halves of theta.
  std::int64_t num_groups() const noexcept;
  regularizer_status compute_smoothed_derivative(hyperparameter_view theta, weight_view w,
                                                 output_view out, int order) const;

  variable_mapping mapping_;
  // The s of the penalty, smoothed below the threshold given to the constructor.
  smoothed_absolute_value smoothing_;
};

}  // namespace quarn::model

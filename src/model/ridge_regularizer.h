/*
 * Declares the ridge regularizer, which takes ownership of a variable_mapping and implements the
 * regularizer interface on top of it. That interface covers the hyperparameter count and starting
 * values, the penalty value, and its gradient and Hessian in the weights. It also covers sparse
 * derivatives of that gradient and Hessian with respect to the hyperparameters. Every compute call
 * receives theta and w as views, and the mapping is the only stored state.
 */
#pragma once

// The ridge penalty R(w; theta) = sum over v of (tau_v w_v)^2 / 2, tau_v
// being the hyperparameter of v's group (one per group) or v's fixed value.

#include <cstdint>

#include "model/regularizer.h"
#include "model/variable_mapping.h"

namespace quarn::model {

class ridge_regularizer : public regularizer {
 public:
  // Takes the mapping by rvalue reference, so the caller hands over its mapping instead of sharing
  // it.
  explicit ridge_regularizer(variable_mapping&& mapping);

  const variable_mapping& mapping() const noexcept { return mapping_; }

  std::int64_t num_hyperparameters() const override;
  void initial_hyperparameters(output_view out) const override;

  // The value comes back through the out-parameter, and the bool is this method's only status; the
  // derivative methods report a regularizer_status instead.
  bool compute_value(hyperparameter_view theta, weight_view w, double& value) const override;
  regularizer_status compute_gradient(hyperparameter_view theta, weight_view w,
                                      output_view out) const override;
  regularizer_status compute_hessian(hyperparameter_view theta, weight_view w,
                                     output_view out) const override;

  // Derivatives in theta are written into the caller's sparse matrix rather than a dense output
  // view.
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

 private:
  // Set once by the constructor; the reference from mapping() stays valid only while this object
  // lives.
  variable_mapping mapping_;
};

}  // namespace quarn::model

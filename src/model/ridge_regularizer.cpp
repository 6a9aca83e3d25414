/*
 * A ridge penalty on weights, with hyperparameters that mapping_ spreads over the weights, one per
 * group: the value is the sum of (tau w)^2 / 2, and the other methods give its first two
 * derivatives in w and the derivatives of those in the hyperparameters, each through a shared
 * helper of regularizer_terms fed a per-entry formula.
 */
#include "model/ridge_regularizer.h"

#include <utility>

#include "common/scoped_allocator.h"
#include "model/regularizer_terms.h"

namespace quarn::model {

using regularizer_detail::build_jacobian_rows;
using regularizer_detail::build_packed_diagonal_rows;
using regularizer_detail::expand_hyperparameters;

ridge_regularizer::ridge_regularizer(variable_mapping&& mapping) : mapping_{std::move(mapping)} {}

std::int64_t ridge_regularizer::num_hyperparameters() const {
  return static_cast<std::int64_t>(mapping_.groups.size());
}

// Each hyperparameter starts at 1, so each term starts as w^2 / 2.
void ridge_regularizer::initial_hyperparameters(output_view out) const {
  for (double& entry : out) entry = 1.0;
}

bool ridge_regularizer::compute_value(hyperparameter_view theta, weight_view w,
                                      double& value) const {
  scoped_allocator scratch;
  const auto tau = expand_hyperparameters(mapping_, theta, scratch);
  // Each term is (w tau)^2 / 2, e.g. tau = 3, w = 2 gives 18; an overflowing sum shows as a
  // non-finite value and a false return.
  value = regularizer_detail::sum_terms(tau, w, [](double t, double weight) {
    const double scaled = weight * t;
    return scaled * scaled * 0.5;
  });
  return is_finite(value);
}

regularizer_status ridge_regularizer::compute_gradient(hyperparameter_view theta, weight_view w,
                                                       output_view out) const {
  scoped_allocator scratch;
  const auto tau = expand_hyperparameters(mapping_, theta, scratch);
  // The derivative in w of (w tau)^2 / 2 is tau^2 w, 18 in the example; the Hessian below is
  // tau^2, there 9.
  return regularizer_detail::write_terms(tau, w, out,
                                         [](double t, double weight) { return t * t * weight; });
}

regularizer_status ridge_regularizer::compute_hessian(hyperparameter_view theta, weight_view w,
                                                      output_view out) const {
  scoped_allocator scratch;
  const auto tau = expand_hyperparameters(mapping_, theta, scratch);
  return regularizer_detail::write_terms(tau, w, out, [](double t, double) { return t * t; });
}

regularizer_status ridge_regularizer::compute_gradient_hyperparameter_jacobian(
    hyperparameter_view theta, weight_view w, sparse_matrix& out) const {
  // The derivative of tau_j^2 w_v in theta_j is 2 w_v theta_j, 12 in the example; j indexes the
  // hyperparameter, v the weight.
  return build_jacobian_rows(
      mapping_, theta.size(), [&](std::int64_t j, long v) { return (w[v] + w[v]) * theta[j]; },
      out);
}

regularizer_status ridge_regularizer::compute_gradient_hyperparameter_hessian(
    hyperparameter_view, weight_view w, sparse_matrix& out) const {
  // The second derivative of the gradient entry in theta is 2 w_v, independent of theta, 4 in the
  // example.
  return build_packed_diagonal_rows(
      mapping_, num_hyperparameters(), [&](std::int64_t, long v) { return w[v] + w[v]; }, out);
}

regularizer_status ridge_regularizer::compute_hessian_hyperparameter_jacobian(
    hyperparameter_view theta, weight_view, sparse_matrix& out) const {
  // The Hessian entry tau^2 differentiates to 2 theta_j in theta_j, 6 in the example.
  return build_jacobian_rows(
      mapping_, theta.size(), [&](std::int64_t j, long) { return theta[j] + theta[j]; }, out);
}

regularizer_status ridge_regularizer::compute_hessian_hyperparameter_hessian(
    hyperparameter_view, weight_view, sparse_matrix& out) const {
  // Its second derivative in theta is the constant 2 for every entry.
  return build_packed_diagonal_rows(
      mapping_, num_hyperparameters(), [](std::int64_t, long) { return 2.0; }, out);
}

}  // namespace quarn::model

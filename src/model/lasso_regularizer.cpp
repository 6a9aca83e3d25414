/*
 * Implements the lasso penalty, the sum over weights of tau_v^2 s(w_v), where tau_v is the
 * hyperparameter of v's group expanded from theta through the mapping. Each call expands tau into
 * its own scoped_allocator. The value and gradient reduce or write per-weight terms t^2
 * s^(order)(w), and the Hessian, third and fourth derivatives all pass through
 * compute_smoothed_derivative with their order. Hyperparameter derivatives become sparse matrices:
 * compute_jacobian puts group j's members in row j, scaled by theta_j. compute_packed fills only
 * the pair (j, j), because each weight's term depends on one theta_j and its second
 * theta-derivative is free of theta.
 */
#include "model/lasso_regularizer.h"

#include <utility>

#include "common/scoped_allocator.h"
#include "model/regularizer_terms.h"

namespace quarn::model {

using regularizer_detail::build_jacobian_rows;
using regularizer_detail::build_packed_diagonal_rows;
using regularizer_detail::expand_hyperparameters;
using regularizer_detail::smoothed_row_entry;

lasso_regularizer::lasso_regularizer(variable_mapping&& mapping, double smoothing_threshold)
    : mapping_{std::move(mapping)}, smoothing_{smoothing_threshold} {}

// One hyperparameter per group, so theta_j scales the term of every weight mapped to group j.
std::int64_t lasso_regularizer::num_hyperparameters() const {
  return static_cast<std::int64_t>(mapping_.groups.size());
}

// Every entry starts at 1, so each weight's term starts as the plain smoothed absolute value
// s(w_v).
void lasso_regularizer::initial_hyperparameters(output_view out) const {
  for (double& entry : out) entry = 1.0;
}

bool lasso_regularizer::compute_value(hyperparameter_view theta, weight_view w,
                                      double& value) const {
  scoped_allocator scratch;
  // The expanded per-weight hyperparameters come from scratch and last only for this call.
  const auto tau = expand_hyperparameters(mapping_, theta, scratch);
  // Order 0 is s itself, so each term is t^2 s(w); for t = 2 and s(w) = 0.5 the term is 2.
  value = regularizer_detail::sum_terms(
      tau, w, [&](double t, double weight) { return t * t * smoothing_.derivative(weight, 0); });
  // False when the sum overflowed or met a NaN, for example from very large weights or
  // hyperparameters.
  return is_finite(value);
}

regularizer_status lasso_regularizer::compute_gradient(hyperparameter_view theta, weight_view w,
                                                       output_view out) const {
  scoped_allocator scratch;
  const auto tau = expand_hyperparameters(mapping_, theta, scratch);
  return regularizer_detail::write_terms(tau, w, out, [&](double t, double weight) {
    return t * t * smoothing_.derivative(weight, 1);
  });
}

regularizer_status lasso_regularizer::compute_smoothed_derivative(hyperparameter_view theta,
                                                                  weight_view w, output_view out,
                                                                  int order) const {
  scoped_allocator scratch;
  // Every order shares this expansion; write_terms and write_smoothed_derivative_terms return the
  // status that tells a zero or undefined derivative.
  const auto tau = expand_hyperparameters(mapping_, theta, scratch);
  return regularizer_detail::write_smoothed_derivative_terms(smoothing_, tau, w, out, order);
}

regularizer_status lasso_regularizer::compute_hessian(hyperparameter_view theta, weight_view w,
                                                      output_view out) const {
  return compute_smoothed_derivative(theta, w, out, 2);
}

regularizer_status lasso_regularizer::compute_third_derivative(hyperparameter_view theta,
                                                               weight_view w,
                                                               output_view out) const {
  return compute_smoothed_derivative(theta, w, out, 3);
}

regularizer_status lasso_regularizer::compute_fourth_derivative(hyperparameter_view theta,
                                                                weight_view w,
                                                                output_view out) const {
  return compute_smoothed_derivative(theta, w, out, 4);
}

// Row j holds 2 s^(order)(w_v) theta_j for the members v of group j.
regularizer_status lasso_regularizer::compute_jacobian(hyperparameter_view theta, weight_view w,
                                                       sparse_matrix& out, int order) const {
  return build_jacobian_rows(
      mapping_, theta.size(),
      [&](std::int64_t j, long v) { return smoothed_row_entry(smoothing_, w[v], order, theta[j]); },
      out);
}

// The pair (j, j) holds 2 s^(order)(w_v) for the members v of group j.
regularizer_status lasso_regularizer::compute_packed(weight_view w, sparse_matrix& out,
                                                     int order) const {
  // Theta is not passed, since d^2/dtheta_j^2 of theta_j^2 s^(order)(w_v) is 2 s^(order)(w_v)
  // whatever theta_j is.
  return build_packed_diagonal_rows(
      mapping_, num_hyperparameters(),
      [&](std::int64_t, long v) { return smoothed_row_entry(smoothing_, w[v], order, 1.0); }, out);
}

regularizer_status lasso_regularizer::compute_gradient_hyperparameter_jacobian(
    hyperparameter_view theta, weight_view w, sparse_matrix& out) const {
  return compute_jacobian(theta, w, out, 1);
}

regularizer_status lasso_regularizer::compute_gradient_hyperparameter_hessian(
    hyperparameter_view, weight_view w, sparse_matrix& out) const {
  // The unnamed theta reflects the same fact: the gradient's second theta-derivative does not
  // depend on it.
  return compute_packed(w, out, 1);
}

regularizer_status lasso_regularizer::compute_hessian_hyperparameter_jacobian(
    hyperparameter_view theta, weight_view w, sparse_matrix& out) const {
  return compute_jacobian(theta, w, out, 2);
}

regularizer_status lasso_regularizer::compute_hessian_hyperparameter_hessian(
    hyperparameter_view, weight_view w, sparse_matrix& out) const {
  return compute_packed(w, out, 2);
}

regularizer_status lasso_regularizer::compute_third_derivative_hyperparameter_jacobian(
    hyperparameter_view theta, weight_view w, sparse_matrix& out) const {
  return compute_jacobian(theta, w, out, 3);
}

}  // namespace quarn::model

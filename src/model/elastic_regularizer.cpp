/*
 * Computes a penalty that sums, per variable, half the squared product of a ridge scale and the
 * weight, plus a lasso scale squared times a smoothed term from smoothing_. theta holds the G
 * ridge hyperparameters followed by the G lasso ones. Each method expands the half it needs into
 * per-variable arrays with a scratch allocator scoped to that call. The sparse builders in
 * regularizer_detail write the theta-derivatives row by row.
 */
#include "model/elastic_regularizer.h"

#include <utility>

#include "common/scoped_allocator.h"
#include "model/regularizer_terms.h"

namespace quarn::model {

using regularizer_detail::build_jacobian_rows;
using regularizer_detail::build_packed_diagonal_rows;
using regularizer_detail::expand_hyperparameters;
using regularizer_detail::smoothed_row_entry;

elastic_regularizer::elastic_regularizer(variable_mapping&& mapping, double smoothing_threshold)
    : mapping_{std::move(mapping)}, smoothing_{smoothing_threshold} {}

std::int64_t elastic_regularizer::num_groups() const noexcept {
  return static_cast<std::int64_t>(mapping_.groups.size());
}

std::int64_t elastic_regularizer::num_hyperparameters() const { return 2 * num_groups(); }

void elastic_regularizer::initial_hyperparameters(output_view out) const {
  for (double& entry : out) entry = 0.5;
}

namespace {

// alpha_v and beta_v, each half of theta expanded on its own.
struct expanded_pair {
  n_array_view<double, 1> alpha;
  n_array_view<double, 1> beta;
};

// Both expansions use the caller's scratch allocator; every caller keeps the returned views inside
// that allocator's scope.
expanded_pair expand_halves(const variable_mapping& mapping, n_array_view<const double, 1> theta,
                            scoped_allocator& scratch) {
  const auto groups = static_cast<std::int64_t>(mapping.groups.size());
  return {expand_hyperparameters(mapping, theta.subview(0, groups), scratch),
          expand_hyperparameters(mapping, theta.subview(groups, groups), scratch)};
}

}  // namespace

bool elastic_regularizer::compute_value(hyperparameter_view theta, weight_view w,
                                        double& value) const {
  scoped_allocator scratch;
  const auto [alpha, beta] = expand_halves(mapping_, theta, scratch);
  double sum = 0.0;
  // Order 0 of smoothing_.derivative is the smoothed term itself; for alpha_v = 2 and w_v = 3 the
  // ridge part adds 0.5 * 36 = 18.
  for (std::int64_t v = 0; v < w.size(); ++v) {
    const double scaled = alpha[v] * w[v];
    sum += scaled * scaled * 0.5;
    sum += beta[v] * beta[v] * smoothing_.derivative(w[v], 0);
  }
  value = sum;
  return is_finite(value);
}

regularizer_status elastic_regularizer::compute_gradient(hyperparameter_view theta, weight_view w,
                                                         output_view out) const {
  scoped_allocator scratch;
  const auto [alpha, beta] = expand_halves(mapping_, theta, scratch);
  for (std::int64_t v = 0; v < out.size(); ++v) {
    // Differentiating the value in w_v gives alpha_v^2 w_v from the ridge half and beta_v^2 times
    // the first smoothed derivative from the other.
    out[v] = alpha[v] * alpha[v] * w[v] + beta[v] * beta[v] * smoothing_.derivative(w[v], 1);
  }
  return regularizer_detail::finiteness_status(out);
}

// The ridge part keeps the diagonal away from zero, so the status is never
// `zero`.
regularizer_status elastic_regularizer::compute_hessian(hyperparameter_view theta, weight_view w,
                                                        output_view out) const {
  scoped_allocator scratch;
  const auto [alpha, beta] = expand_halves(mapping_, theta, scratch);
  // The smoothed part is written first and the ridge curvature added afterwards, so the addition
  // has to follow this call.
  regularizer_detail::write_smoothed_derivative_terms(smoothing_, beta, w, out, 2);
  for (std::int64_t v = 0; v < out.size(); ++v) out[v] += alpha[v] * alpha[v];
  return regularizer_detail::finiteness_status(out);
}

// Only beta is expanded: the ridge term is quadratic in w, so its third and higher derivatives
// vanish and the smoothed part is the whole result.
regularizer_status elastic_regularizer::compute_smoothed_derivative(hyperparameter_view theta,
                                                                    weight_view w, output_view out,
                                                                    int order) const {
  scoped_allocator scratch;
  const auto beta =
      expand_hyperparameters(mapping_, theta.subview(num_groups(), num_groups()), scratch);
  return regularizer_detail::write_smoothed_derivative_terms(smoothing_, beta, w, out, order);
}

regularizer_status elastic_regularizer::compute_third_derivative(hyperparameter_view theta,
                                                                 weight_view w,
                                                                 output_view out) const {
  return compute_smoothed_derivative(theta, w, out, 3);
}

regularizer_status elastic_regularizer::compute_fourth_derivative(hyperparameter_view theta,
                                                                  weight_view w,
                                                                  output_view out) const {
  return compute_smoothed_derivative(theta, w, out, 4);
}

// Rows j < G belong to the ridge hyperparameters, the others to the lasso
// ones; the two halves do not interact, so mixed pairs have no entries.

regularizer_status elastic_regularizer::compute_gradient_hyperparameter_jacobian(
    hyperparameter_view theta, weight_view w, sparse_matrix& out) const {
  return build_jacobian_rows(
      mapping_, theta.size(),
      [&](std::int64_t j, long v) {
        // Row j < G holds the alpha_j-derivative of alpha_v^2 w_v, which is 2 alpha_j w_v, written
        // as (w + w) times theta[j]. The other rows take the lasso entry from smoothed_row_entry
        // at order 1.
        return j < num_groups() ? (w[v] + w[v]) * theta[j]
                                : smoothed_row_entry(smoothing_, w[v], 1, theta[j]);
      },
      out);
}

// Theta is unnamed because no entry reads it: the second alpha-derivative of the ridge gradient is
// 2 w_v whatever alpha is.
regularizer_status elastic_regularizer::compute_gradient_hyperparameter_hessian(
    hyperparameter_view, weight_view w, sparse_matrix& out) const {
  return build_packed_diagonal_rows(
      mapping_, num_hyperparameters(),
      [&](std::int64_t j, long v) {
        return j < num_groups() ? w[v] + w[v] : smoothed_row_entry(smoothing_, w[v], 1, 1.0);
      },
      out);
}

regularizer_status elastic_regularizer::compute_hessian_hyperparameter_jacobian(
    hyperparameter_view theta, weight_view w, sparse_matrix& out) const {
  return build_jacobian_rows(
      mapping_, theta.size(),
      [&](std::int64_t j, long v) {
        // The ridge entry 2 alpha_j does not involve w_v, because the ridge Hessian term alpha_v^2
        // is the same for every weight.
        return j < num_groups() ? 2.0 * theta[j]
                                : smoothed_row_entry(smoothing_, w[v], 2, theta[j]);
      },
      out);
}

regularizer_status elastic_regularizer::compute_hessian_hyperparameter_hessian(
    hyperparameter_view, weight_view w, sparse_matrix& out) const {
  return build_packed_diagonal_rows(
      mapping_, num_hyperparameters(),
      [&](std::int64_t j, long v) {
        return j < num_groups() ? 2.0 : smoothed_row_entry(smoothing_, w[v], 2, 1.0);
      },
      out);
}

regularizer_status elastic_regularizer::compute_third_derivative_hyperparameter_jacobian(
    hyperparameter_view theta, weight_view w, sparse_matrix& out) const {
  return build_jacobian_rows(
      mapping_, theta.size(),
      [&](std::int64_t j, long v) {
        // The ridge half has no third derivative in w, so its rows hold explicit zeros; the lasso
        // rows use order 3.
        return j < num_groups() ? 0.0 : smoothed_row_entry(smoothing_, w[v], 3, theta[j]);
      },
      out);
}

}  // namespace quarn::model

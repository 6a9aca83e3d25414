#pragma once

// The gradient and Hessian of the approximate leave-one-out loss from every
// derivative of the fit formed point by point, in long double and without
// BLAS or LAPACK: the weights' derivatives from the stationarity of the
// regularized loss, the inner Hessian's derivatives dH_k and d2H_kl in full,
// and the leverages' first and second derivatives at every point,
//   dh_k,i = -u_i^T dH_k u_i,
//   d2h_kl,i = 2 u_i^T dH_k H^-1 dH_l u_i - u_i^T d2H_kl u_i,  u_i = H^-1 x_i.
// The objective's evaluation never forms d2H_kl; this is what it must agree
// with. Only the last step, the assembly of the per-point terms, is the
// library's own.

#include <cstdint>
#include <vector>

#include "common/scoped_allocator.h"
#include "model/linear_linked_regression/detail/aloocv_derivatives.h"
#include "model/linear_linked_regression/linear_loss_link.h"
#include "model/regularizer.h"
#include "n_array/n_array.h"
#include "optimization/objective.h"
#include "test_support/dense_reference.h"

namespace test_support {

namespace per_point_detail {

namespace aloocv = quarn::model::linear_linked_regression_detail;

using quarn::model::regularizer;
using quarn::model::regularizer_status;

// A sparse derivative of the regularizer as a dense rows x p matrix (zero
// where the regularizer reports it identically zero); false when undefined.
using sparse_derivative = regularizer_status (regularizer::*)(regularizer::hyperparameter_view,
                                                              regularizer::weight_view,
                                                              quarn::sparse_matrix&) const;
inline bool dense_derivative(const regularizer& r, sparse_derivative operation,
                             const aloocv::aloocv_derivative_inputs& in, dense_matrix& out) {
  quarn::sparse_matrix sparse;
  const regularizer_status status = (r.*operation)(in.hyperparameters, in.weights, sparse);
  if (status != regularizer_status::ok) return status == regularizer_status::zero;
  const auto offsets = sparse.row_offsets();
  for (std::int64_t row = 0; row < out.rows; ++row) {
    for (std::int64_t e = offsets[row]; e < offsets[row + 1]; ++e) {
      out(row, sparse.column_indices()[e]) = sparse.values()[e];
    }
  }
  return true;
}

// A diagonal derivative of the regularizer, zero when identically zero.
using diagonal_derivative = regularizer_status (regularizer::*)(regularizer::hyperparameter_view,
                                                                regularizer::weight_view,
                                                                regularizer::output_view) const;
inline bool dense_derivative(const regularizer& r, diagonal_derivative operation,
                             const aloocv::aloocv_derivative_inputs& in, dense_vector& out) {
  std::vector<double> values(in.weights.size());
  const regularizer_status status = (r.*operation)(
      in.hyperparameters, in.weights, {values.data(), static_cast<std::int64_t>(values.size())});
  if (status == regularizer_status::ok) out.assign(values.begin(), values.end());
  return status != regularizer_status::undefined;
}

// X^T diag(weights) X + diag(diagonal).
inline dense_matrix weighted_cross_product(const dense_matrix& x, const dense_vector& weights,
                                           const dense_vector& diagonal) {
  dense_matrix out(x.cols, x.cols);
  for (std::int64_t a = 0; a < x.cols; ++a) {
    for (std::int64_t b = 0; b < x.cols; ++b) {
      for (std::int64_t i = 0; i < x.rows; ++i) out(a, b) += x(i, a) * weights[i] * x(i, b);
    }
    out(a, a) += diagonal[a];
  }
  return out;
}

inline dense_vector column(const dense_matrix& m, std::int64_t j) {
  return dense_vector(m.values.begin() + j * m.rows, m.values.begin() + (j + 1) * m.rows);
}

// u^T A v.
inline long double bilinear(const dense_vector& u, const dense_matrix& a, const dense_vector& v) {
  return dot(u, multiply(a, v));
}

inline quarn::n_array<double, 1> to_doubles(const dense_vector& v) {
  quarn::n_array<double, 1> out{static_cast<std::int64_t>(v.size())};
  for (std::int64_t i = 0; i < out.size(); ++i) out[i] = static_cast<double>(v[i]);
  return out;
}

inline quarn::n_array<double, 2> to_doubles(const dense_matrix& m) {
  quarn::n_array<double, 2> out{m.rows, m.cols};
  for (std::int64_t e = 0; e < out.size(); ++e) out.data()[e] = static_cast<double>(m.values[e]);
  return out;
}

}  // namespace per_point_detail

// False when a loss, regularizer or assembly step is not defined.
inline bool per_point_aloocv_gradient_and_hessian(
    const quarn::model::linear_loss_link& loss_link, const quarn::model::regularizer& r,
    const per_point_detail::aloocv::aloocv_derivative_inputs& in, quarn::gradient_view gradient,
    quarn::hessian_view hessian) {
  using namespace per_point_detail;
  using quarn::model::packed_pair_count;
  using quarn::model::packed_pair_index;
  const std::int64_t n = in.feature_matrix.rows();
  const std::int64_t p = in.feature_matrix.cols();
  const std::int64_t count = r.num_hyperparameters();
  const std::int64_t pairs = packed_pair_count(count);

  quarn::n_array<double, 1> l3{n}, l4{n}, loo_l1{n}, loo_l2{n};
  aloocv::aloocv_derivative_terms terms{};
  terms.loss_derivative = in.loss_derivative;
  terms.loss_second_derivative = in.loss_second_derivative;
  terms.leverages = in.leverages;
  terms.loss_third_derivative = l3;
  terms.loss_fourth_derivative = l4;
  terms.loo_loss_derivative = loo_l1;
  terms.loo_loss_second_derivative = loo_l2;
  if (!aloocv::compute_loss_terms(loss_link, in.target_vector, in.linear_predictor,
                                  in.loo_linear_predictor, terms)) {
    return false;
  }

  dense_matrix g(count, p), g2(pairs, p), d(count, p), d2(pairs, p), t(count, p);
  dense_vector r3(p, 0.0L), r4(p, 0.0L);
  if (!dense_derivative(r, &regularizer::compute_gradient_hyperparameter_jacobian, in, g) ||
      !dense_derivative(r, &regularizer::compute_gradient_hyperparameter_hessian, in, g2) ||
      !dense_derivative(r, &regularizer::compute_hessian_hyperparameter_jacobian, in, d) ||
      !dense_derivative(r, &regularizer::compute_hessian_hyperparameter_hessian, in, d2) ||
      !dense_derivative(r, &regularizer::compute_third_derivative, in, r3) ||
      !dense_derivative(r, &regularizer::compute_third_derivative_hyperparameter_jacobian, in, t) ||
      !dense_derivative(r, &regularizer::compute_fourth_derivative, in, r4)) {
    return false;
  }

  // H = L L^T from the lower triangle of the objective's factor.
  const dense_matrix x{in.feature_matrix};
  dense_matrix factor(p, p);
  for (std::int64_t j = 0; j < p; ++j) {
    for (std::int64_t i = j; i < p; ++i) factor(i, j) = in.cholesky_factor(i, j);
  }
  const dense_matrix h_inverse = inverse(multiply(factor, transpose(factor)));

  // W = -H^-1 G^T and E = X W.
  dense_matrix w = multiply(h_inverse, transpose(g));
  for (long double& v : w.values) v = -v;
  const dense_matrix e = multiply(x, w);

  // H d2w_kl = -(X^T (l3 o E_k o E_l) + D_k o W_l + D_l o W_k + G2_kl
  // + r3 o W_k o W_l), and d2eta = X d2w.
  dense_matrix d2w(p, pairs);
  for (std::int64_t k = 0; k < count; ++k) {
    for (std::int64_t l = k; l < count; ++l) {
      const std::int64_t kl = packed_pair_index(k, l, count);
      dense_vector rhs(p, 0.0L);
      for (std::int64_t v = 0; v < p; ++v) {
        for (std::int64_t i = 0; i < n; ++i) rhs[v] -= x(i, v) * l3[i] * e(i, k) * e(i, l);
        rhs[v] -= d(k, v) * w(v, l) + d(l, v) * w(v, k) + g2(kl, v) + r3[v] * w(v, k) * w(v, l);
      }
      const dense_vector solved = multiply(h_inverse, rhs);
      for (std::int64_t v = 0; v < p; ++v) d2w(v, kl) = solved[v];
    }
  }
  const dense_matrix d2eta = multiply(x, d2w);

  // dH_k = X^T diag(l3 o E_k) X + diag(D_k + r3 o W_k).
  std::vector<dense_matrix> dh;
  for (std::int64_t k = 0; k < count; ++k) {
    dense_vector weights(n), diagonal(p);
    for (std::int64_t i = 0; i < n; ++i) weights[i] = l3[i] * e(i, k);
    for (std::int64_t v = 0; v < p; ++v) diagonal[v] = d(k, v) + r3[v] * w(v, k);
    dh.push_back(weighted_cross_product(x, weights, diagonal));
  }

  // The leverages' derivatives, point by point.
  const dense_matrix u = multiply(h_inverse, transpose(x));
  dense_matrix leverage_jacobian(n, count), leverage_hessian(n, pairs);
  for (std::int64_t k = 0; k < count; ++k) {
    for (std::int64_t i = 0; i < n; ++i) {
      const dense_vector ui = column(u, i);
      leverage_jacobian(i, k) = -bilinear(ui, dh[k], ui);
    }
  }
  for (std::int64_t k = 0; k < count; ++k) {
    for (std::int64_t l = k; l < count; ++l) {
      const std::int64_t kl = packed_pair_index(k, l, count);
      // d2H_kl = X^T diag(l4 o E_k o E_l + l3 o d2eta_kl) X + diag(D2_kl
      // + T_k o W_l + T_l o W_k + r3 o d2w_kl + r4 o W_k o W_l).
      dense_vector weights(n), diagonal(p);
      for (std::int64_t i = 0; i < n; ++i) {
        weights[i] = l4[i] * e(i, k) * e(i, l) + l3[i] * d2eta(i, kl);
      }
      for (std::int64_t v = 0; v < p; ++v) {
        diagonal[v] = d2(kl, v) + t(k, v) * w(v, l) + t(l, v) * w(v, k) + r3[v] * d2w(v, kl) +
                      r4[v] * w(v, k) * w(v, l);
      }
      const dense_matrix d2h = weighted_cross_product(x, weights, diagonal);
      const dense_matrix between = multiply(multiply(dh[k], h_inverse), dh[l]);
      for (std::int64_t i = 0; i < n; ++i) {
        const dense_vector ui = column(u, i);
        leverage_hessian(i, kl) = 2.0L * bilinear(ui, between, ui) - bilinear(ui, d2h, ui);
      }
    }
  }

  quarn::n_array<double, 2> predictor_jacobian = to_doubles(e);
  quarn::n_array<double, 2> predictor_hessian = to_doubles(d2eta);
  quarn::n_array<double, 2> leverage_first = to_doubles(leverage_jacobian);
  terms.predictor_jacobian = predictor_jacobian;
  terms.predictor_hessian = predictor_hessian;
  terms.leverage_jacobian = leverage_first;

  quarn::scoped_allocator allocator;
  const aloocv::assembly_coefficients c = aloocv::compute_assembly_coefficients(allocator, terms);
  dense_vector leverage_curvature(pairs, 0.0L);  // sum over i of (l1~ b)_i d2h_kl,i
  for (std::int64_t kl = 0; kl < pairs; ++kl) {
    for (std::int64_t i = 0; i < n; ++i) {
      leverage_curvature[kl] += c.along_leverage[i] * leverage_hessian(i, kl);
    }
  }
  return aloocv::assemble(allocator, terms, c, to_doubles(leverage_curvature), gradient, hessian);
}

}  // namespace test_support

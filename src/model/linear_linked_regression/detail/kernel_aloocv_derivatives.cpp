#include "model/linear_linked_regression/detail/kernel_aloocv_derivatives.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory_resource>

#include "common/blas.h"
#include "common/numerics.h"
#include "common/scratch_memory.h"
#include "model/linear_linked_regression/detail/aloocv_derivatives.h"
#include "model/linear_linked_regression/detail/dense_products.h"
#include "model/regularizer.h"

namespace quarn::model::linear_linked_regression_detail {

namespace {

using vector_view = n_array_view<double, 1>;
using const_vector_view = n_array_view<const double, 1>;
using matrix_view = n_array_view<double, 2>;
using const_matrix_view = n_array_view<const double, 2>;

// The derivatives in the group penalties lambda of eta, of h and of the
// weighted sums of the second derivatives of h, written in theta into the
// assembly's terms.
class kernel_derivatives {
 public:
  kernel_derivatives(std::pmr::memory_resource& scratch, matrix_view blocks,
                     const kernel_derivative_inputs& in, aloocv_derivative_terms& terms,
                     const_vector_view u)
      : scratch_{scratch},
        blocks_{blocks},
        in_{in},
        terms_{terms},
        u_{u},
        n_{in.kernel.rows()},
        count_{in.penalties.size()} {}

  void compute(vector_view leverage_curvature) {
    form_projection();
    form_group_products();
    form_leverage_jacobian();
    form_pair_terms(leverage_curvature);
  }

 private:
  // Q = K - F^T F + V S^-1 V^T and R = I - W Q, both full.
  void form_projection() {
    q_ = block(projection_block);
    std::copy(in_.kernel.data(), in_.kernel.data() + in_.kernel.size(), q_.data());
    blas::syrk(fill_mode::lower, transpose::transpose, -1.0, in_.whitened_kernel, 1.0, q_);
    const auto rows = in_.unpenalized_rows;
    if (rows.cols() > 0) blas::syrk(fill_mode::lower, transpose::none, 1.0, rows, 1.0, q_);
    mirror_lower_triangle(q_);
    r_ = block(residual_block);
    const auto w = in_.loss_second_derivative;
    for (std::int64_t j = 0; j < n_; ++j) {
      for (std::int64_t i = 0; i < n_; ++i) r_(i, j) = (i == j ? 1.0 : 0.0) - w[i] * q_(i, j);
    }
  }

  // Per group k: M_k = R^T L_k, N_k = M_k R / lambda_k (both full),
  // a_k = L_k alpha, E_k = -R^T a_k / lambda_k and Lambda_k = l3 o E_k.
  void form_group_products() {
    a_ = scratch_matrix<double>(scratch_, n_, count_);
    e_ = scratch_matrix<double>(scratch_, n_, count_);
    lambda_e_ = scratch_matrix<double>(scratch_, n_, count_);
    const bool whole_kernel = count_ == 1 && !in_.design.has_fixed_penalties();
    for (std::int64_t k = 0; k < count_; ++k) {
      const double inverse = 1.0 / in_.penalties[k];
      const auto gram = in_.design.group_gram(k);
      if (whole_kernel) {
        form_whole_kernel_products(inverse);
      } else {
        blas::gemm(transpose::transpose, transpose::none, inverse, r_, gram, 0.0, m(k));
        blas::gemmt(fill_mode::lower, transpose::none, transpose::none, inverse, m(k), r_, 0.0,
                    nk(k));
      }
      mirror_lower_triangle(nk(k));
      blas::symv(fill_mode::lower, inverse, gram, in_.alpha, 0.0, a_.column(k));
      blas::gemv(transpose::transpose, -inverse, r_, a_.column(k), 0.0, e_.column(k));
      for (std::int64_t i = 0; i < n_; ++i) {
        lambda_e_(i, k) = terms_.loss_third_derivative[i] * e_(i, k);
      }
    }
  }

  // With one group holding every penalized variable L_1 = K, and then
  // M = R^T K = Q - C ((I + K W) C)^T with C = V S^-1/2 (M = Q without
  // unpenalized variables) and lambda N = X H^-1 D H^-1 X^T = Q - Q W Q:
  // n^2 m work and one rank-n update in place of two n x n products. N's
  // lower triangle is written.
  void form_whole_kernel_products(double inverse) {
    std::copy(q_.data(), q_.data() + q_.size(), m(0).data());
    const auto rows = in_.unpenalized_rows;
    if (rows.cols() > 0) {
      const auto spread = scratch_matrix<double>(scratch_, n_, rows.cols());  // (I + K W) C
      const auto weighted = scratch_matrix<double>(scratch_, n_, rows.cols());
      for (std::int64_t c = 0; c < rows.cols(); ++c) {
        for (std::int64_t i = 0; i < n_; ++i) {
          weighted(i, c) = in_.loss_second_derivative[i] * rows(i, c);
          spread(i, c) = rows(i, c);
        }
      }
      blas::symm(side::left, fill_mode::lower, 1.0, in_.kernel, weighted, 1.0, spread);
      blas::gemm(transpose::none, transpose::transpose, -1.0, rows, spread, 1.0, m(0));
    }
    const matrix_view root_q = block(work_block);
    for (std::int64_t j = 0; j < n_; ++j) {
      for (std::int64_t i = 0; i < n_; ++i) {
        root_q(i, j) = std::sqrt(in_.loss_second_derivative[i]) * q_(i, j);
      }
    }
    std::copy(q_.data(), q_.data() + q_.size(), nk(0).data());
    blas::syrk(fill_mode::lower, transpose::transpose, -inverse, root_q, inverse, nk(0));
  }

  // dh_k = -(Q o Q)(l3 o E_k) - diag(N_k), with (Q o Q) u kept for the pairs.
  void form_leverage_jacobian() {
    const matrix_view squares = block(work_block);  // Q o Q
    for (std::int64_t e = 0; e < q_.size(); ++e) squares.data()[e] = q_.data()[e] * q_.data()[e];
    const auto vectors = scratch_matrix<double>(scratch_, n_, count_ + 1);
    std::copy(lambda_e_.data(), lambda_e_.data() + lambda_e_.size(), vectors.data());
    std::copy(u_.begin(), u_.end(), vectors.column(count_).data());
    const auto products = scratch_matrix<double>(scratch_, n_, count_ + 1);
    blas::symm(side::left, fill_mode::lower, 1.0, squares, vectors, 0.0, products);
    dh_ = scratch_matrix<double>(scratch_, n_, count_);
    for (std::int64_t k = 0; k < count_; ++k) {
      for (std::int64_t i = 0; i < n_; ++i) dh_(i, k) = -products(i, k) - nk(k)(i, i);
    }
    squares_u_ = products.column(count_);
  }

  void form_pair_terms(vector_view leverage_curvature) {
    const auto l3 = terms_.loss_third_derivative;
    const auto l4 = terms_.loss_fourth_derivative;
    const auto w = in_.loss_second_derivative;

    // Psi = (Q U Q) o Q, lower triangle, and g_l = Psi Lambda_l: then
    // tr(U Q Lambda_k Q Lambda_l Q) = Lambda_k . g_l.
    const matrix_view scaled = block(work_block);  // U Q
    for (std::int64_t j = 0; j < n_; ++j) {
      for (std::int64_t i = 0; i < n_; ++i) scaled(i, j) = u_[i] * q_(i, j);
    }
    const matrix_view psi = block(psi_block);
    blas::gemmt(fill_mode::lower, transpose::none, transpose::none, 1.0, q_, scaled, 0.0, psi);
    for (std::int64_t j = 0; j < n_; ++j) {
      for (std::int64_t i = j; i < n_; ++i) psi(i, j) *= q_(i, j);
    }
    const auto g = scratch_matrix<double>(scratch_, n_, count_);
    blas::symm(side::left, fill_mode::lower, 1.0, psi, lambda_e_, 0.0, g);
    // c_k,j = sum_i u_i Q_ij N_k,ij: tr(U Q Lambda_k N_l) = Lambda_k . c_l.
    const auto c = scratch_matrix<double>(scratch_, n_, count_);
    for (std::int64_t k = 0; k < count_; ++k) {
      const matrix_view form = nk(k);
      for (std::int64_t j = 0; j < n_; ++j) c(j, k) = dot(scaled.column(j), form.column(j));
    }

    const auto cross = scratch_vector<double>(scratch_, n_);       // L_l W E_k, then the sum
    const auto transposed = scratch_vector<double>(scratch_, n_);  // L_k W E_l
    const auto weighted = scratch_vector<double>(scratch_, n_);
    const auto d2eta = scratch_vector<double>(scratch_, n_);
    for (std::int64_t k = 0; k < count_; ++k) {
      for (std::int64_t l = k; l < count_; ++l) {
        const std::int64_t kl = packed_pair_index(k, l, count_);
        const double lk = in_.penalties[k];
        const double ll = in_.penalties[l];
        // E_k^(l) / lambda_l + E_l^(k) / lambda_k.
        multiply_weighted_gram(l, e_.column(k), weighted, cross);
        multiply_weighted_gram(k, e_.column(l), weighted, transposed);
        for (std::int64_t i = 0; i < n_; ++i) {
          double sum = -cross[i] / ll - transposed[i] / lk;
          if (k == l) sum -= 2.0 * a_(i, k) / (lk * lk);
          cross[i] = sum;
          weighted[i] = l3[i] * e_(i, k) * e_(i, l);
        }
        // d2eta_kl = -Q (l3 o E_k o E_l) - R^T (sum above).
        blas::symv(fill_mode::lower, -1.0, q_, weighted, 0.0, d2eta);
        blas::gemv(transpose::transpose, -1.0, r_, cross, 1.0, d2eta);

        double traces = dot(lambda_e_.column(k), g.column(l)) +
                        dot(lambda_e_.column(k), c.column(l)) +
                        dot(lambda_e_.column(l), c.column(k));
        double inner = 0.0;  // tr(U (delta_kl N_k - M_k W N_l))
        const matrix_view product = m(k);
        const matrix_view form = nk(l);
        for (std::int64_t j = 0; j < n_; ++j) {
          double sum = 0.0;
          for (std::int64_t i = 0; i < n_; ++i) sum += u_[i] * product(i, j) * form(i, j);
          inner -= w[j] * sum;
        }
        if (k == l) {
          for (std::int64_t i = 0; i < n_; ++i) inner += u_[i] * nk(k)(i, i);
        }
        traces += inner / lk;
        double omega_term = 0.0;
        for (std::int64_t i = 0; i < n_; ++i) {
          omega_term += squares_u_[i] * (l4[i] * e_(i, k) * e_(i, l) + l3[i] * d2eta[i]);
        }
        const double curvature = 2.0 * traces - omega_term;
        write_pair(k, l, kl, d2eta, curvature, leverage_curvature);
      }
    }
    write_first_derivatives();
  }

  // out = L_g (W o v) = G_g (W o v) / lambda_g, through `weighted`.
  void multiply_weighted_gram(std::int64_t group, const_vector_view v, vector_view weighted,
                              vector_view out) const {
    const auto w = in_.loss_second_derivative;
    for (std::int64_t i = 0; i < n_; ++i) weighted[i] = w[i] * v[i];
    blas::symv(fill_mode::lower, 1.0 / in_.penalties[group], in_.design.group_gram(group), weighted,
               0.0, out);
  }

  // With lambda_k = theta_k^2: d/dtheta_k = 2 theta_k d/dlambda_k and
  // d2/dtheta_k dtheta_l = 4 theta_k theta_l d2/dlambda_k dlambda_l
  // + 2 delta_kl d/dlambda_k.
  void write_pair(std::int64_t k, std::int64_t l, std::int64_t kl, const_vector_view d2eta,
                  double curvature, vector_view leverage_curvature) const {
    const double theta_k = in_.hyperparameters[k];
    const double theta_l = in_.hyperparameters[l];
    const double factor = 4.0 * theta_k * theta_l;
    for (std::int64_t i = 0; i < n_; ++i) {
      terms_.predictor_hessian(i, kl) = factor * d2eta[i] + (k == l ? 2.0 * e_(i, k) : 0.0);
    }
    leverage_curvature[kl] = factor * curvature + (k == l ? 2.0 * dot(u_, dh_.column(k)) : 0.0);
  }

  void write_first_derivatives() const {
    for (std::int64_t k = 0; k < count_; ++k) {
      const double factor = 2.0 * in_.hyperparameters[k];
      for (std::int64_t i = 0; i < n_; ++i) {
        terms_.predictor_jacobian(i, k) = factor * e_(i, k);
        terms_.leverage_jacobian(i, k) = factor * dh_(i, k);
      }
    }
  }

  // The n x n blocks: Q, R, one for the products of a step, (Q U Q) o Q,
  // then M_k and N_k.
  static constexpr std::int64_t projection_block = 0;
  static constexpr std::int64_t residual_block = 1;
  static constexpr std::int64_t work_block = 2;
  static constexpr std::int64_t psi_block = 3;
  static constexpr std::int64_t first_group_block = 4;

  matrix_view block(std::int64_t index) const { return {blocks_.data() + index * n_ * n_, n_, n_}; }
  matrix_view m(std::int64_t k) const { return block(first_group_block + k); }
  matrix_view nk(std::int64_t k) const { return block(first_group_block + count_ + k); }

  std::pmr::memory_resource& scratch_;
  matrix_view blocks_;
  const kernel_derivative_inputs& in_;
  aloocv_derivative_terms& terms_;
  const_vector_view u_;
  std::int64_t n_;
  std::int64_t count_;
  matrix_view q_;
  matrix_view r_;
  matrix_view a_;
  matrix_view e_;          // E_k in lambda
  matrix_view lambda_e_;   // l3 o E_k
  matrix_view dh_;         // dh_k in lambda
  vector_view squares_u_;  // (Q o Q) u
};

}  // namespace

bool compute_kernel_aloocv_gradient_and_hessian(reusable_scratch& scratch,
                                                n_array_view<double, 2> blocks,
                                                const linear_loss_link& loss_link,
                                                const kernel_derivative_inputs& inputs,
                                                gradient_view gradient, hessian_view hessian) {
  scratch.rewind();
  const std::int64_t n = inputs.kernel.rows();
  const std::int64_t count = inputs.penalties.size();
  const std::int64_t pairs = packed_pair_count(count);
  aloocv_derivative_terms terms{};
  terms.loss_derivative = inputs.loss_derivative;
  terms.loss_second_derivative = inputs.loss_second_derivative;
  terms.leverages = inputs.leverages;
  terms.loss_third_derivative = scratch_vector<double>(scratch, n);
  terms.loss_fourth_derivative = scratch_vector<double>(scratch, n);
  terms.loo_loss_derivative = scratch_vector<double>(scratch, n);
  terms.loo_loss_second_derivative = scratch_vector<double>(scratch, n);
  if (!compute_loss_terms(loss_link, inputs.target_vector, inputs.linear_predictor,
                          inputs.loo_linear_predictor, terms)) {
    return false;
  }
  const assembly_coefficients c = compute_assembly_coefficients(scratch, terms);
  terms.leverage_jacobian = scratch_matrix<double>(scratch, n, count);
  terms.predictor_jacobian = scratch_matrix<double>(scratch, n, count);
  terms.predictor_hessian = scratch_matrix<double>(scratch, n, pairs);
  const auto leverage_curvature = scratch_vector<double>(scratch, pairs);
  if (count > 0) {
    kernel_derivatives{scratch, blocks, inputs, terms, c.along_leverage}.compute(
        leverage_curvature);
  }
  return assemble(scratch, terms, c, leverage_curvature, gradient, hessian);
}

}  // namespace quarn::model::linear_linked_regression_detail

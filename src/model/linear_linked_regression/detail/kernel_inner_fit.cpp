#include "model/linear_linked_regression/detail/kernel_inner_fit.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/blas.h"
#include "common/lapack.h"
#include "common/numerics.h"
#include "common/scoped_allocator.h"
#include "common/scratch_memory.h"

namespace quarn::model::linear_linked_regression_detail {

namespace {

using vector_view = n_array_view<double, 1>;
using const_vector_view = n_array_view<const double, 1>;
using matrix_view = n_array_view<double, 2>;
using const_matrix_view = n_array_view<const double, 2>;

// Damped steps of a fit that converges take a few dozen at most.
constexpr std::int64_t max_steps = 100;
// Steps shorter than this, relative to the linear predictor, change nothing
// that rounding does not.
constexpr double negligible_step = 0x1p-46;
// The smallest damping factor tried before a fit gives up.
constexpr double smallest_damping = 0x1p-30;
// Backtracking asks for this share of the decrease the slope promises, and
// forgives a rise within the rounding of F.
constexpr double sufficient_decrease = 1e-4;
constexpr double value_rounding = 8.0 * machine_epsilon;

// out := a K x + b out for K n x n (lower triangle read) and x with one
// or more columns.
void multiply_kernel(const_matrix_view K, const_matrix_view x, double a, double b,
                     matrix_view out) {
  blas::symm(side::left, fill_mode::lower, a, K, x, b, out);
}

// out := a X x + b out, or a X^T x + b out, for X n x m.
void multiply_columns(transpose trans, const_matrix_view X, const double* x, double a, double b,
                      double* out) {
  if (X.cols() == 0) {
    if (trans == transpose::none) {
      for (std::int64_t i = 0; i < X.rows(); ++i) out[i] *= b;
    }
    return;
  }
  blas::gemv<double>(trans, library_size(X.rows()), library_size(X.cols()), a, X.data(),
                     leading_dimension(X.rows()), x, 1, b, out, 1);
}

// x := (L L^T)^-1 x for the lower factor L.
void solve_with_factor(const_matrix_view L, matrix_view x) {
  if (L.rows() == 0 || x.cols() == 0) return;
  for (const transpose trans : {transpose::none, transpose::transpose}) {
    blas::trsm(side::left, fill_mode::lower, trans, diagonal_fill::non_unit, 1.0, L, x);
  }
}

// The sum of the losses at eta; +infinity where it is not defined.
double loss_sum(const linear_loss_link& loss_link, const_vector_view y, const_vector_view eta,
                vector_view losses) {
  if (!loss_link.compute_loss(y, eta, losses)) return std::numeric_limits<double>::infinity();
  const double sum = compensated_sum(losses);
  return is_finite(sum) ? sum : std::numeric_limits<double>::infinity();
}

}  // namespace

kernel_inner_fit::kernel_inner_fit(std::int64_t n, std::int64_t m)
    : n_{n},
      m_{m},
      alpha_{n},
      beta_{m},
      kernel_alpha_{n},
      eta_{n},
      l1_{n},
      l2_{n},
      root_{n},
      factor_{n, n},
      whitened_{n, m},
      unpenalized_factor_{m, m},
      step_alpha_{n},
      step_beta_{m},
      step_kernel_alpha_{n},
      step_eta_{n} {}

bool kernel_inner_fit::fit(const linear_loss_link& loss_link, n_array_view<const double, 1> y,
                           n_array_view<const double, 2> K, n_array_view<const double, 2> Xu,
                           n_array_view<const double, 1> alpha0,
                           n_array_view<const double, 1> beta0) {
  std::copy(alpha0.begin(), alpha0.end(), alpha_.begin());
  std::copy(beta0.begin(), beta0.end(), beta_.begin());
  // K alpha and eta move with the steps from here on.
  multiply_kernel(K, matrix_view{alpha_.data(), n_, 1}, 1.0, 0.0,
                  matrix_view{kernel_alpha_.data(), n_, 1});
  std::copy(kernel_alpha_.begin(), kernel_alpha_.end(), eta_.begin());
  multiply_columns(transpose::none, Xu, beta_.data(), 1.0, 1.0, eta_.data());
  steps_ = 0;
  bool last = false;  // the step just taken was the last one
  for (;;) {
    if (!evaluate_point(loss_link, y, K, Xu)) return false;
    if (last) return true;
    compute_newton_step(K, Xu);
    // F'(0) along the step: minus the squared Newton decrement.
    const double slope = dot(l1_, step_eta_) + dot(kernel_alpha_, step_alpha_);
    if (!is_finite(slope)) return false;
    if (largest_magnitude(step_eta_) <= negligible_step * std::max(1.0, largest_magnitude(eta_))) {
      return true;
    }
    if (++steps_ > max_steps) return false;
    // Relative to F itself: where columns that no penalty reaches separate
    // the classes, F falls towards 0 without end, by about half of itself a
    // step, and a floor on the rounding would take that run for a minimum.
    const double rounding = machine_epsilon * value_;
    double t = 1.0;
    if (std::abs(slope) <= rounding) {
      // The decrease left is below the rounding of F: the point is within
      // about the square root of rounding of the minimum, and the full step
      // (Newton converging quadratically) takes it to rounding.
      last = true;
    } else if (slope > 0.0) {
      return false;
    } else {
      const double allowance = value_rounding * std::abs(value_);
      while (!(value_along_step(loss_link, y, t) <=
               value_ + sufficient_decrease * t * slope + allowance)) {
        t *= 0.5;
        if (t < smallest_damping) return false;
      }
    }
    for (std::int64_t i = 0; i < n_; ++i) {
      alpha_[i] += t * step_alpha_[i];
      kernel_alpha_[i] += t * step_kernel_alpha_[i];
      eta_[i] += t * step_eta_[i];
    }
    for (std::int64_t j = 0; j < m_; ++j) beta_[j] += t * step_beta_[j];
  }
}

// The loss derivatives, F and the factors of B and S at (alpha, beta).
bool kernel_inner_fit::evaluate_point(const linear_loss_link& loss_link,
                                      n_array_view<const double, 1> y,
                                      n_array_view<const double, 2> K,
                                      n_array_view<const double, 2> Xu) {
  if (!loss_link.compute_loss_derivative(y, eta_, l1_) ||
      !loss_link.compute_loss_second_derivative(y, eta_, l2_)) {
    return false;
  }
  {
    scoped_allocator allocator;
    const auto losses = scratch_vector<double>(allocator, n_);
    value_ = loss_sum(loss_link, y, eta_, losses) + 0.5 * dot(alpha_, kernel_alpha_);
  }
  if (!is_finite(value_)) return false;

  for (std::int64_t i = 0; i < n_; ++i) root_[i] = std::sqrt(l2_[i]);
  for (std::int64_t j = 0; j < n_; ++j) {
    for (std::int64_t i = j; i < n_; ++i) factor_(i, j) = root_[i] * K(i, j) * root_[j];
    factor_(j, j) += 1.0;
  }
  if (lapack::potrf(fill_mode::lower, factor_) != 0) return false;
  if (m_ == 0) return true;
  for (std::int64_t c = 0; c < m_; ++c) {
    for (std::int64_t i = 0; i < n_; ++i) whitened_(i, c) = root_[i] * Xu(i, c);
  }
  blas::trsm(side::left, fill_mode::lower, transpose::none, diagonal_fill::non_unit, 1.0, factor_,
             whitened_);
  blas::syrk(fill_mode::lower, transpose::transpose, 1.0, whitened_, 0.0, unpenalized_factor_);
  return lapack::potrf(fill_mode::lower, unpenalized_factor_) == 0;
}

void kernel_inner_fit::compute_newton_step(n_array_view<const double, 2> K,
                                           n_array_view<const double, 2> Xu) {
  scoped_allocator allocator;
  // z = W eta - l' and the columns of W X_u, and Q_p times them,
  // K x - K S B^-1 S K x, together.
  const auto columns = scratch_matrix<double>(allocator, n_, 1 + m_);
  const auto projected = scratch_matrix<double>(allocator, n_, 1 + m_);
  const auto solved = scratch_matrix<double>(allocator, n_, 1 + m_);
  const auto z = columns.column(0);
  for (std::int64_t i = 0; i < n_; ++i) z[i] = l2_[i] * eta_[i] - l1_[i];
  for (std::int64_t c = 0; c < m_; ++c) {
    for (std::int64_t i = 0; i < n_; ++i) columns(i, 1 + c) = l2_[i] * Xu(i, c);
  }
  multiply_kernel(K, columns, 1.0, 0.0, projected);
  for (std::int64_t e = 0; e < solved.size(); ++e) {
    solved.data()[e] = root_[e % n_] * projected.data()[e];
  }
  solve_with_factor(factor_, solved);
  for (std::int64_t e = 0; e < solved.size(); ++e) solved.data()[e] *= root_[e % n_];
  multiply_kernel(K, solved, -1.0, 1.0, projected);

  const n_array_view<double, 1> eta_new = step_eta_;  // Q z, then the step
  std::copy(projected.data(), projected.data() + n_, eta_new.data());
  if (m_ > 0) {
    // V = X_u - Q_p W X_u, beta_new = S^-1 V^T z and eta_new = Q_p z + V beta_new.
    const matrix_view v{projected.data() + n_, n_, m_};
    for (std::int64_t e = 0; e < v.size(); ++e) v.data()[e] = Xu.data()[e] - v.data()[e];
    multiply_columns(transpose::transpose, v, z.data(), 1.0, 0.0, step_beta_.data());
    solve_with_factor(unpenalized_factor_, matrix_view{step_beta_.data(), m_, 1});
    multiply_columns(transpose::none, v, step_beta_.data(), 1.0, 1.0, eta_new.data());
    for (std::int64_t j = 0; j < m_; ++j) step_beta_[j] -= beta_[j];
  }
  for (std::int64_t i = 0; i < n_; ++i) step_alpha_[i] = z[i] - l2_[i] * eta_new[i] - alpha_[i];
  // The step in eta from the step in (alpha, beta), so that eta stays
  // K alpha + X_u beta along it.
  multiply_kernel(K, matrix_view{step_alpha_.data(), n_, 1}, 1.0, 0.0,
                  matrix_view{step_kernel_alpha_.data(), n_, 1});
  std::copy(step_kernel_alpha_.begin(), step_kernel_alpha_.end(), step_eta_.begin());
  multiply_columns(transpose::none, Xu, step_beta_.data(), 1.0, 1.0, step_eta_.data());
}

double kernel_inner_fit::value_along_step(const linear_loss_link& loss_link,
                                          n_array_view<const double, 1> y, double t) {
  scoped_allocator allocator;
  const auto eta = scratch_vector<double>(allocator, n_);
  const auto losses = scratch_vector<double>(allocator, n_);
  double penalty = 0.0;
  for (std::int64_t i = 0; i < n_; ++i) {
    eta[i] = eta_[i] + t * step_eta_[i];
    penalty += (alpha_[i] + t * step_alpha_[i]) * (kernel_alpha_[i] + t * step_kernel_alpha_[i]);
  }
  return loss_sum(loss_link, y, eta, losses) + 0.5 * penalty;
}

}  // namespace quarn::model::linear_linked_regression_detail

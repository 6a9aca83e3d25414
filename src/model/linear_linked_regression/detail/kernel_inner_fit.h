#pragma once

// The inner fit of the kernel form: the ridge-penalized loss minimized over
// the row space. With w_pen = D^-1 X_pen^T alpha and w_u = beta,
//   F(alpha, beta) = sum over i of l(y_i, eta_i) + alpha^T K alpha / 2,
//   eta = K alpha + X_u beta,
// equals the regularized loss of w, and its minimum is the loss's (there
// alpha = -l'). The Newton step of w maps to
//   eta_new = Q z,  alpha_new = z - W eta_new,  beta_new = S^-1 V^T z,
// with z = W eta - l', W = diag(l''), B = I + W^1/2 K W^1/2 = L L^T,
// Q = Q_p + V S^-1 V^T, Q_p = K - K W^1/2 B^-1 W^1/2 K, V = X_u - K W^1/2
// B^-1 W^1/2 X_u and S = X_u^T W V = C^T C, C = L^-1 W^1/2 X_u: one n x n
// factor a step, and no W^-1, so points where l'' underflows to 0 are
// fine. The steps are damped by backtracking on F, along which eta and alpha
// move linearly (each trial is O(n)), and the fit ends only once a step has
// nothing left that rounding does not swamp.

#include <cstdint>

#include "model/linear_linked_regression/linear_loss_link.h"
#include "n_array/n_array.h"

namespace quarn::model::linear_linked_regression_detail {

class kernel_inner_fit {
 public:
  // n points, m unpenalized variables.
  kernel_inner_fit(std::int64_t n, std::int64_t m);

  // Minimizes F from (alpha0, beta0) for K (n x n, both triangles) and
  // X_u (n x m); the start may alias alpha() and beta(). False when a loss
  // or its derivatives are not defined, B or S cannot be factored, or the
  // steps stop making progress.
  bool fit(const linear_loss_link& loss_link, n_array_view<const double, 1> y,
           n_array_view<const double, 2> K, n_array_view<const double, 2> Xu,
           n_array_view<const double, 1> alpha0, n_array_view<const double, 1> beta0);

  // At the end of the last successful fit:
  n_array_view<const double, 1> alpha() const noexcept { return alpha_; }
  n_array_view<const double, 1> beta() const noexcept { return beta_; }
  n_array_view<const double, 1> linear_predictor() const noexcept { return eta_; }
  n_array_view<const double, 1> loss_derivative() const noexcept { return l1_; }
  n_array_view<const double, 1> loss_second_derivative() const noexcept { return l2_; }
  n_array_view<const double, 1> root_curvature() const noexcept { return root_; }  // W^1/2
  n_array_view<const double, 2> factor() const noexcept { return factor_; }        // L, lower
  n_array_view<const double, 2> whitened_unpenalized() const noexcept { return whitened_; }  // C
  n_array_view<const double, 2> unpenalized_factor() const noexcept {  // of S, lower
    return unpenalized_factor_;
  }
  double value() const noexcept { return value_; }
  // Newton steps of the last fit.
  std::int64_t steps() const noexcept { return steps_; }

 private:
  bool evaluate_point(const linear_loss_link& loss_link, n_array_view<const double, 1> y,
                      n_array_view<const double, 2> K, n_array_view<const double, 2> Xu);
  void compute_newton_step(n_array_view<const double, 2> K, n_array_view<const double, 2> Xu);
  // F at eta + t d_eta, alpha + t d_alpha; +infinity where a loss is not defined.
  double value_along_step(const linear_loss_link& loss_link, n_array_view<const double, 1> y,
                          double t);

  std::int64_t n_;
  std::int64_t m_;
  n_array<double, 1> alpha_;
  n_array<double, 1> beta_;
  n_array<double, 1> kernel_alpha_;  // K alpha
  n_array<double, 1> eta_;
  n_array<double, 1> l1_;
  n_array<double, 1> l2_;
  n_array<double, 1> root_;
  n_array<double, 2> factor_;
  n_array<double, 2> whitened_;
  n_array<double, 2> unpenalized_factor_;
  double value_ = 0.0;
  std::int64_t steps_ = 0;
  // The Newton step from the current point.
  n_array<double, 1> step_alpha_;
  n_array<double, 1> step_beta_;
  n_array<double, 1> step_kernel_alpha_;  // K d_alpha
  n_array<double, 1> step_eta_;
};

}  // namespace quarn::model::linear_linked_regression_detail

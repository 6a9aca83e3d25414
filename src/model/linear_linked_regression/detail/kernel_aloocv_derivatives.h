#pragma once

// Exact gradient and Hessian of the approximate leave-one-out loss in the
// kernel form, from n x n matrices only. Derivatives are taken in the group
// penalties lambda_k = theta_k^2 and turned into theta at the end, before the
// assembly that every form shares (aloocv_derivatives.h). With W = diag(l''),
// Q = X H^-1 X^T, R = I - W Q, L_k = G_k / lambda_k and a_k = L_k alpha (the
// part of eta that group k carries), the penalized rows of H^-1 X^T being
// D^-1 X^T R:
//   E_k = deta/dlambda_k = -R^T a_k / lambda_k,
//   dh_k = -(Q o Q)(l3 o E_k) - diag(N_k),  N_k = R^T L_k R / lambda_k,
//   d2eta_kl = -Q (l3 o E_k o E_l) - R^T (E_k^(l) / lambda_l + E_l^(k) / lambda_k),
// where E_k^(l) = -delta_kl a_k / lambda_k - L_l W E_k is the part of E_k
// that group l's columns carry, and with Lambda_k = diag(l3 o E_k),
// M_k = R^T L_k, omega_kl = l4 o E_k o E_l + l3 o d2eta_kl and the
// assembly's weights u, the one sum of the second derivatives of h it needs:
//   sum_i u_i d2h_kl,i = 2 tr(U [Q Lambda_k Q Lambda_l Q + Q Lambda_k N_l
//       + N_k Lambda_l Q + delta_kl N_k / lambda_k - M_k W N_l / lambda_k])
//       - ((Q o Q) u)^T omega_kl.
// Each trace is O(n^2) a pair once M_k and N_k (two n x n products a group)
// and Q U Q are formed.

#include "common/reusable_scratch.h"
#include "model/linear_linked_regression/detail/kernel_design.h"
#include "model/linear_linked_regression/linear_loss_link.h"
#include "n_array/n_array.h"
#include "optimization/objective.h"

namespace quarn::model::linear_linked_regression_detail {

// The state of a kernel-form evaluation at the end of its inner fit, read
// only.
struct kernel_derivative_inputs {
  const kernel_design& design;
  n_array_view<const double, 1> target_vector;
  n_array_view<const double, 1> hyperparameters;  // theta, one per group
  n_array_view<const double, 1> penalties;        // lambda_k = theta_k^2
  n_array_view<const double, 1> alpha;
  n_array_view<const double, 1> linear_predictor;  // eta = K alpha + X_u beta
  n_array_view<const double, 1> loo_linear_predictor;
  n_array_view<const double, 1> loss_derivative;
  n_array_view<const double, 1> loss_second_derivative;
  n_array_view<const double, 1> leverages;
  n_array_view<const double, 2> kernel;  // K, both triangles
  // F = L^-1 W^1/2 K and the n x m rows of V S^-1/2, with Q = K - F^T F +
  // (V S^-1/2)(V S^-1/2)^T.
  n_array_view<const double, 2> whitened_kernel;
  n_array_view<const double, 2> unpenalized_rows;
};

// The n x n blocks that an evaluation with K groups works in: Q, R, one for
// intermediate products, (Q U Q) o Q, and M_k and N_k for every group.
constexpr std::int64_t kernel_derivative_blocks(std::int64_t groups) noexcept {
  return 4 + 2 * groups;
}

// The gradient (K) and the lower triangle of the K x K Hessian in theta;
// false when a loss derivative is not defined or an entry is not finite.
// `blocks` (n x n kernel_derivative_blocks(K)) receives the n x n arrays,
// so that a caller that keeps it touches no fresh memory after the first
// evaluation; the smaller arrays come from `scratch`, which is rewound
// first.
bool compute_kernel_aloocv_gradient_and_hessian(reusable_scratch& scratch,
                                                n_array_view<double, 2> blocks,
                                                const linear_loss_link& loss_link,
                                                const kernel_derivative_inputs& inputs,
                                                gradient_view gradient, hessian_view hessian);

}  // namespace quarn::model::linear_linked_regression_detail

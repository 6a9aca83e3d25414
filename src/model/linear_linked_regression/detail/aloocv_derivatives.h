#pragma once

// Exact first and second derivatives of the approximate leave-one-out loss
// in the hyperparameters theta. The fitted weights w(theta) are known only
// through the stationarity of the regularized loss, so their derivatives,
// and those of the linear predictor, the inner Hessian and the leverages,
// come from differentiating that condition implicitly. Pairs of
// hyperparameters (k <= l) are packed in the order of packed_pair_index.

#include <memory_resource>

#include "common/reusable_scratch.h"
#include "model/linear_linked_regression/linear_loss_link.h"
#include "model/regularizer.h"
#include "n_array/n_array.h"
#include "optimization/objective.h"

namespace quarn::model::linear_linked_regression_detail {

// The state of a leave-one-out evaluation (n points, p variables), read only.
struct aloocv_derivative_inputs {
  n_array_view<const double, 2> feature_matrix;  // X, n x p
  n_array_view<const double, 1> target_vector;   // y, coded -1/+1
  n_array_view<const double, 1> hyperparameters;
  n_array_view<const double, 1> weights;               // w
  n_array_view<const double, 1> linear_predictor;      // eta = X w
  n_array_view<const double, 1> loo_linear_predictor;  // eta~
  n_array_view<const double, 1> loss_derivative;       // l1 at eta
  n_array_view<const double, 1> loss_second_derivative;
  n_array_view<const double, 2> cholesky_factor;  // L, p x p lower, L L^T = H
  n_array_view<const double, 1> leverages;        // h
};

// Per-point quantities and their derivatives, column-major: n rows, one
// column per hyperparameter (K) or per packed pair (P).
struct aloocv_derivative_terms {
  n_array_view<const double, 1> loss_derivative;
  n_array_view<const double, 1> loss_second_derivative;
  n_array_view<double, 1> loss_third_derivative;
  n_array_view<double, 1> loss_fourth_derivative;
  n_array_view<double, 1> loo_loss_derivative;  // at eta~
  n_array_view<double, 1> loo_loss_second_derivative;
  n_array_view<const double, 1> leverages;
  n_array_view<double, 2> leverage_jacobian;   // n x K
  n_array_view<double, 2> predictor_jacobian;  // n x K
  n_array_view<double, 2> predictor_hessian;   // n x P
};

// l3 and l4 at eta and l1~ and l2~ at the leave-one-out predictors, into
// the arrays of `terms`; false when one is not defined.
bool compute_loss_terms(const linear_loss_link& loss_link, n_array_view<const double, 1> y,
                        n_array_view<const double, 1> eta, n_array_view<const double, 1> loo_eta,
                        aloocv_derivative_terms& terms);

// The per-point coefficients of the assembly: deta~ = a deta + b dh, so the
// gradient weighs deta by l1~ a and dh by l1~ b, and c1, c2, c3 weigh the
// products of the first derivatives in the Hessian.
struct assembly_coefficients {
  n_array_view<double, 1> along_predictor;  // l1~ a
  n_array_view<double, 1> along_leverage;   // l1~ b
  n_array_view<double, 1> c1;
  n_array_view<double, 1> c2;
  n_array_view<double, 1> c3;
};

// The coefficients from the per-point terms of `terms` (the loss
// derivatives and the leverages), in arrays from `scratch`.
assembly_coefficients compute_assembly_coefficients(std::pmr::memory_resource& scratch,
                                                    const aloocv_derivative_terms& terms);

// The gradient and the lower triangle of the Hessian from the first
// derivatives of eta and h, the second derivatives of eta, and
// `leverage_curvature`, the packed sums over i of (l1~ b)_i d2h_kl,i; false
// when an entry is not finite. Every form of the objective ends here.
bool assemble(std::pmr::memory_resource& scratch, const aloocv_derivative_terms& terms,
              const assembly_coefficients& c, n_array_view<const double, 1> leverage_curvature,
              gradient_view gradient, hessian_view hessian);

// The gradient (K) and the lower triangle of the K x K Hessian of
// sum over i of l(y_i, eta~_i); false when a loss or regularizer derivative
// is not defined or an entry is not finite. Neither the per-point second
// derivatives of the leverages nor d2H_kl are formed: the assembly needs
// only the former's sums weighted by l1~ b, which come from traces of p x p
// matrices (aloocv_derivatives.cpp), so the cost does not grow with the
// number of pairs. Every scratch array comes from `scratch`, which is
// rewound first.
bool compute_aloocv_gradient_and_hessian(reusable_scratch& scratch,
                                         const linear_loss_link& loss_link,
                                         const regularizer& regularizer,
                                         const aloocv_derivative_inputs& inputs,
                                         gradient_view gradient, hessian_view hessian);

}  // namespace quarn::model::linear_linked_regression_detail

#pragma once

// The kernel form of the approximate leave-one-out objective: for a ridge
// penalty, every quantity of an evaluation is an n x n expression, so where
// columns outnumber rows it costs about n^3 an evaluation (after n^2 p for
// the Grams of a fit) where the primal form costs p^3. With
// B = I + W^1/2 K W^1/2 = L L^T and F = L^-1 W^1/2 K, the leverages are
// h = diag(Q), Q = K - F^T F + V S^-1 V^T (kernel_inner_fit.h), and the
// weights are recovered once a point, w_pen = D^-1 X_pen^T alpha, w_u = beta.
// It serves a point where every group's penalty theta_k^2 is a positive
// double and K is finite. A penalty beyond the doubles leaves the point
// undefined, as it does in the primal form; a penalty of 0 or a K that is
// not finite hands the point to the primal form.

#include <cstdint>
#include <memory>

#include "common/reusable_scratch.h"
#include "model/linear_linked_regression/detail/kernel_design.h"
#include "model/linear_linked_regression/detail/kernel_inner_fit.h"
#include "model/linear_linked_regression/linear_loss_link.h"
#include "model/regularizer.h"
#include "n_array/n_array.h"
#include "optimization/objective.h"

namespace quarn::model::linear_linked_regression_detail {

class kernel_aloocv_form {
 public:
  enum class outcome {
    fitted,      // every quantity is at theta
    undefined,   // the objective is not defined at theta
    not_served,  // the form has no expression at theta
  };

  // X (n x p) and y are views of data that the caller keeps alive.
  kernel_aloocv_form(const variable_mapping& mapping, n_array_view<const double, 2> X,
                     n_array_view<const double, 1> y);

  // The inner fit at theta from the warm start, then the leverages, the
  // leave-one-out predictors and the weights.
  outcome update(const linear_loss_link& loss_link, point_view theta);
  // The fit of the last update starts the following ones.
  void keep_warm_start();
  // At the theta of the last update, which was fitted.
  bool compute_gradient_and_hessian(const linear_loss_link& loss_link, gradient_view gradient,
                                    hessian_view hessian);

  n_array_view<const double, 1> leverages() const noexcept { return leverages_; }
  n_array_view<const double, 1> loo_linear_predictor() const noexcept {
    return loo_linear_predictor_;
  }
  n_array_view<const double, 1> weights() const noexcept { return weights_; }
  const kernel_inner_fit& inner_fit() const noexcept { return fit_; }

 private:
  void compute_leverages();

  kernel_design design_;
  n_array_view<const double, 1> target_vector_;
  n_array<double, 1> hyperparameters_;
  n_array<double, 1> penalties_;  // theta_k^2
  n_array<double, 2> kernel_;
  kernel_inner_fit fit_;
  n_array<double, 1> warm_alpha_;
  n_array<double, 1> warm_beta_;
  n_array<double, 2> whitened_kernel_;   // F = L^-1 W^1/2 K
  n_array<double, 2> unpenalized_rows_;  // V S^-1/2, n x m
  n_array<double, 1> leverages_;
  n_array<double, 1> loo_linear_predictor_;
  n_array<double, 1> weights_;
  n_array<double, 2> derivative_blocks_;
  reusable_scratch derivative_scratch_;
};

// The kernel form for these data where it serves the regularizer (a ridge
// penalty) and is the cheaper form (aloocv_form.h), or the one a test
// forces; otherwise null, and the primal form serves every point.
std::unique_ptr<kernel_aloocv_form> make_kernel_form_if_cheaper(const regularizer& regularizer,
                                                                n_array_view<const double, 2> X,
                                                                n_array_view<const double, 1> y);

}  // namespace quarn::model::linear_linked_regression_detail

#pragma once

// The approximate leave-one-out cross-validation loss of the logistic model
// as a function of its regularizer's hyperparameters theta. Each new theta
// refits the weights w on all data (an inner trust-region search over the
// regularized loss) and predicts every point from a one-step Newton
// correction of that fit with the point left out:
//   h_i = x_i^T H^-1 x_i,  eta~_i = eta_i + h_i l'_i / (1 - h_i l''_i),
//   ALO(theta) = sum over i of l(y_i, eta~_i).
// Its gradient and Hessian in theta are exact (aloocv_derivatives.h). Where
// the kernel form is cheaper (aloocv_form.h) it serves every point it has an
// expression for (kernel_aloocv_form.h), and the primal form below the rest.
//
// The primal form's inner fit stops within its optimizer's tolerance, and what it leaves
// of the stationarity condition moves the criterion, which is not stationary
// in w, at first order: noise that an outer search near its optimum would
// chase. So each fit ends with one more Newton step, from the factor of the
// Hessian that the leverages need anyway; Newton converging quadratically,
// that step removes the noise.

#include <cstdint>
#include <memory>
#include <optional>

#include "common/reusable_scratch.h"
#include "model/linear_linked_regression/detail/aloocv_derivatives.h"
#include "model/linear_linked_regression/detail/kernel_aloocv_form.h"
#include "model/linear_linked_regression/detail/loss_objective.h"
#include "model/linear_linked_regression/linear_loss_link.h"
#include "model/regularizer.h"
#include "n_array/n_array.h"
#include "optimization/objective.h"
#include "optimization/optimization_result.h"
#include "optimization/point_cache_key.h"
#include "optimization/trust_region_optimizer.h"

namespace quarn::model::linear_linked_regression_detail {

inline constexpr const char* aloocv_objective_source_path =
    "src/model/linear_linked_regression/detail/aloocv_objective.cpp";
inline constexpr int termination_condition_line = 50;

class aloocv_objective final : public optimization_objective_helper {
 public:
  // X is the normalized design (n x p, bias column included), y the targets
  // coded -1/+1; both are taken over (their buffers move when they live on
  // the default memory resource, otherwise they are copied).
  aloocv_objective(std::shared_ptr<trust_region_optimizer> weight_optimizer,
                   std::shared_ptr<linear_loss_link> loss_link,
                   std::shared_ptr<const regularizer> regularizer, n_array<double, 2>&& X,
                   n_array<double, 1>&& y);
  // The inner objective reads this object's data through views.
  aloocv_objective(const aloocv_objective&) = delete;
  aloocv_objective& operator=(const aloocv_objective&) = delete;

  bool compute_value(point_view theta, double* value) override;
  // Moves the warm start of the next inner fits to the weights at theta.
  void on_iteration(double value, point_view theta, const_gradient_view gradient,
                    const_hessian_view hessian) override;
  bool compute_gradient_and_hessian(point_view theta, gradient_view gradient,
                                    hessian_view hessian) override;

  // Brings every cache to theta: the inner fit, the Cholesky factor of its
  // Hessian, the leverages and the leave-one-out predictors. A repeated
  // theta costs nothing and gives the same answer.
  bool update(point_view theta);
  // The primal form's inner fit alone; true when its result is usable. An
  // optimizer error makes theta unusable; any other failure (an allocation,
  // a signal that stops the inner search) passes to the caller of the
  // evaluation. A fit from zero weights (the first one) starts one
  // Newton step from there.
  bool fit_weights(point_view theta);

  // The weights of the most recent inner fit that returned a result.
  n_array_view<const double, 1> inner_weights() const noexcept { return inner_result_.x; }
  n_array_view<const double, 1> leverages() const noexcept { return leverages_; }
  n_array_view<const double, 1> loo_linear_predictor() const noexcept {
    return loo_linear_predictor_;
  }
  // The state of the last update, as the derivative evaluations read it,
  // where the primal form served it.
  aloocv_derivative_inputs derivative_inputs() const noexcept;
  // Whether the kernel form serves the points it has an expression for.
  bool uses_kernel_form() const noexcept { return kernel_form_ != nullptr; }
  const std::shared_ptr<linear_loss_link>& shared_loss_link() const noexcept { return loss_link_; }
  const std::shared_ptr<const regularizer>& shared_regularizer() const noexcept {
    return regularizer_;
  }

 private:
  bool refresh_inner_derivatives();
  // The start of an inner fit: the warm start, or one Newton step from zero
  // weights when it is zero, written to `start`.
  n_array_view<const double, 1> start_of_fit(n_array_view<double, 1> start);
  // Factors the inner Hessian into cholesky_factor_; false when it is not
  // positive definite.
  bool factor_inner_hessian();
  // One Newton step from the inner fit with the factor of its Hessian, kept
  // only where it is safe for every penalty, the smoothed non-convex ones
  // among them: the value decreases and the Hessian at the new weights is
  // positive definite. The factor then belongs to the weights kept. False
  // where the step was kept and the next one still promises a large share
  // of the value: the loss running towards 0 along unpenalized columns that
  // separate the classes, which no minimizer ends.
  bool polish_inner_fit();
  // The loss objective and the arrays of the primal form, made when it
  // first serves a point.
  void prepare_primal_form();
  // The kernel form's update; its inner fit's weights become the inner
  // result's.
  kernel_aloocv_form::outcome update_kernel_form(point_view theta);

  std::shared_ptr<trust_region_optimizer> weight_optimizer_;
  std::shared_ptr<linear_loss_link> loss_link_;
  std::shared_ptr<const regularizer> regularizer_;
  n_array<double, 2> feature_matrix_;
  n_array<double, 1> target_vector_;
  point_cache_key hyperparameters_;  // the key of every cache below
  std::optional<loss_objective> inner_objective_;
  n_array<double, 1> warm_start_;
  optimization_result inner_result_;  // `converged` says whether the caches are usable
  n_array<double, 2> cholesky_factor_;
  n_array<double, 2> row_block_;  // rows of X for the leverages, where they are one range
  n_array<double, 1> leverages_;
  n_array<double, 1> loo_linear_predictor_;
  reusable_scratch derivative_scratch_;  // kept so that evaluations take no fresh memory
  std::unique_ptr<kernel_aloocv_form> kernel_form_;  // null where the primal form is cheaper
  bool kernel_point_ = false;                        // the kernel form holds the last update
  // Whether the primal form's BLAS calls run single-threaded: where it splits
  // its passes over the rows itself, or where they are too small for threads
  // (passes_use_blas_threads).
  bool single_threaded_blas_;
};

std::unique_ptr<aloocv_objective> make_aloocv_objective(
    std::shared_ptr<trust_region_optimizer> weight_optimizer,
    std::shared_ptr<linear_loss_link> loss_link, std::shared_ptr<const regularizer>&& regularizer,
    n_array<double, 2>&& X, n_array<double, 1>&& y);

}  // namespace quarn::model::linear_linked_regression_detail

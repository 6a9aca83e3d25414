#include "model/linear_linked_regression/detail/aloocv_objective.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "common/blas.h"
#include "common/lapack.h"
#include "common/large_matrix.h"
#include "common/numerics.h"
#include "common/panic.h"
#include "common/platform/blas_threads.h"
#include "common/scoped_allocator.h"
#include "common/scratch_memory.h"
#include "model/linear_linked_regression/detail/aloocv_derivatives.h"
#include "model/linear_linked_regression/detail/dense_products.h"
#include "optimization/optimizer_errors.h"

namespace quarn::model::linear_linked_regression_detail {

namespace {

// The array itself when it lives on the default memory resource, otherwise
// a copy there.
template <class Array>
Array on_default_resource(Array&& array) {
  Array adopted;
  adopted = std::move(array);
  return adopted;
}

// step := -H^-1 g from the lower Cholesky factor L of H (p x p, leading
// dimension p). Returns the decrease that the quadratic model predicts for
// the step, g^T H^-1 g / 2 = |L^-1 g|^2 / 2.
double newton_step(n_array_view<const double, 2> factor, n_array_view<const double, 1> gradient,
                   n_array_view<double, 1> step) {
  std::transform(gradient.begin(), gradient.end(), step.begin(), [](double g) { return -g; });
  blas::trsv(fill_mode::lower, transpose::none, diagonal_fill::non_unit, factor, step);
  const double predicted = 0.5 * squared_norm(step);
  blas::trsv(fill_mode::lower, transpose::transpose, diagonal_fill::non_unit, factor, step);
  return predicted;
}

// Where columns that no penalty reaches separate the classes, the loss falls
// towards 0 along them without end, and each Newton step lowers the value by
// about half and promises as much again. Near a minimizer, the promise left
// after a Newton step is far below this share of the value.
constexpr double runaway_decrease = 0.125;

optimization_result empty_result() {
  optimization_result result;
  result.relative_value_change = std::numeric_limits<double>::quiet_NaN();
  result.scaled_gradient_max = std::numeric_limits<double>::quiet_NaN();
  return result;
}

}  // namespace

aloocv_objective::aloocv_objective(std::shared_ptr<trust_region_optimizer> weight_optimizer,
                                   std::shared_ptr<linear_loss_link> loss_link,
                                   std::shared_ptr<const regularizer> regularizer,
                                   n_array<double, 2>&& X, n_array<double, 1>&& y)
    : weight_optimizer_{std::move(weight_optimizer)},
      loss_link_{std::move(loss_link)},
      regularizer_{std::move(regularizer)},
      feature_matrix_{on_default_resource(std::move(X))},
      target_vector_{on_default_resource(std::move(y))},
      hyperparameters_{regularizer_->num_hyperparameters()},
      warm_start_{feature_matrix_.cols()},
      inner_result_{empty_result()},
      leverages_{feature_matrix_.rows()},
      loo_linear_predictor_{feature_matrix_.rows()},
      kernel_form_{make_kernel_form_if_cheaper(*regularizer_, feature_matrix_, target_vector_)},
      single_threaded_blas_{
          !passes_use_blas_threads(feature_matrix_.rows(), feature_matrix_.cols())} {
  std::fill(warm_start_.begin(), warm_start_.end(), 0.0);
  if (kernel_form_ == nullptr) prepare_primal_form();
}

void aloocv_objective::prepare_primal_form() {
  if (inner_objective_.has_value()) return;
  inner_objective_.emplace(loss_link_, regularizer_, feature_matrix_, target_vector_);
  cholesky_factor_ = n_array<double, 2>{feature_matrix_.cols(), feature_matrix_.cols()};
  row_block_ = make_large_matrix(row_block_size(feature_matrix_.rows(), feature_matrix_.cols()),
                                 feature_matrix_.cols());
}

bool aloocv_objective::fit_weights(point_view theta) {
  prepare_primal_form();
  inner_result_.converged = false;
  inner_objective_->set_hyperparameters(theta);
  try {
    scoped_allocator allocator;
    const auto start = scratch_vector<double>(allocator, warm_start_.size());
    inner_result_ = optimize(*weight_optimizer_, *inner_objective_, start_of_fit(start));
  } catch (const optimizer_error&) {
    return false;
  }
  inner_result_.converged = inner_result_.positive_definite && refresh_inner_derivatives();
  return inner_result_.converged;
}

// A search that ended early may have last evaluated the loss at a trial
// point; the leave-one-out predictors need the linear predictor, the loss
// derivatives and the Hessian at the returned weights.
bool aloocv_objective::refresh_inner_derivatives() {
  if (inner_objective_->weights_match(inner_result_.x)) return true;
  return inner_objective_->compute_gradient_and_hessian(
      inner_result_.x, inner_result_.gradient,
      static_cast<n_array_view<double, 2>>(inner_result_.hessian));
}

// From zero weights the inner search would creep out from its smallest
// radius; the Newton step from there is a start of the right size.
n_array_view<const double, 1> aloocv_objective::start_of_fit(n_array_view<double, 1> start) {
  if (std::any_of(warm_start_.begin(), warm_start_.end(), [](double w) { return w != 0.0; })) {
    return warm_start_;
  }
  const std::int64_t p = warm_start_.size();
  scoped_allocator allocator;
  const auto gradient = scratch_vector<double>(allocator, p);
  std::fill(start.begin(), start.end(), 0.0);
  double value = 0.0;
  if (p == 0 ||
      !inner_objective_->compute_value_gradient_hessian(start, &value, gradient,
                                                        cholesky_factor_) ||
      lapack::potrf(fill_mode::lower, cholesky_factor_) != 0) {
    return warm_start_;
  }
  newton_step(cholesky_factor_, gradient, start);
  double stepped = 0.0;
  if (!inner_objective_->compute_value(start, &stepped) || !(stepped < value)) return warm_start_;
  return start;
}

bool aloocv_objective::factor_inner_hessian() {
  const std::int64_t p = feature_matrix_.cols();
  copy_lower_triangle(p, inner_result_.hessian.data(), cholesky_factor_.data());
  return lapack::potrf(fill_mode::lower, cholesky_factor_) == 0;
}

bool aloocv_objective::polish_inner_fit() {
  const std::int64_t p = feature_matrix_.cols();
  if (p == 0) return true;
  scoped_allocator allocator;
  const auto polished = scratch_vector<double>(allocator, p);
  const double predicted = newton_step(cholesky_factor_, inner_result_.gradient, polished);
  if (!(predicted > 0.0)) return true;  // stationary to the last digit
  for (std::int64_t j = 0; j < p; ++j) polished[j] += inner_result_.x[j];
  const auto hessian = static_cast<n_array_view<double, 2>>(inner_result_.hessian);
  // A decrease larger than the rounding of the value must show; a smaller one
  // (a search that ended within that rounding of its optimum, with a gradient
  // still left) cannot, and the value may then only not rise beyond it.
  const double rounding = 4.0 * machine_epsilon * std::abs(inner_result_.value);
  const double allowed_rise = predicted > rounding ? 0.0 : rounding;
  double value = 0.0;
  if (inner_objective_->compute_value(polished, &value) &&
      value < inner_result_.value + allowed_rise &&
      inner_objective_->compute_gradient_and_hessian(polished, inner_result_.gradient, hessian) &&
      factor_inner_hessian()) {
    std::copy(polished.begin(), polished.end(), inner_result_.x.begin());
    inner_result_.value = value;
    // The promise of the next step, written to this one's scratch.
    return newton_step(cholesky_factor_, inner_result_.gradient, polished) <
           runaway_decrease * std::abs(value);
  }
  // Back to the fit's own weights, where every one of these succeeded.
  inner_objective_->compute_gradient_and_hessian(inner_result_.x, inner_result_.gradient, hessian);
  factor_inner_hessian();
  return true;
}

bool aloocv_objective::update(point_view theta) {
  if (hyperparameters_.matches(theta)) return inner_result_.converged;
  hyperparameters_.store(theta);
  if (kernel_form_ != nullptr &&
      update_kernel_form(theta) != kernel_aloocv_form::outcome::not_served) {
    return inner_result_.converged;
  }
  kernel_point_ = false;
  const platform::single_threaded_blas single_threaded{single_threaded_blas_};
  if (!fit_weights(theta)) return false;
  if (!factor_inner_hessian()) {
    inner_result_.converged = false;
    return false;
  }
  if (!polish_inner_fit()) {
    inner_result_.converged = false;
    return false;
  }

  const std::int64_t n = feature_matrix_.rows();
  // h_i = x_i^T H^-1 x_i = |L^-1 x_i|^2.
  whitened_squared_norms(feature_matrix_, cholesky_factor_, row_block_, leverages_);
  const auto eta = inner_objective_->linear_predictor();
  const auto l1 = inner_objective_->loss_derivative();
  const auto l2 = inner_objective_->loss_second_derivative();
  for (std::int64_t i = 0; i < n; ++i) {
    const double h = leverages_[i];
    loo_linear_predictor_[i] = (h * l1[i]) / (1.0 - h * l2[i]) + eta[i];
  }
  return true;
}

kernel_aloocv_form::outcome aloocv_objective::update_kernel_form(point_view theta) {
  kernel_point_ = true;
  inner_result_.converged = false;
  const auto outcome = kernel_form_->update(*loss_link_, theta);
  if (outcome != kernel_aloocv_form::outcome::fitted) return outcome;
  const auto copy = [](n_array_view<const double, 1> from, n_array<double, 1>& to) {
    if (to.size() != from.size()) to = n_array<double, 1>{from.size()};
    std::copy(from.begin(), from.end(), to.begin());
  };
  copy(kernel_form_->weights(), inner_result_.x);
  copy(kernel_form_->leverages(), leverages_);
  copy(kernel_form_->loo_linear_predictor(), loo_linear_predictor_);
  inner_result_.value = kernel_form_->inner_fit().value();
  inner_result_.positive_definite = true;
  inner_result_.converged = true;
  return outcome;
}

bool aloocv_objective::compute_value(point_view theta, double* value) {
  if (!update(theta)) return false;
  scoped_allocator allocator;
  const auto losses = scratch_vector<double>(allocator, target_vector_.size());
  if (!compute_pointwise(*loss_link_, &linear_loss_link::compute_loss, target_vector_,
                         loo_linear_predictor_, losses)) {
    return false;
  }
  *value = compensated_sum(losses);
  return is_finite(*value);
}

void aloocv_objective::on_iteration(double /*value*/, point_view theta,
                                    const_gradient_view /*gradient*/,
                                    const_hessian_view /*hessian*/) {
  update(theta);
  if (!inner_result_.converged) {
    panic("termination condition not satisfied", termination_condition_line,
          aloocv_objective_source_path);
  }
  warm_start_ = inner_result_.x;
  if (kernel_point_) kernel_form_->keep_warm_start();
}

bool aloocv_objective::compute_gradient_and_hessian(point_view theta, gradient_view gradient,
                                                    hessian_view hessian) {
  if (!update(theta)) return false;
  if (kernel_point_) {
    return kernel_form_->compute_gradient_and_hessian(*loss_link_, gradient, hessian);
  }
  const platform::single_threaded_blas single_threaded{single_threaded_blas_};
  return compute_aloocv_gradient_and_hessian(derivative_scratch_, *loss_link_, *regularizer_,
                                             derivative_inputs(), gradient, hessian);
}

aloocv_derivative_inputs aloocv_objective::derivative_inputs() const noexcept {
  return {feature_matrix_,
          target_vector_,
          hyperparameters_.values(),
          inner_result_.x,
          inner_objective_->linear_predictor(),
          loo_linear_predictor_,
          inner_objective_->loss_derivative(),
          inner_objective_->loss_second_derivative(),
          cholesky_factor_,
          leverages_};
}

std::unique_ptr<aloocv_objective> make_aloocv_objective(
    std::shared_ptr<trust_region_optimizer> weight_optimizer,
    std::shared_ptr<linear_loss_link> loss_link, std::shared_ptr<const regularizer>&& regularizer,
    n_array<double, 2>&& X, n_array<double, 1>&& y) {
  return std::make_unique<aloocv_objective>(std::move(weight_optimizer), std::move(loss_link),
                                            std::move(regularizer), std::move(X), std::move(y));
}

}  // namespace quarn::model::linear_linked_regression_detail

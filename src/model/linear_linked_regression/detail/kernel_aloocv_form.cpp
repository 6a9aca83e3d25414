/*
 * Fits a kernel-form model for given hyperparameters and keeps the state its derivatives need.
 * update squares theta into penalties, builds the kernel and runs the inner fit from the warm
 * start, then derives leverages and leave-one-out predictors. compute_gradient_and_hessian hands
 * that state, with the preallocated derivative blocks, to the kernel derivative routine.
 * keep_warm_start copies the current weights as the next fit's start. make_kernel_form_if_cheaper
 * builds the form only where the regularizer and the form choice allow it.
 */
#include "model/linear_linked_regression/detail/kernel_aloocv_form.h"

#include <algorithm>

#include "common/blas.h"
#include "common/large_matrix.h"
#include "common/numerics.h"
#include "model/linear_linked_regression/detail/aloocv_form.h"
#include "model/linear_linked_regression/detail/dense_products.h"
#include "model/linear_linked_regression/detail/kernel_aloocv_derivatives.h"
#include "model/ridge_regularizer.h"

namespace quarn::model::linear_linked_regression_detail {

// Every buffer is sized once from the n rows and the mapping's groups, so later updates allocate
// nothing here. The derivative blocks hold 4 + 2 per group n x n matrices; with two groups that is
// 8 blocks.
kernel_aloocv_form::kernel_aloocv_form(const variable_mapping& mapping,
                                       n_array_view<const double, 2> X,
                                       n_array_view<const double, 1> y)
    : design_{mapping, X},
      target_vector_{y},
      hyperparameters_{design_.groups()},
      penalties_{design_.groups()},
      kernel_{X.rows(), X.rows()},
      fit_{X.rows(), design_.unpenalized_columns().cols()},
      warm_alpha_{X.rows()},
      warm_beta_{design_.unpenalized_columns().cols()},
      whitened_kernel_{X.rows(), X.rows()},
      unpenalized_rows_{X.rows(), design_.unpenalized_columns().cols()},
      leverages_{X.rows()},
      loo_linear_predictor_{X.rows()},
      weights_{X.cols()},
      derivative_blocks_{
          make_large_matrix(X.rows(), X.rows() * kernel_derivative_blocks(design_.groups()))} {
  // The first fit starts from zero weights.
  std::fill(warm_alpha_.begin(), warm_alpha_.end(), 0.0);
  std::fill(warm_beta_.begin(), warm_beta_.end(), 0.0);
}

kernel_aloocv_form::outcome kernel_aloocv_form::update(const linear_loss_link& loss_link,
                                                       point_view theta) {
  std::copy(theta.begin(), theta.end(), hyperparameters_.begin());
  for (std::int64_t k = 0; k < theta.size(); ++k) penalties_[k] = theta[k] * theta[k];
  // No fit is defined at a penalty that is not finite, whatever the form.
  if (!all_finite(penalties_)) return outcome::undefined;
  // A group without penalty joins neither K nor X_u.
  if (std::find(penalties_.begin(), penalties_.end(), 0.0) != penalties_.end()) {
    // A zero penalty, as from theta = 0, stops here with not_served rather than undefined, before
    // the kernel is formed.
    return outcome::not_served;
  }
  if (!design_.form_kernel(penalties_, kernel_)) return outcome::not_served;
  // The fit starts from the warm weights, which change only through keep_warm_start, so a rejected
  // point does not move the next fit's start.
  if (!fit_.fit(loss_link, target_vector_, kernel_, design_.unpenalized_columns(), warm_alpha_,
                warm_beta_)) {
    return outcome::undefined;
  }
  // The leverages read the fit's factor and curvature, so they must follow a successful fit; the
  // weights use the fitted alpha and beta.
  compute_leverages();
  design_.weights(penalties_, fit_.alpha(), fit_.beta(), weights_);
  return outcome::fitted;
}

// h_i = K_ii - |F e_i|^2 + |row i of V S^-1/2|^2, then eta~ as in the
// primal form.
void kernel_aloocv_form::compute_leverages() {
  const std::int64_t n = kernel_.rows();
  const auto root = fit_.root_curvature();
  // Row i of K is scaled by root[i], giving W^1/2 K, and the triangular solve below turns it into
  // F in place.
  for (std::int64_t j = 0; j < n; ++j) {
    for (std::int64_t i = 0; i < n; ++i) whitened_kernel_(i, j) = root[i] * kernel_(i, j);
  }
  blas::trsm(side::left, fill_mode::lower, transpose::none, diagonal_fill::non_unit, 1.0,
             fit_.factor(), whitened_kernel_);
  for (std::int64_t i = 0; i < n; ++i) {
    // Column i of F is F e_i, so its squared norm is the term taken off the diagonal entry of K.
    leverages_[i] = kernel_(i, i) - squared_norm(whitened_kernel_.view().column(i));
  }
  const auto unpenalized = design_.unpenalized_columns();
  const std::int64_t m = unpenalized.cols();
  // Only with unpenalized columns: unpenalized_rows_ becomes X_u - F^T C, a right solve with the
  // transposed unpenalized factor scales it, and each row's squared norm is added to that row's
  // leverage.
  if (m > 0) {
    // V = X_u - K W^1/2 B^-1 W^1/2 X_u = X_u - F^T C.
    std::copy(unpenalized.data(), unpenalized.data() + unpenalized.size(),
              unpenalized_rows_.data());
    blas::gemm(transpose::transpose, transpose::none, -1.0, whitened_kernel_,
               fit_.whitened_unpenalized(), 1.0, unpenalized_rows_);
    blas::trsm(side::right, fill_mode::lower, transpose::transpose, diagonal_fill::non_unit, 1.0,
               fit_.unpenalized_factor(), unpenalized_rows_);
    add_row_dot_products(unpenalized_rows_.data(), n, unpenalized_rows_.data(), n, n, m,
                         leverages_.data());
  }
  const auto eta = fit_.linear_predictor();
  const auto l1 = fit_.loss_derivative();
  const auto l2 = fit_.loss_second_derivative();
  for (std::int64_t i = 0; i < n; ++i) {
    const double h = leverages_[i];
    // The leave-one-out predictor moves eta by h l' / (1 - h l''). With h = 0.2, l' = 0.5 and l''
    // = 1, it adds 0.1 / 0.8 = 0.125.
    loo_linear_predictor_[i] = (h * l1[i]) / (1.0 - h * l2[i]) + eta[i];
  }
}

// update never calls this, so the caller decides which fits seed later ones.
void kernel_aloocv_form::keep_warm_start() {
  std::copy(fit_.alpha().begin(), fit_.alpha().end(), warm_alpha_.begin());
  std::copy(fit_.beta().begin(), fit_.beta().end(), warm_beta_.begin());
}

// Reads the state that the last update left, so it belongs after an update that returned fitted.
// The n x n work goes to derivative_blocks_ and the smaller arrays to derivative_scratch_.
bool kernel_aloocv_form::compute_gradient_and_hessian(const linear_loss_link& loss_link,
                                                      gradient_view gradient,
                                                      hessian_view hessian) {
  const kernel_derivative_inputs inputs{design_,
                                        target_vector_,
                                        hyperparameters_,
                                        penalties_,
                                        fit_.alpha(),
                                        fit_.linear_predictor(),
                                        loo_linear_predictor_,
                                        fit_.loss_derivative(),
                                        fit_.loss_second_derivative(),
                                        leverages_,
                                        kernel_,
                                        whitened_kernel_,
                                        unpenalized_rows_};
  return compute_kernel_aloocv_gradient_and_hessian(derivative_scratch_, derivative_blocks_,
                                                    loss_link, inputs, gradient, hessian);
}

std::unique_ptr<kernel_aloocv_form> make_kernel_form_if_cheaper(const regularizer& regularizer,
                                                                n_array_view<const double, 2> X,
                                                                n_array_view<const double, 1> y) {
  const auto* ridge = dynamic_cast<const ridge_regularizer*>(&regularizer);
  // A regularizer that is not a ridge one, or a mapping that the kernel design does not serve,
  // gets no kernel form.
  if (ridge == nullptr || !kernel_design::serves(ridge->mapping())) return nullptr;
  const variable_mapping& mapping = ridge->mapping();
  const aloocv_form_sizes sizes{X.rows(), X.cols(),
                                static_cast<std::int64_t>(mapping.groups.size()),
                                kernel_design::count_unpenalized(mapping)};
  // A forced form, when one is set, takes precedence over the size comparison.
  const aloocv_form form = forced_aloocv_form::current().value_or(cheaper_aloocv_form(sizes));
  if (form != aloocv_form::kernel) return nullptr;
  return std::make_unique<kernel_aloocv_form>(mapping, X, y);
}

}  // namespace quarn::model::linear_linked_regression_detail

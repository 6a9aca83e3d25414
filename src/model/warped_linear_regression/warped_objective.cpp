/*
 * Evaluates the warped objective and its first and second derivatives with respect to the warping
 * parameters, for a second-order optimizer. The constructor factors the normalized design in place
 * by QR once and refuses rank-deficient designs; each evaluation asks the warper descriptor for
 * the latent targets and their derivatives, rotates them by Q^T and takes rows p to n as
 * residuals. adjust_point and accept_convergence inspect the Hessian diagonal for flat steps,
 * re-draw them from the objective's own seeded engine and share the remaining_restarts_ budget.
 * solve_linear_model reuses the same factorization for the final regressors.
 */
#include "model/warped_linear_regression/warped_objective.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "common/blas.h"
#include "common/lapack.h"
#include "common/numerics.h"
#include "common/qr_least_squares.h"
#include "common/scoped_allocator.h"
#include "common/scratch_memory.h"
#include "model/finite_fit.h"
#include "model/warped_linear_regression/random_deviates.h"

namespace quarn::model::warped_linear_regression_detail {
namespace {

// A Hessian diagonal entry this small counts as zero when looking for flat
// steps: 10^9 times the double epsilon.
constexpr double flat_threshold = 2.220446049250313e-07;

// Steps whose diagonal entries all fit in the Hessian view.
std::int64_t examined_steps(const_hessian_view hessian, std::int64_t parameters_per_step) {
  // E.g. a 12 x 12 Hessian with 3 parameters per step examines 4 steps; a trailing partial step is
  // not examined.
  return std::min(hessian.rows(), hessian.cols()) / parameters_per_step;
}

// A NaN entry counts as flat here: only an entry known to be large clears it.
bool is_flat_for_restart(const_hessian_view hessian, std::int64_t step,
                         std::int64_t parameters_per_step) {
  for (std::int64_t r = 0; r < parameters_per_step; ++r) {
    const std::int64_t i = parameters_per_step * step + r;
    if (std::abs(hessian(i, i)) > flat_threshold) return false;
  }
  return true;
}

// A NaN entry does not count as flat here: every entry must be known small.
bool is_flat_for_convergence(const_hessian_view hessian, std::int64_t step,
                             std::int64_t parameters_per_step) {
  for (std::int64_t r = 0; r < parameters_per_step; ++r) {
    const std::int64_t i = parameters_per_step * step + r;
    if (!(std::abs(hessian(i, i)) <= flat_threshold)) return false;
  }
  return true;
}

// Only the lower triangle is copied, since the Hessian methods fill only that part.
void copy_lower(const_hessian_view source, hessian_view destination) {
  for (std::int64_t j = 0; j < source.cols(); ++j) {
    for (std::int64_t i = j; i < source.rows(); ++i) destination(i, j) = source(i, j);
  }
}

}  // namespace

objective::objective(const std::shared_ptr<const target_warper_descriptor>& descriptor,
                     n_array<double, 2>&& design, n_array<double, 1>&& target,
                     std::int64_t restart_budget)
    : random_engine_{0}, remaining_restarts_{restart_budget}, warper_descriptor_{descriptor} {
  design_ = std::move(design);
  target_ = std::move(target);
  const std::int64_t n = design_.rows();
  const std::int64_t p = design_.cols();
  // Checked first: the rank test below would call such a design dependent.
  require_finite_design(design_);
  require_finite_target(target_);
  tau_ = n_array<double, 1>{p};
  // geqrf overwrites design_ with R in its upper triangle and the Householder vectors below it,
  // and stores their p scalar factors in tau_.
  lapack::geqrf(design_, tau_);
  // q_factor_ and r_factor_ point into design_'s storage with leading dimension n, so design_ must
  // not be reassigned or changed after this.
  q_factor_ = householder_q{householder_q::compact_mode, 0, {design_.data(), n, p, 1, n}, tau_};
  r_factor_ = strided_matrix_view{design_.data(), p, p, 1, n};
  // A numerical rank below p throws, as the header states for linearly dependent columns.
  if (numerical_rank(r_factor_, n) < p) {
    throw std::runtime_error("feature_matrix has linear dependent columns");
  }
}

void objective::rotate(n_array_view<double, 2> block) const {
  // Because the first p columns of Q span the design, rows [0, p) of the rotated block hold its
  // fitted coordinates and rows [p, n) its residuals, whose squared norm is the residual sum of
  // squares.
  lapack::ormqr(side::left, transpose::transpose, design_, tau_, block);
}

bool objective::compute_value(point_view theta, double* value) {
  scoped_allocator scratch;
  const std::int64_t n = num_rows();
  const std::int64_t p = num_columns();
  const n_array_view<double, 2> latent = scratch_matrix<double>(scratch, n, 1);
  double log_jacobian = 0.0;
  warper_descriptor_->compute_latent_targets(theta, target_, log_jacobian, latent.column(0));
  rotate(latent);
  const double rss = squared_norm(latent.column(0).subview(p, n - p));
  // E.g. n = 100 and rss = e give 50 - log_jacobian; rss = 0 gives -infinity and the point is
  // rejected.
  const double result = static_cast<double>(n) * std::log(rss) * 0.5 - log_jacobian;
  if (!is_finite(result)) return false;
  *value = result;
  // The penalty is added after the finiteness check.
  warper_descriptor_->penalty().add_value(theta.data(), theta.size(), value);
  return true;
}

bool objective::compute_gradient(point_view theta, gradient_view gradient) {
  scoped_allocator scratch;
  const std::int64_t n = num_rows();
  const std::int64_t p = num_columns();
  const std::int64_t k = theta.size();
  // Columns: z, then dz/dtheta.
  const n_array_view<double, 2> block = scratch_matrix<double>(scratch, n, 1 + k);
  const n_array_view<double, 1> log_jacobian_gradient = scratch_vector<double>(scratch, k);
  warper_descriptor_->compute_latent_targets_with_gradient(
      theta, target_, block.column(0), {block.data() + n, n, k}, log_jacobian_gradient);
  rotate(block);
  const double* residual = block.data() + p;
  const double rss = squared_norm({residual, n - p});
  // Computes J^T r over the residual rows: residual + n starts the first derivative column at row
  // p, with column stride n.
  blas::gemv(transpose::transpose, library_size(n - p), library_size(k), 1.0, residual + n,
             library_size(n), residual, 1, 0.0, gradient.data(), 1);
  // d/dtheta of (n/2) ln RSS is (n / RSS) r^T dr, since dRSS = 2 r^T dr.
  const double scale = static_cast<double>(n) / rss;
  for (std::int64_t i = 0; i < k; ++i) gradient[i] = scale * gradient[i] - log_jacobian_gradient[i];
  warper_descriptor_->penalty().add_gradient(theta.data(), k, gradient.data());
  return true;
}

bool objective::compute_hessian(point_view theta, hessian_view hessian) {
  scoped_allocator scratch;
  const std::int64_t n = num_rows();
  const std::int64_t p = num_columns();
  const std::int64_t k = theta.size();
  const std::int64_t pairs =
      warper_descriptor_->num_packed_pairs_per_step() * warper_descriptor_->num_steps;
  // Columns: z, then dz/dtheta, then the packed within-step second derivatives.
  const n_array_view<double, 2> block = scratch_matrix<double>(scratch, n, 1 + k + pairs);
  const n_array_view<double, 2> log_jacobian_hessian = scratch_matrix<double>(scratch, k, k);
  warper_descriptor_->compute_latent_targets_with_hessian(
      theta, target_, block.column(0), {block.data() + n, n, k},
      {block.data() + n * (1 + k), n, pairs}, log_jacobian_hessian);
  rotate(block);

  const int residual_rows = library_size(n - p);
  const int ld = library_size(n);
  const double* residual = block.data() + p;
  const double* residual_jacobian = residual + n;
  const double* residual_second = residual + n * (1 + k);
  const double rss = squared_norm({residual, n - p});
  // The Hessian of (n/2) ln RSS is a (J^T J + sum_i r_i H_i) + b v v^T with v = J^T r, a = n/RSS
  // and b = -2n/RSS^2.
  const double a = static_cast<double>(n) / rss;
  const double b = -2.0 * a / rss;

  // The BLAS calls below add to the lower triangle, so it is zeroed first.
  for (std::int64_t j = 0; j < k; ++j) {
    for (std::int64_t i = j; i < k; ++i) hessian(i, j) = 0.0;
  }
  const n_array_view<double, 1> v = scratch_vector<double>(scratch, k);
  blas::gemv(transpose::transpose, residual_rows, library_size(k), 1.0, residual_jacobian, ld,
             residual, 1, 0.0, v.data(), 1);
  blas::syr(fill_mode::lower, b, v, hessian);
  blas::syrk(fill_mode::lower, transpose::transpose, library_size(k), residual_rows, a,
             residual_jacobian, ld, 1.0, hessian.data(), leading_dimension(hessian.rows()));

  const n_array_view<double, 1> w = scratch_vector<double>(scratch, pairs);
  blas::gemv(transpose::transpose, residual_rows, library_size(pairs), 1.0, residual_second, ld,
             residual, 1, 0.0, w.data(), 1);
  // Within-step blocks only: the second derivatives across steps vanish.
  const std::int64_t per_step = warper_descriptor_->num_parameters_per_step;
  // pair walks the packed columns in step order and, within a step, column by column down the
  // lower triangle: for 3 parameters per step, (0,0), (1,0), (2,0), (1,1), (2,1), (2,2); the
  // descriptor must pack its second derivatives in this order.
  std::int64_t pair = 0;
  for (std::int64_t first = 0; first < per_step * warper_descriptor_->num_steps;
       first += per_step) {
    for (std::int64_t t = first; t < first + per_step; ++t) {
      for (std::int64_t s = t; s < first + per_step; ++s) hessian(s, t) += a * w[pair++];
    }
  }
  for (std::int64_t j = 0; j < k; ++j) {
    // The log-Jacobian term enters L with a minus sign, so its Hessian is subtracted.
    for (std::int64_t i = j; i < k; ++i) hessian(i, j) -= log_jacobian_hessian(i, j);
  }
  warper_descriptor_->penalty().add_hessian(theta.data(), k, hessian);
  return true;
}

bool objective::adjust_point(n_array_view<double, 1> theta, double* value, gradient_view gradient,
                             hessian_view hessian) {
  // With no budget left the point is returned untouched.
  if (remaining_restarts_ == 0) return false;
  scoped_allocator scratch;
  const std::int64_t k = theta.size();
  // The incoming point and its derivatives are saved so that a failed re-draw can restore them.
  const n_array_view<double, 1> saved_theta = scratch_vector<double>(scratch, k);
  const n_array_view<double, 1> saved_gradient = scratch_vector<double>(scratch, gradient.size());
  const n_array_view<double, 2> saved_hessian =
      scratch_matrix<double>(scratch, hessian.rows(), hessian.cols());
  const double saved_value = *value;
  std::copy(theta.begin(), theta.end(), saved_theta.begin());
  std::copy(gradient.begin(), gradient.end(), saved_gradient.begin());
  copy_lower(hessian, saved_hessian);

  const std::int64_t per_step = warper_descriptor_->num_parameters_per_step;
  standard_normal_deviates normal;
  bool moved = false;
  // Every flat step found is re-drawn in one pass, not just the first.
  for (std::int64_t step = 0; step < examined_steps(hessian, per_step); ++step) {
    if (!is_flat_for_restart(hessian, step, per_step)) continue;
    for (std::int64_t r = 0; r < per_step; ++r) theta[per_step * step + r] = normal(random_engine_);
    moved = true;
  }
  if (!moved) return false;

  // The evaluations short-circuit, so a point with no finite value is never differentiated.
  if (compute_value(theta, value) && compute_gradient(theta, gradient) &&
      compute_hessian(theta, hessian)) {
    // Only a re-draw whose value, gradient and Hessian all succeed uses up a restart.
    --remaining_restarts_;
    return true;
  }
  std::copy(saved_theta.begin(), saved_theta.end(), theta.begin());
  *value = saved_value;
  std::copy(saved_gradient.begin(), saved_gradient.end(), gradient.begin());
  copy_lower(saved_hessian, hessian);
  return false;
}

bool objective::accept_convergence(double /*value*/, point_view /*theta*/,
                                   const_gradient_view /*gradient*/, bool /*converged*/,
                                   const_hessian_view hessian) {
  // With no restarts left a flat step can no longer be re-drawn, so convergence is always
  // accepted.
  if (remaining_restarts_ == 0) return true;
  const std::int64_t per_step = warper_descriptor_->num_parameters_per_step;
  for (std::int64_t step = 0; step < examined_steps(hessian, per_step); ++step) {
    // One flat step is enough to refuse convergence.
    if (is_flat_for_convergence(hessian, step, per_step)) return false;
  }
  return true;
}

void objective::solve_linear_model(n_array_view<const double, 1> latent,
                                   n_array_view<double, 1> regressors, double& noise_variance,
                                   n_array_view<double, 2> factor) const {
  qr_least_squares(q_factor_, latent, regressors, &noise_variance, r_factor_);
  const std::int64_t p = num_columns();
  for (std::int64_t j = 0; j < p; ++j) {
    // R sits in the upper triangle of design_, so reading R(j, i) writes R^T into the lower
    // triangle.
    for (std::int64_t i = j; i < p; ++i) factor(i, j) = r_factor_(j, i);
  }
}

std::unique_ptr<objective> make_objective(
    const std::shared_ptr<const target_warper_descriptor>& descriptor, const normalizer& normalizer,
    n_array_view<const double, 1> target, std::int64_t restart_budget,
    n_array_view<const double, 2> features) {
  // The scale is checked before the targets are transformed with it.
  require_target_scale_in_range(normalizer.target_scale);
  // The design takes the normalizer's column count, not necessarily that of the raw features.
  n_array<double, 2> design{features.rows(), normalizer.num_columns};
  normalizer.transform_features(features, design);
  n_array<double, 1> normalized_target{target.size()};
  normalizer.transform_target(target, normalized_target);
  return std::make_unique<objective>(descriptor, std::move(design), std::move(normalized_target),
                                     restart_budget);
}

}  // namespace quarn::model::warped_linear_regression_detail

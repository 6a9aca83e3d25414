#pragma once

// The criterion the warped linear regression minimizes over the parameters
// theta of its target warping f:
//   L(theta) = (n / 2) ln RSS(theta) - sum_i ln f'(y_i) + P(theta),
// the negative profile log-likelihood of the Gaussian linear model of the
// latent targets f(y) on the design (weights and noise variance maximized
// out), plus the warping family's boundary penalty P. The design is factored
// once; every evaluation rotates the latent targets and their derivatives by
// Q^T and works on the residual rows.

#include <cstdint>
#include <memory>
#include <random>

#include "common/householder_q.h"
#include "model/normalizer.h"
#include "model/target_warper_descriptor.h"
#include "n_array/n_array.h"
#include "optimization/objective.h"

namespace quarn::model::warped_linear_regression_detail {

class objective final : public second_order_objective {
 public:
  // design (n x p, p < n) and target (n) are normalized; design is replaced
  // by its QR factorization. Throws std::runtime_error when the design holds
  // values that are not finite, or when its columns are linearly dependent.
  // restart_budget bounds the successful
  // re-draws of flat steps over the objective's lifetime.
  objective(const std::shared_ptr<const target_warper_descriptor>& descriptor,
            n_array<double, 2>&& design, n_array<double, 1>&& target, std::int64_t restart_budget);
  objective(const objective&) = delete;
  objective& operator=(const objective&) = delete;
  ~objective() override = default;

  // False where L is not finite (an exact fit, RSS = 0, included).
  bool compute_value(point_view theta, double* value) override;
  bool compute_gradient(point_view theta, gradient_view gradient) override;
  // Lower triangle only.
  bool compute_hessian(point_view theta, hessian_view hessian) override;

  // A step is flat when the three diagonal Hessian entries of its parameters
  // are all at most 10^9 double epsilons in magnitude: the step no longer
  // shapes the warping over the targets, and the search cannot move it.
  //
  // Re-draws the parameters of every flat step from the standard normal
  // while restarts remain; true when it moved the point, and then the value,
  // gradient and Hessian are those of the new point. A new point where any
  // of them is undefined is abandoned and costs no restart. A NaN diagonal
  // entry counts as flat here.
  bool adjust_point(n_array_view<double, 1> theta, double* value, gradient_view gradient,
                    hessian_view hessian) override;
  // Vetoes convergence while a step is flat and restarts remain; a NaN
  // diagonal entry does not count as flat here.
  bool accept_convergence(double value, point_view theta, const_gradient_view gradient,
                          bool converged, const_hessian_view hessian) override;

  // The least-squares fit of latent targets z on the design:
  // regressors = R^-1 (Q^T z)[0, p), noise_variance = the residual sum of
  // squares / (n - p), and R^T into the lower triangle of the p x p factor.
  void solve_linear_model(n_array_view<const double, 1> latent, n_array_view<double, 1> regressors,
                          double& noise_variance, n_array_view<double, 2> factor) const;

  n_array_view<const double, 1> normalized_targets() const noexcept { return target_; }
  std::int64_t remaining_restarts() const noexcept { return remaining_restarts_; }

 private:
  std::int64_t num_rows() const noexcept { return target_.size(); }
  std::int64_t num_columns() const noexcept { return design_.cols(); }
  // Q^T applied in place to every column of an n-row block.
  void rotate(n_array_view<double, 2> block) const;

  std::mt19937 random_engine_;
  std::int64_t remaining_restarts_;
  std::shared_ptr<const target_warper_descriptor> warper_descriptor_;
  n_array<double, 2> design_;
  n_array<double, 1> target_;
  n_array<double, 1> tau_;
  householder_q q_factor_;
  strided_matrix_view r_factor_;
};

// Normalizes X and y with the normalizer (default memory resource) and builds
// the objective from them; passes on the constructor's exception.
std::unique_ptr<objective> make_objective(
    const std::shared_ptr<const target_warper_descriptor>& descriptor, const normalizer& normalizer,
    n_array_view<const double, 1> target, std::int64_t restart_budget,
    n_array_view<const double, 2> features);

}  // namespace quarn::model::warped_linear_regression_detail

#pragma once

// A family of target warpings: latent training targets with exact parameter
// derivatives and log-Jacobian, the factory of fitted warpers, and the
// family's boundary penalty. Immutable; may be shared across threads.

#include <cstdint>
#include <memory>

#include "model/boundary_penalty.h"
#include "model/target_warper.h"
#include "n_array/n_array.h"

namespace quarn::model {

class target_warper_descriptor {
 public:
  target_warper_descriptor(std::int64_t num_steps, std::int64_t num_parameters_per_step) noexcept
      : num_steps{num_steps}, num_parameters_per_step{num_parameters_per_step} {}
  virtual ~target_warper_descriptor() = default;

  // The targets of these operations are normalized; parameters has
  // num_steps x num_parameters_per_step entries, step by step. log_jacobian
  // is the sum over targets of ln f'(z_i).
  virtual void compute_latent_targets(n_array_view<const double, 1> parameters,
                                      n_array_view<const double, 1> targets, double& log_jacobian,
                                      n_array_view<double, 1> latent) const = 0;
  // jacobian is N x k; the log-Jacobian itself is not computed.
  virtual void compute_latent_targets_with_gradient(
      n_array_view<const double, 1> parameters, n_array_view<const double, 1> targets,
      n_array_view<double, 1> latent, n_array_view<double, 2> jacobian,
      n_array_view<double, 1> log_jacobian_gradient) const = 0;
  // second_derivatives is N x (packed pairs per step x num_steps): the
  // within-step second derivatives of every latent target, the lower triangle
  // of each step's block column by column. Only the lower triangle of the
  // k x k log_jacobian_hessian is written. Neither the log-Jacobian nor its
  // gradient is computed.
  virtual void compute_latent_targets_with_hessian(
      n_array_view<const double, 1> parameters, n_array_view<const double, 1> targets,
      n_array_view<double, 1> latent, n_array_view<double, 2> jacobian,
      n_array_view<double, 2> second_derivatives,
      n_array_view<double, 2> log_jacobian_hessian) const = 0;

  // targets are normalized: (y - target_mean) / target_scale. The parameters
  // are moved in (copied when their memory resource differs).
  virtual std::unique_ptr<target_warper> make_warper(
      n_array<double, 1>&& parameters, n_array_view<const double, 1> targets) const = 0;
  virtual std::unique_ptr<target_warper> make_warper(n_array<double, 1>&& parameters,
                                                     n_array_view<const double, 1> targets,
                                                     double target_mean,
                                                     double target_scale) const = 0;

  virtual const boundary_penalty& penalty() const = 0;

  // Entries per step of the packed within-step second derivatives: the lower
  // triangle of the step's block.
  std::int64_t num_packed_pairs_per_step() const noexcept {
    return num_parameters_per_step * (num_parameters_per_step + 1) / 2;
  }

  std::int64_t num_steps;
  std::int64_t num_parameters_per_step;
};

}  // namespace quarn::model

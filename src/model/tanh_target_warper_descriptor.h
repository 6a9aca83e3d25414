#pragma once

// The sum-of-tanh warping family:
//   f(y) = z + sum_j a_j^2 (tanh(b_j^2 (z + c_j)) - s_j),  z = (y - mean) / scale,
// with three free parameters (a_j, b_j, c_j) per step. Squaring a and b makes
// every real parameter vector valid and every warping strictly increasing
// (df/dz >= 1); the offsets s_j centre each tanh term over the training
// targets.

#include <cstdint>
#include <memory>

#include "model/tanh_boundary_penalty.h"
#include "model/target_warper_descriptor.h"

namespace quarn::model {

// A tanh family of num_steps > 0 steps, with the penalty that keeps |a_j| and
// |b_j| below about 1000.
std::unique_ptr<target_warper_descriptor> make_tanh_target_warper_descriptor(
    std::int64_t num_steps);

namespace tanh_warper_detail {

// Within-step second derivatives per step: (a,a), (a,b), (a,c), (b,b), (b,c),
// (c,c).
inline constexpr std::int64_t packed_pairs_per_step = 6;

class tanh_target_warper_descriptor final : public target_warper_descriptor {
 public:
  explicit tanh_target_warper_descriptor(std::int64_t num_steps) noexcept;

  void compute_latent_targets(n_array_view<const double, 1> parameters,
                              n_array_view<const double, 1> targets, double& log_jacobian,
                              n_array_view<double, 1> latent) const override;
  void compute_latent_targets_with_gradient(
      n_array_view<const double, 1> parameters, n_array_view<const double, 1> targets,
      n_array_view<double, 1> latent, n_array_view<double, 2> jacobian,
      n_array_view<double, 1> log_jacobian_gradient) const override;
  void compute_latent_targets_with_hessian(
      n_array_view<const double, 1> parameters, n_array_view<const double, 1> targets,
      n_array_view<double, 1> latent, n_array_view<double, 2> jacobian,
      n_array_view<double, 2> second_derivatives,
      n_array_view<double, 2> log_jacobian_hessian) const override;

  std::unique_ptr<target_warper> make_warper(n_array<double, 1>&& parameters,
                                             n_array_view<const double, 1> targets) const override;
  std::unique_ptr<target_warper> make_warper(n_array<double, 1>&& parameters,
                                             n_array_view<const double, 1> targets,
                                             double target_mean,
                                             double target_scale) const override;

  const quarn::boundary_penalty& penalty() const override { return penalty_; }

 private:
  boundary_penalty penalty_;
};

}  // namespace tanh_warper_detail
}  // namespace quarn::model

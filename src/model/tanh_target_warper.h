#pragma once

// One fitted sum-of-tanh warping (see tanh_target_warper_descriptor.h).

#include <cstdint>
#include <vector>

#include "model/tanh_target_warper_descriptor.h"
#include "model/tanh_warping.h"
#include "model/target_warper.h"
#include "n_array/n_array.h"

namespace quarn::model::tanh_warper_detail {

// Owns its arrays (default memory resource) and is immutable after
// construction.
class tanh_target_warper final : public target_warper {
 public:
  // targets are the normalized training targets (y - target_mean) /
  // target_scale. Throws std::invalid_argument unless parameters holds
  // 3 num_steps values.
  tanh_target_warper(const tanh_target_warper_descriptor& descriptor, double target_mean,
                     double target_scale, n_array<double, 1>&& parameters,
                     n_array_view<const double, 1> targets);

  n_array_view<const double, 1> parameters() const override { return parameters_; }
  n_array_view<const double, 1> latent_targets() const override { return latent_targets_; }

  void compute_latent(n_array_view<const double, 1> targets,
                      n_array_view<double, 1> latent) const override;
  void compute_latent_with_derivative(n_array_view<const double, 1> targets,
                                      n_array_view<double, 1> latent,
                                      n_array_view<double, 1> derivative) const override;
  // A latent value of +-infinity gives +-infinity and NaN gives NaN; finite
  // values are solved by the safeguarded Halley iteration, to the tolerance
  // or, where rounding keeps it out of reach, to the closest double.
  void invert(n_array_view<const double, 1> latent, n_array_view<double, 1> targets,
              double tolerance) const override;

 private:
  double normalize(double target) const noexcept { return (target - target_mean_) / target_scale_; }

  tanh_target_warper_descriptor descriptor_;
  double target_mean_;
  double target_scale_;
  n_array<double, 1> parameters_;
  n_array<double, 1> offsets_;
  std::vector<step_coefficients> step_coefficients_;
  n_array<double, 1> latent_targets_;
};

}  // namespace quarn::model::tanh_warper_detail

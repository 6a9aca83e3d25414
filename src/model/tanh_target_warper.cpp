#include "model/tanh_target_warper.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory_resource>
#include <stdexcept>

#include "common/numerics.h"
#include "common/scoped_allocator.h"
#include "optimization/halley_solver.h"
#include "optimization/root_bracket.h"

namespace quarn::model::tanh_warper_detail {
namespace {

constexpr std::int64_t inversion_iteration_limit = 10000;
constexpr double bracket_growth = 1.1;

// The warping F of a normalized value with F' and F'', evaluating one tanh
// per step for each new point and reusing it for the derivatives there.
class normalized_warping {
 public:
  normalized_warping(std::span<const step_coefficients> steps,
                     n_array_view<const double, 1> offsets, std::pmr::memory_resource* scratch)
      : steps_{steps}, offsets_{offsets}, points_(steps.size(), scratch) {}

  double value(double z) {
    evaluate_at(z);
    double sum = z;
    for (std::size_t j = 0; j < steps_.size(); ++j) {
      sum += (points_[j].t - offsets_[j]) * steps_[j].alpha;
    }
    return sum;
  }

  double derivative(double z) {
    evaluate_at(z);
    double sum = 1.0;
    for (std::size_t j = 0; j < steps_.size(); ++j) sum += steps_[j].alpha_beta * points_[j].g;
    return sum;
  }

  double second_derivative(double z) {
    evaluate_at(z);
    double sum = 0.0;
    for (std::size_t j = 0; j < steps_.size(); ++j) {
      sum += steps_[j].slope_by_c * (points_[j].t * points_[j].g);
    }
    return sum;
  }

 private:
  struct step_value {
    double t;  // tanh(beta (z + c))
    double g;  // 1 - t^2
  };

  void evaluate_at(double z) {
    if (z == point_) return;
    point_ = z;
    for (std::size_t j = 0; j < steps_.size(); ++j) {
      const double t = std::tanh(steps_[j].beta * (z + steps_[j].shift));
      points_[j] = {t, 1.0 - t * t};
    }
  }

  std::span<const step_coefficients> steps_;
  n_array_view<const double, 1> offsets_;
  std::pmr::vector<step_value> points_;
  double point_ = std::numeric_limits<double>::quiet_NaN();  // never equal: nothing cached
};

// Walks from 0 in the given direction (+1 or -1), with steps growing by 10%,
// until F has passed bound; 0 when F(0) is already on the far side. The walk
// also stops at the largest double, beyond which F may be NaN.
double bracket_end(normalized_warping& warping, double value_at_zero, double slope_at_zero,
                   double bound, double direction) {
  double end = 0.0;
  const double distance = bound - value_at_zero;
  if (!(direction * distance > 0.0)) return end;
  double step = distance / slope_at_zero;
  // A slope that overflowed (to infinity or NaN), or one so steep that the
  // step underflows, leaves a step that growing does not move. The slope is
  // at least 1, so the distance itself reaches the bound.
  if (!std::isinf(step) && !(std::abs(step) * bracket_growth > std::abs(step))) {
    step = direction * std::max(std::abs(distance), std::numeric_limits<double>::min());
  }
  constexpr double largest = std::numeric_limits<double>::max();
  do {
    end = std::clamp(end + step, -largest, largest);
    step *= bracket_growth;
  } while (!(direction * (warping.value(end) - bound) > 0.0) && std::abs(end) < largest);
  return end;
}

}  // namespace

tanh_target_warper::tanh_target_warper(const tanh_target_warper_descriptor& descriptor,
                                       double target_mean, double target_scale,
                                       n_array<double, 1>&& parameters,
                                       n_array_view<const double, 1> targets)
    : descriptor_{descriptor}, target_mean_{target_mean}, target_scale_{target_scale} {
  if (parameters.size() != parameters_per_step * descriptor_.num_steps) {
    throw std::invalid_argument("warper parameters must hold 3 values per step");
  }
  parameters_ = std::move(parameters);
  const std::int64_t m = descriptor_.num_steps;
  offsets_ = n_array<double, 1>{m};
  step_coefficients_.resize(static_cast<std::size_t>(m));
  fill_step_coefficients(parameters_, step_coefficients_);

  scoped_allocator scratch;
  n_array<double, 2> tanh_values{targets.size(), m, &scratch};
  compute_tanh_values(step_coefficients_, targets, tanh_values);
  column_means(tanh_values, offsets_);
  latent_targets_ = n_array<double, 1>{targets.size()};
  accumulate_latent(step_coefficients_, offsets_, targets, tanh_values, latent_targets_);
}

void tanh_target_warper::compute_latent(n_array_view<const double, 1> targets,
                                        n_array_view<double, 1> latent) const {
  scoped_allocator scratch;
  normalized_warping warping{step_coefficients_, offsets_, &scratch};
  for (std::int64_t i = 0; i < targets.size(); ++i)
    latent[i] = warping.value(normalize(targets[i]));
}

void tanh_target_warper::compute_latent_with_derivative(n_array_view<const double, 1> targets,
                                                        n_array_view<double, 1> latent,
                                                        n_array_view<double, 1> derivative) const {
  scoped_allocator scratch;
  normalized_warping warping{step_coefficients_, offsets_, &scratch};
  for (std::int64_t i = 0; i < targets.size(); ++i) {
    const double z = normalize(targets[i]);
    latent[i] = warping.value(z);
    derivative[i] = warping.derivative(z) / target_scale_;
  }
}

void tanh_target_warper::invert(n_array_view<const double, 1> latent,
                                n_array_view<double, 1> targets, double tolerance) const {
  if (latent.empty()) return;
  scoped_allocator scratch;
  normalized_warping warping{step_coefficients_, offsets_, &scratch};

  // One bracket for every finite value of the call: F(lo) <= x_i <= F(hi).
  double smallest = std::numeric_limits<double>::infinity();
  double largest = -std::numeric_limits<double>::infinity();
  for (const double x : latent) {
    if (!is_finite(x)) continue;
    smallest = std::min(smallest, x);
    largest = std::max(largest, x);
  }
  const double value_at_zero = warping.value(0.0);
  const double slope_at_zero = warping.derivative(0.0);
  const double hi = bracket_end(warping, value_at_zero, slope_at_zero, largest, 1.0);
  const double lo = bracket_end(warping, value_at_zero, slope_at_zero, smallest, -1.0);

  const halley_solver_options options{tolerance, inversion_iteration_limit};
  for (std::int64_t i = 0; i < latent.size(); ++i) {
    const double x = latent[i];
    // F grows like z at both ends, so infinities map to themselves.
    double z = x;
    if (is_finite(x)) {
      root_bracket bracket{lo, hi, -1.0, 1.0};
      z = halley_solve(options, x, x, warping, bracket);
    }
    targets[i] = z * target_scale_ + target_mean_;
  }
}

}  // namespace quarn::model::tanh_warper_detail

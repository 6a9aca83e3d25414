/*
 * Implements the sum-of-tanh warping descriptor, which turns a parameter vector holding (a, b, c)
 * per step into latent targets. It also computes the log of the warping's Jacobian and the first
 * and second derivatives of both in the parameters, and it builds fitted tanh_target_warper
 * objects. Each compute call builds one latent_evaluation in scoped scratch memory, holding the
 * step coefficients, a targets-by-steps table of tanh values, the per-step column means used as
 * offsets, the latent targets and the slopes df/dz. The fill helpers read that table through
 * step_point, so each tanh is evaluated once per call. Because each offset is the mean of its
 * step's tanh column, the derivative columns are centered on their means too.
 */
#include "model/tanh_target_warper_descriptor.h"

#include <array>
#include <cmath>
#include <memory_resource>
#include <vector>

#include "common/blas.h"
#include "common/numerics.h"
#include "common/scoped_allocator.h"
#include "model/tanh_target_warper.h"
#include "model/tanh_warping.h"

namespace quarn::model {

// Returns the detail type behind the target_warper_descriptor base.
std::unique_ptr<target_warper_descriptor> make_tanh_target_warper_descriptor(
    std::int64_t num_steps) {
  return std::make_unique<tanh_warper_detail::tanh_target_warper_descriptor>(num_steps);
}

namespace tanh_warper_detail {
namespace {

// Weight, start and end handed to the boundary penalty in the constructor, which limits the
// magnitudes of each step's a and b.
constexpr double penalty_weight = 1.0;
constexpr double penalty_start = 1000.0;
constexpr double penalty_end = 1010.0;

// The per-target quantities of one step: t = tanh(beta u), G = 1 - t^2, u = z + c.
struct step_point {
  // G is derived from the cached tanh instead of calling tanh again, and u is the target moved by
  // the step's shift.
  step_point(const step_coefficients& step, double tanh_value, double target) noexcept
      : t{tanh_value}, g{1.0 - tanh_value * tanh_value}, u{target + step.shift} {}

  double t;
  double g;
  double u;
};

// The latent targets of one parameter vector with what their derivatives
// reuse, all in the caller's scratch memory.
struct latent_evaluation {
  // Members initialize in declaration order, and the order matters. steps comes first, and its
  // size, parameters.size() / 3 rounded down, sizes tanh_values and offsets. slopes gets one entry
  // per target. latent is written by the constructor but not owned.
  latent_evaluation(n_array_view<const double, 1> parameters, n_array_view<const double, 1> targets,
                    n_array_view<double, 1> latent, std::pmr::memory_resource* scratch)
      : steps(static_cast<std::size_t>(parameters.size() / parameters_per_step), scratch),
        tanh_values{targets.size(), static_cast<std::int64_t>(steps.size()), scratch},
        offsets{static_cast<std::int64_t>(steps.size()), scratch},
        slopes{targets.size(), scratch},
        targets{targets} {
    // Order matters: the coefficients feed the tanh table, the table's column means become the
    // offsets that accumulate_latent subtracts, and the slopes reuse the same table.
    fill_step_coefficients(parameters, steps);
    compute_tanh_values(steps, targets, tanh_values);
    column_means(tanh_values, offsets);
    accumulate_latent(steps, offsets, targets, tanh_values, latent);
    compute_slopes(steps, tanh_values, slopes);
  }

  std::pmr::vector<step_coefficients> steps;
  n_array<double, 2> tanh_values;
  n_array<double, 1> offsets;
  n_array<double, 1> slopes;  // df/dz at each target
  // Only a view, so the caller's targets must outlive the evaluation.
  n_array_view<const double, 1> targets;

  // Packs the cached tanh at (target, step) together with its G and u; nothing is recomputed.
  step_point at(std::size_t step, std::int64_t target) const noexcept {
    return {steps[step], tanh_values(target, static_cast<std::int64_t>(step)), targets[target]};
  }
};

// d(df/dz)/d(a, b, c) of one step at one target.
std::array<double, 3> slope_gradient(const step_coefficients& step, const step_point& p) noexcept {
  const double tg = p.t * p.g;
  return {step.slope_by_a * p.g, step.slope_by_b * p.g + step.slope_by_b_ut * p.u * tg,
          step.slope_by_c * tg};
}

// column = coefficient (column - its compensated mean).
void center_and_scale(n_array_view<double, 1> column, double coefficient) noexcept {
  // An empty column gives a NaN mean from 0/0, but the loop then writes nothing.
  const double mean = compensated_sum(column) / static_cast<double>(column.size());
  for (double& v : column) v = coefficient * (v - mean);
}

// Writes three columns per step at 3j, 3j+1 and 3j+2, in the parameter order a, b, c. The raw
// per-target terms t, uG and G go in first, and each column is then centered and scaled by the
// step's latent coefficient.
void fill_jacobian(const latent_evaluation& evaluation, n_array_view<double, 2> jacobian) noexcept {
  for (std::size_t j = 0; j < evaluation.steps.size(); ++j) {
    const step_coefficients& step = evaluation.steps[j];
    const auto column = static_cast<std::int64_t>(parameters_per_step * j);
    const auto by_a = jacobian.column(column);
    const auto by_b = jacobian.column(column + 1);
    const auto by_c = jacobian.column(column + 2);
    for (std::int64_t i = 0; i < evaluation.targets.size(); ++i) {
      const step_point p = evaluation.at(j, i);
      by_a[i] = p.t;
      by_b[i] = p.u * p.g;
      by_c[i] = p.g;
    }
    center_and_scale(by_a, step.latent_by_a);
    center_and_scale(by_b, step.latent_by_b);
    center_and_scale(by_c, step.latent_by_c);
  }
}

// Only within-step pairs are stored, in the order aa, ab, ac, bb, bc, cc, because the latent value
// is a sum over steps and each step depends only on its own a, b, c.
void fill_second_derivatives(const latent_evaluation& evaluation,
                             std::span<const step_curvature_coefficients> curvatures,
                             n_array_view<double, 2> second_derivatives) noexcept {
  for (std::size_t j = 0; j < evaluation.steps.size(); ++j) {
    const step_curvature_coefficients& k = curvatures[j];
    std::array<n_array_view<double, 1>, packed_pairs_per_step> pair;
    for (std::int64_t r = 0; r < packed_pairs_per_step; ++r) {
      pair[r] = second_derivatives.column(packed_pairs_per_step * static_cast<std::int64_t>(j) + r);
    }
    for (std::int64_t i = 0; i < evaluation.targets.size(); ++i) {
      const step_point p = evaluation.at(j, i);
      const double ug = p.u * p.g;
      const double utg = p.u * p.t * p.g;
      pair[0][i] = p.t;
      pair[1][i] = ug;
      pair[2][i] = p.g;
      pair[3][i] = ug + k.latent_bb_inner * p.u * utg;
      pair[4][i] = p.g + k.latent_bc_inner * utg;
      pair[5][i] = p.t * p.g;
    }
    const double coefficients[packed_pairs_per_step] = {k.latent_aa, k.latent_ab, k.latent_ac,
                                                        k.latent_bb, k.latent_bc, k.latent_cc};
    for (std::int64_t r = 0; r < packed_pairs_per_step; ++r) {
      center_and_scale(pair[r], coefficients[r]);
    }
  }
}

// Adds the within-step second derivatives of df/dz, divided by it, to the
// step's diagonal block (lower triangle) of the log-Jacobian Hessian.
void add_slope_curvature(const step_curvature_coefficients& k, const step_point& p, double slope,
                         double* block, std::int64_t ld) noexcept {
  // block points at the step's diagonal entry (3j, 3j) of a column-major matrix with leading
  // dimension ld. block[r + c ld] is therefore entry (3j + r, 3j + c), and only entries with r >=
  // c are touched.
  const double t = p.t, g = p.g, u = p.u;
  const double tg = t * g;
  const double utg = u * tg;
  const double uu = u * u;
  block[0] += k.slope_aa * g / slope;
  block[1] += (k.slope_ab * g + k.slope_ab_ut * utg) / slope;
  block[2] += k.slope_ac * tg / slope;
  block[1 + ld] += (k.slope_bb * g + k.slope_bb_ut * utg + k.slope_bb_uugg * uu * g * g +
                    k.slope_bb_uutt * uu * t * tg) /
                   slope;
  block[2 + ld] +=
      (k.slope_bc_t * tg + k.slope_bc_ugg * u * g * g + k.slope_bc_utt * u * t * tg) / slope;
  block[2 + 2 * ld] += (k.slope_cc_tt * t * tg + k.slope_cc_gg * g * g) / slope;
}

void fill_log_jacobian_hessian(const latent_evaluation& evaluation,
                               std::span<const step_curvature_coefficients> curvatures,
                               n_array_view<double, 2> hessian,
                               std::pmr::memory_resource* scratch) {
  // The lower triangle is zeroed first because syr and add_slope_curvature only add to it; the
  // upper triangle keeps whatever the caller left there.
  const std::int64_t k = hessian.cols();
  const std::int64_t ld = hessian.rows();
  for (std::int64_t j = 0; j < k; ++j) {
    for (std::int64_t i = j; i < k; ++i) hessian(i, j) = 0.0;
  }
  // Overwritten for every target with d(df/dz)/dtheta, one entry per parameter.
  n_array<double, 1> gradient{k, scratch};
  // ln D summed over targets makes the Hessian a sum of per-target terms: a rank-one update from
  // syr plus the D''/D blocks.
  for (std::int64_t i = 0; i < evaluation.targets.size(); ++i) {
    const double slope = evaluation.slopes[i];
    for (std::size_t j = 0; j < evaluation.steps.size(); ++j) {
      const step_point p = evaluation.at(j, i);
      const auto g = slope_gradient(evaluation.steps[j], p);
      for (std::size_t r = 0; r < g.size(); ++r) gradient[parameters_per_step * j + r] = g[r];
    }
    // d^2 ln D = D'' / D - D' D'^T / D^2.
    blas::syr(fill_mode::lower, library_size(k), -1.0 / (slope * slope), gradient.data(), 1,
              hessian.data(), library_size(ld));
    // The D''/D part has within-step blocks only, since each step's slope term depends on its own
    // a, b, c alone.
    for (std::size_t j = 0; j < evaluation.steps.size(); ++j) {
      const step_point p = evaluation.at(j, i);
      const auto diagonal = static_cast<std::int64_t>(parameters_per_step * j);
      add_slope_curvature(curvatures[j], p, slope, &hessian(diagonal, diagonal), ld);
    }
  }
}

}  // namespace

// The base receives num_steps and three parameters per step.
tanh_target_warper_descriptor::tanh_target_warper_descriptor(std::int64_t num_steps) noexcept
    : target_warper_descriptor{num_steps, parameters_per_step},
      penalty_{penalty_weight, penalty_start, penalty_end} {}

void tanh_target_warper_descriptor::compute_latent_targets(n_array_view<const double, 1> parameters,
                                                           n_array_view<const double, 1> targets,
                                                           double& log_jacobian,
                                                           n_array_view<double, 1> latent) const {
  scoped_allocator scratch;
  const latent_evaluation evaluation{parameters, targets, latent, &scratch};
  // A slope of zero or below makes this sum -infinity or NaN.
  log_jacobian = 0.0;
  for (const double slope : evaluation.slopes) log_jacobian += std::log(slope);
}

void tanh_target_warper_descriptor::compute_latent_targets_with_gradient(
    n_array_view<const double, 1> parameters, n_array_view<const double, 1> targets,
    n_array_view<double, 1> latent, n_array_view<double, 2> jacobian,
    n_array_view<double, 1> log_jacobian_gradient) const {
  scoped_allocator scratch;
  const latent_evaluation evaluation{parameters, targets, latent, &scratch};
  fill_jacobian(evaluation, jacobian);
  // The gradient of sum ln D_i: each of a step's three entries sums dD_i/dtheta divided by D_i
  // over all targets.
  for (std::size_t j = 0; j < evaluation.steps.size(); ++j) {
    std::array<double, 3> sum{};
    for (std::int64_t i = 0; i < evaluation.targets.size(); ++i) {
      const step_point p = evaluation.at(j, i);
      const auto g = slope_gradient(evaluation.steps[j], p);
      for (std::size_t r = 0; r < g.size(); ++r) sum[r] += g[r] / evaluation.slopes[i];
    }
    for (std::size_t r = 0; r < sum.size(); ++r) {
      log_jacobian_gradient[parameters_per_step * j + r] = sum[r];
    }
  }
}

void tanh_target_warper_descriptor::compute_latent_targets_with_hessian(
    n_array_view<const double, 1> parameters, n_array_view<const double, 1> targets,
    n_array_view<double, 1> latent, n_array_view<double, 2> jacobian,
    n_array_view<double, 2> second_derivatives,
    n_array_view<double, 2> log_jacobian_hessian) const {
  scoped_allocator scratch;
  const latent_evaluation evaluation{parameters, targets, latent, &scratch};
  // Built from the raw parameters and shared by the second-derivative fill and the log-Jacobian
  // Hessian fill.
  std::pmr::vector<step_curvature_coefficients> curvatures(evaluation.steps.size(), &scratch);
  fill_step_curvature_coefficients(parameters, curvatures);
  fill_jacobian(evaluation, jacobian);
  fill_second_derivatives(evaluation, curvatures, second_derivatives);
  fill_log_jacobian_hessian(evaluation, curvatures, log_jacobian_hessian, &scratch);
}

std::unique_ptr<target_warper> tanh_target_warper_descriptor::make_warper(
    n_array<double, 1>&& parameters, n_array_view<const double, 1> targets) const {
  // Without a mean and scale, the targets count as already normalized, using mean 0 and scale 1.
  return make_warper(std::move(parameters), targets, 0.0, 1.0);
}

std::unique_ptr<target_warper> tanh_target_warper_descriptor::make_warper(
    n_array<double, 1>&& parameters, n_array_view<const double, 1> targets, double target_mean,
    double target_scale) const {
  // The warper copies this descriptor and recomputes the offsets and latent targets from targets.
  // It throws std::invalid_argument when parameters does not hold 3 num_steps values.
  return std::make_unique<tanh_target_warper>(*this, target_mean, target_scale,
                                              std::move(parameters), targets);
}

}  // namespace tanh_warper_detail
}  // namespace quarn::model

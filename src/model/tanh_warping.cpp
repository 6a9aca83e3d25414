/*
 * Builds the per-step arithmetic of the sum-of-tanh warping from a flat parameter vector.
 * fill_step_coefficients (and, for second derivatives, fill_step_curvature_coefficients) turns
 * each (a, b, c) triple into the products the loops need. compute_tanh_values then fills an N x m
 * matrix whose column j holds t for step j. accumulate_latent and compute_slopes only read that
 * matrix, so they must follow it.
 */
#include "model/tanh_warping.h"

#include <cmath>

namespace quarn::model::tanh_warper_detail {

// The number of steps comes from steps.size(), so parameters needs at least 3 * steps.size()
// entries. For example, a = 2 and b = 3 give alpha 4, beta 9 and alpha_beta 36, with slope_by_c =
// -2 * 4 * 81 = -648.
void fill_step_coefficients(n_array_view<const double, 1> parameters,
                            std::span<step_coefficients> steps) noexcept {
  for (std::size_t j = 0; j < steps.size(); ++j) {
    const double a = parameters[3 * j];
    const double b = parameters[3 * j + 1];
    const double c = parameters[3 * j + 2];
    const double alpha = a * a;
    const double beta = b * b;
    steps[j] = {
        .a = a,
        .alpha = alpha,
        .beta = beta,
        .shift = c,
        .alpha_beta = alpha * beta,
        .latent_by_a = 2.0 * a,
        .latent_by_b = 2.0 * alpha * b,
        .latent_by_c = alpha * beta,
        .slope_by_a = 2.0 * a * beta,
        .slope_by_b = 2.0 * alpha * b,
        .slope_by_b_ut = -4.0 * alpha * beta * b,
        .slope_by_c = -2.0 * alpha * beta * beta,
    };
  }
}

// Only a and b enter these coefficients. c only shifts u = z + c, and the per-target loops supply
// u themselves.
void fill_step_curvature_coefficients(n_array_view<const double, 1> parameters,
                                      std::span<step_curvature_coefficients> steps) noexcept {
  for (std::size_t j = 0; j < steps.size(); ++j) {
    const double a = parameters[3 * j];
    const double b = parameters[3 * j + 1];
    const double alpha = a * a;
    const double beta = b * b;
    // a^2 b^4 is the common factor of the highest-order latent and slope terms, so it is computed
    // once per step.
    const double alpha_beta_squared = alpha * beta * beta;
    steps[j] = {
        .latent_aa = 2.0,
        .latent_ab = 4.0 * a * b,
        .latent_ac = 2.0 * a * beta,
        .latent_bb = 2.0 * alpha,
        .latent_bb_inner = -4.0 * beta,
        .latent_bc = 2.0 * alpha * b,
        .latent_bc_inner = -2.0 * beta,
        .latent_cc = -2.0 * alpha_beta_squared,
        .slope_aa = 2.0 * beta,
        .slope_ab = 4.0 * a * b,
        .slope_ab_ut = -8.0 * a * b * beta,
        .slope_ac = -4.0 * a * beta * beta,
        .slope_bb = 2.0 * alpha,
        .slope_bb_ut = -20.0 * alpha * beta,
        .slope_bb_uugg = -8.0 * alpha_beta_squared,
        .slope_bb_uutt = 16.0 * alpha_beta_squared,
        .slope_bc_t = -8.0 * alpha * beta * b,
        .slope_bc_ugg = -4.0 * alpha_beta_squared * b,
        .slope_bc_utt = 8.0 * alpha_beta_squared * b,
        .slope_cc_tt = 4.0 * alpha_beta_squared * beta,
        .slope_cc_gg = -2.0 * alpha_beta_squared * beta,
    };
  }
}

void compute_tanh_values(std::span<const step_coefficients> steps,
                         n_array_view<const double, 1> targets,
                         n_array_view<double, 2> tanh_values) noexcept {
  for (std::size_t j = 0; j < steps.size(); ++j) {
    const step_coefficients& step = steps[j];
    // Each step fills its own column, so the later loops can walk one step's values over all
    // targets.
    double* column = tanh_values.column(static_cast<std::int64_t>(j)).data();
    for (std::int64_t i = 0; i < targets.size(); ++i) {
      column[i] = std::tanh(step.beta * (targets[i] + step.shift));
    }
  }
}

void accumulate_latent(std::span<const step_coefficients> steps,
                       n_array_view<const double, 1> offsets, n_array_view<const double, 1> targets,
                       n_array_view<const double, 2> tanh_values,
                       n_array_view<double, 1> latent) noexcept {
  // Starting from z accounts for the identity term of f. Each step's contribution is then added on
  // top of it.
  for (std::int64_t i = 0; i < targets.size(); ++i) latent[i] = targets[i];
  for (std::size_t j = 0; j < steps.size(); ++j) {
    const auto column = tanh_values.column(static_cast<std::int64_t>(j));
    for (std::int64_t i = 0; i < targets.size(); ++i) {
      // Subtracting offsets[j] (s_j) centres the term. For example, t = 0.5, s = 0.2 and alpha = 4
      // add 1.2 to the latent value.
      latent[i] += (column[i] - offsets[j]) * steps[j].alpha;
    }
  }
}

void compute_slopes(std::span<const step_coefficients> steps,
                    n_array_view<const double, 2> tanh_values,
                    n_array_view<double, 1> slopes) noexcept {
  // The identity term z contributes a slope of exactly 1.
  for (std::int64_t i = 0; i < slopes.size(); ++i) slopes[i] = 1.0;
  for (std::size_t j = 0; j < steps.size(); ++j) {
    const auto column = tanh_values.column(static_cast<std::int64_t>(j));
    for (std::int64_t i = 0; i < slopes.size(); ++i) {
      const double t = column[i];
      // G = 1 - t^2 is the derivative of tanh and lies in [0, 1], so each step adds a non-negative
      // amount and the slope stays at least 1. For example, alpha_beta = 36 and t = 0.5 add 27.
      slopes[i] += steps[j].alpha_beta * (1.0 - t * t);
    }
  }
}

}  // namespace quarn::model::tanh_warper_detail

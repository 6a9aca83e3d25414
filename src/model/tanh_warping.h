#pragma once

// The arithmetic shared by the tanh warper and its descriptor. Step j of the
// warping adds a_j^2 (tanh(b_j^2 (z + c_j)) - s_j) to the normalized target
// z, s_j being the mean of the tanh term over the training targets. The
// parameters are laid out step by step: (a_0, b_0, c_0, a_1, ...).

#include <cstdint>
#include <span>

#include "n_array/n_array.h"

namespace quarn::model::tanh_warper_detail {

// The products of one step's (a, b, c) that the per-target loops multiply by
// t = tanh(b^2 u), G = 1 - t^2 and u = z + c.
struct step_coefficients {
  double a;
  double alpha;       // a^2
  double beta;        // b^2
  double shift;       // c
  double alpha_beta;  // a^2 b^2
  // Of the latent value: d/da = 2a (t - mean), d/db = 2a^2 b (uG - mean),
  // d/dc = a^2 b^2 (G - mean).
  double latent_by_a;  // 2a
  double latent_by_b;  // 2a^2 b
  double latent_by_c;  // a^2 b^2
  // Of the slope D = df/dz: dD/da = 2ab^2 G, dD/db = 2a^2 b G - 4a^2 b^3 u t G,
  // dD/dc = -2a^2 b^4 t G, which is also the coefficient of d^2 f/dz^2.
  double slope_by_a;     // 2ab^2
  double slope_by_b;     // 2a^2 b
  double slope_by_b_ut;  // -4a^2 b^3
  double slope_by_c;     // -2a^2 b^4
};

// The coefficients of one step's within-step second derivatives: of the
// latent value (each multiplies a raw term centred over the targets) and of
// the slope D.
struct step_curvature_coefficients {
  double latent_aa;        // 2, of t
  double latent_ab;        // 4ab, of uG
  double latent_ac;        // 2ab^2, of G
  double latent_bb;        // 2a^2, of uG + latent_bb_inner u^2 t G
  double latent_bb_inner;  // -4b^2
  double latent_bc;        // 2a^2 b, of G + latent_bc_inner u t G
  double latent_bc_inner;  // -2b^2
  double latent_cc;        // -2a^2 b^4, of t G
  double slope_aa;         // 2b^2, of G
  double slope_ab;         // 4ab, of G
  double slope_ab_ut;      // -8ab^3, of u t G
  double slope_ac;         // -4ab^4, of t G
  double slope_bb;         // 2a^2, of G
  double slope_bb_ut;      // -20a^2 b^2, of u t G
  double slope_bb_uugg;    // -8a^2 b^4, of u^2 G^2
  double slope_bb_uutt;    // 16a^2 b^4, of u^2 t^2 G
  double slope_bc_t;       // -8a^2 b^3, of t G
  double slope_bc_ugg;     // -4a^2 b^5, of u G^2
  double slope_bc_utt;     // 8a^2 b^5, of u t^2 G
  double slope_cc_tt;      // 4a^2 b^6, of t^2 G
  double slope_cc_gg;      // -2a^2 b^6, of G^2
};

// One record per step; steps has parameters.size() / 3 entries.
void fill_step_coefficients(n_array_view<const double, 1> parameters,
                            std::span<step_coefficients> steps) noexcept;
void fill_step_curvature_coefficients(n_array_view<const double, 1> parameters,
                                      std::span<step_curvature_coefficients> steps) noexcept;

// tanh_values(i, j) = tanh(beta_j (z_i + c_j)) for the N x m matrix.
void compute_tanh_values(std::span<const step_coefficients> steps,
                         n_array_view<const double, 1> targets,
                         n_array_view<double, 2> tanh_values) noexcept;

// latent_i = z_i + sum_j (t_ij - s_j) alpha_j, step after step.
void accumulate_latent(std::span<const step_coefficients> steps,
                       n_array_view<const double, 1> offsets, n_array_view<const double, 1> targets,
                       n_array_view<const double, 2> tanh_values,
                       n_array_view<double, 1> latent) noexcept;

// slopes_i = 1 + sum_j alpha_j beta_j G_ij = df/dz at z_i.
void compute_slopes(std::span<const step_coefficients> steps,
                    n_array_view<const double, 2> tanh_values,
                    n_array_view<double, 1> slopes) noexcept;

}  // namespace quarn::model::tanh_warper_detail

#pragma once

#include <cstdint>
#include <memory>

#include "model/ridge_regression/real_fourier_transform.h"
#include "model/ridge_regression/shared_penalty_objective.h"
#include "n_array/n_array.h"
#include "optimization/objective.h"

namespace quarn::model::ridge_regression_detail {

// What the shared-penalty evaluation needs of the rotated problem.
struct rotated_problem {
  std::int64_t rows;                       // n
  n_array_view<const double, 2> head;      // G = S V^T, the rotated design before the Fourier map
  n_array_view<const double, 1> target;    // the rotated target, 2F entries
  n_array_view<const double, 1> weights;   // per frequency
  n_array_view<const double, 1> xty;       // b = X^T y
  n_array_view<const double, 2> r_factor;  // R
};

// The leave-one-out error of the rotated problem along one penalty shared
// by the first k columns. The rotated design is the Fourier map of G padded
// with zeros to n rows, so with T = G M^-1 G^T the leverage of frequency f
// is (1/n) sum over lags d of c_d cos(2 pi f d / n), c_d the sum of T's d-th
// diagonal (c_-d = c_d), and the fitted rotated target is the Fourier map of
// G w. Along t, T = Q_u Q_u^T + Y diag(1 / (s^2 + t^2)) Y^T with
// [Y Q_u] = G E, so the diagonal sums and G w, with their t-derivatives,
// cost O(m k) per point, and one batch of six real transforms of length n
// takes them to every frequency.
class gcv_shared_penalty_evaluation final : public shared_penalty_evaluation {
 public:
  gcv_shared_penalty_evaluation(const rotated_problem& problem, shared_penalty_basis&& basis);

  criterion_along_penalty evaluate(double t, n_array_view<const double, 2> coefficients,
                                   n_array_view<const double, 2> weighted_coefficients) override;

 private:
  std::int64_t rows_;
  n_array<double, 2> projected_head_;  // G E: Y, then Q_u
  n_array<double, 2> lag_sums_;        // (d, j): sum over r of Y(r + d, j) Y(r, j)
  n_array<double, 1> unpenalized_lag_sums_;
  n_array<double, 1> unpenalized_fitted_;  // the unpenalized part of G w, Q_u (E^T b)_u
  n_array<double, 1> target_;
  n_array<double, 1> weights_;
  n_array<double, 1> lags_;    // the diagonal sums at one point
  real_fft_batch transforms_;  // diagonal sums, then G w, each with two t-derivatives
};

// Null when the basis cannot be made (see make_shared_penalty_basis).
std::unique_ptr<shared_penalty_evaluation> make_gcv_shared_penalty_evaluation(
    const rotated_problem& problem, std::int64_t k);

}  // namespace quarn::model::ridge_regression_detail

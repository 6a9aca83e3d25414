#pragma once

#include <cstdint>
#include <memory>

#include "model/ridge_regression/leave_one_out_criterion.h"
#include "n_array/n_array.h"

namespace quarn::model::ridge_regression_detail {

inline constexpr const char* svd_failure_message =
    "singular value decomposition of the design did not converge";

// The leave-one-out error of an orthogonally rotated copy of the problem.
// The rotation, Q diag(U, I) from X = Q R and R = U S V^T followed by a
// unitary real Fourier transform, keeps the ridge weights and the residual
// norms but spreads every observation over all rotated rows, so no single
// row has a leverage of its own. The rotated problem has n/2 + 1 complex
// rows (frequencies); the real and imaginary parts of one frequency share a
// leverage, and the frequencies 0 < f < n - f count twice.
// The choices the factorizations leave open in the rotation are made from
// the data (gcv_rotation.h), so the criterion does not depend on the order
// or the signs of the columns.
class gcv_objective final : public leave_one_out_objective {
 public:
  // Throws std::runtime_error with svd_failure_message when the singular
  // value decomposition of R fails or gives values that are not finite.
  gcv_objective(n_array_view<const double, 1> target, n_array_view<const double, 2> design);

  // 2F x m: the real parts of the F frequencies, then their imaginary parts.
  // Only the per-column evaluation needs it, so it is made on first use.
  n_array_view<const double, 2> rotated_design();
  // 2F entries, laid out like the design's columns.
  n_array_view<const double, 1> rotated_target() const { return rotated_target_; }

  std::unique_ptr<shared_penalty_evaluation> make_shared_penalty_evaluation(
      std::int64_t k) const override;

 private:
  ridge_system system() const override;
  leave_one_out_problem problem() override;

  std::int64_t num_rows_;
  std::int64_t num_frequencies_;
  n_array<double, 2> r_factor_;
  n_array<double, 1> xty_;
  n_array<double, 2> rotated_head_;    // S V^T: the rotated design before the Fourier map
  n_array<double, 2> rotated_design_;  // empty until first needed
  n_array<double, 1> rotated_target_;
  n_array<double, 1> frequency_weights_;
};

}  // namespace quarn::model::ridge_regression_detail

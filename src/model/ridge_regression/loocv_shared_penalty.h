#pragma once

#include <cstdint>
#include <memory>

#include "model/ridge_regression/shared_penalty_objective.h"
#include "n_array/n_array.h"
#include "optimization/objective.h"

namespace quarn::model::ridge_regression_detail {

// The leave-one-out error of the ridge fit along one penalty shared by the
// first k columns of the normalized design, from X E computed once: each
// point costs one pass over the rows of the n x k matrix Y.
class loocv_shared_penalty_evaluation final : public shared_penalty_evaluation {
 public:
  // The design (n x m), target and b = X^T y of the per-column criterion,
  // and the basis made from its R.
  loocv_shared_penalty_evaluation(n_array_view<const double, 2> design,
                                  n_array_view<const double, 1> target,
                                  n_array_view<const double, 1> xty,
                                  n_array_view<const double, 2> r_factor,
                                  shared_penalty_basis&& basis);

  criterion_along_penalty evaluate(double t, n_array_view<const double, 2> coefficients,
                                   n_array_view<const double, 2> weighted_coefficients) override;

 private:
  n_array<double, 2> projected_design_;  // X E: Y, then P_u
  n_array<double, 1> target_;
  n_array<double, 1> unpenalized_leverages_;  // the diagonal of P_u P_u^T
  n_array<double, 1> unpenalized_fitted_;     // P_u P_u^T y
};

// Null when the basis cannot be made (see make_shared_penalty_basis).
std::unique_ptr<shared_penalty_evaluation> make_loocv_shared_penalty_evaluation(
    n_array_view<const double, 2> design, n_array_view<const double, 1> target,
    n_array_view<const double, 1> xty, n_array_view<const double, 2> r_factor, std::int64_t k);

}  // namespace quarn::model::ridge_regression_detail

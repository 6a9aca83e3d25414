/*
 * Holds the normalized design and target of the plain leave-one-out criterion, together with R
 * from a QR factorization of the design and X^T y. It hands views of these to the shared
 * leave-one-out code and to the shared-penalty evaluation, with every row its own group of weight
 * 1.
 */
#include "model/ridge_regression/loocv_objective.h"

#include <cstdint>
#include <utility>

#include "common/scoped_allocator.h"
#include "model/ridge_regression/loocv_shared_penalty.h"
#include "model/ridge_regression/ridge_algebra.h"

namespace quarn::model::ridge_regression_detail {
namespace {

// X^T y with every dot product accumulated in extended precision and rounded
// once.
n_array<double, 1> extended_precision_xty(n_array_view<const double, 2> design,
                                          n_array_view<const double, 1> target) {
  n_array<double, 1> xty{design.cols()};
  for (std::int64_t j = 0; j < design.cols(); ++j) {
    long double sum = 0.0L;
    for (std::int64_t i = 0; i < design.rows(); ++i) {
      sum += static_cast<long double>(design(i, j)) * static_cast<long double>(target[i]);
    }
    xty[j] = static_cast<double>(sum);
  }
  return xty;
}

}  // namespace

loocv_objective::loocv_objective(n_array<double, 2>&& design, n_array<double, 1>&& target) {
  design_ = std::move(design);
  target_ = std::move(target);
  scoped_allocator allocator;
  // Reads the member rather than the parameter, because the move above may have taken the
  // parameter's buffer.
  r_factor_ = copy_upper_triangle(qr_factor(allocator, design_).r);
  xty_ = extended_precision_xty(design_, target_);
}

std::unique_ptr<shared_penalty_evaluation> loocv_objective::make_shared_penalty_evaluation(
    std::int64_t k) const {
  return make_loocv_shared_penalty_evaluation(design_, target_, xty_, r_factor_, k);
}

ridge_system loocv_objective::system() const { return {r_factor_, xty_}; }

// With parts = 1 and empty group weights, each row is a group of its own and weighs 1.
leave_one_out_problem loocv_objective::problem() { return {design_, target_, 1, {}}; }

}  // namespace quarn::model::ridge_regression_detail

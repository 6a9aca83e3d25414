#pragma once

#include <cstdint>
#include <memory>

#include "model/ridge_regression/leave_one_out_criterion.h"
#include "n_array/n_array.h"

namespace quarn::model::ridge_regression_detail {

// The leave-one-out cross-validation error of the ridge fit on the
// normalized data, sum over rows of ((y_i - yhat_i) / (1 - h_i))^2.
class loocv_objective final : public leave_one_out_objective {
 public:
  // Takes both arrays over: their buffers move when the memory resources
  // compare equal to the default one, otherwise they are copied.
  loocv_objective(n_array<double, 2>&& design, n_array<double, 1>&& target);

  std::unique_ptr<shared_penalty_evaluation> make_shared_penalty_evaluation(
      std::int64_t k) const override;

 private:
  ridge_system system() const override;
  leave_one_out_problem problem() override;

  n_array<double, 2> design_;
  n_array<double, 1> target_;
  n_array<double, 2> r_factor_;
  n_array<double, 1> xty_;
};

}  // namespace quarn::model::ridge_regression_detail

#pragma once

#include <cstdint>
#include <memory>

#include "n_array/n_array.h"
#include "optimization/objective.h"

namespace quarn::model::ridge_regression_detail {

class shared_penalty_evaluation;

// A criterion over the ridge hyperparameters x (k entries): column j < k of
// the normalized design is penalized with x_j^2, the trailing columns are
// not. Besides the criterion it yields the ridge weights at a point.
class ridge_regression_objective : public second_order_objective {
 public:
  // The m weights (X^T X + Lambda)^-1 X^T y in normalized units; false when
  // the regularized Gram matrix cannot be factored at x.
  virtual bool compute_weights(point_view x, n_array_view<double, 1> weights) = 0;

  // The criterion's evaluation along one hyperparameter t shared by the
  // first k columns, x = (t, ..., t), from one decomposition of its data
  // (shared_penalty_objective.h). Null where the criterion has none, or its
  // design does not allow one; the grouped criterion serves then.
  virtual std::unique_ptr<shared_penalty_evaluation> make_shared_penalty_evaluation(
      std::int64_t k) const;

  // Whether the criterion is undefined at x only because its leave-one-out
  // sum has lost its digits there (hat_matrix.h), for a finite target: the
  // design is nearly saturated at these penalties. False for a criterion
  // without such a sum.
  virtual bool loses_digits_at(point_view x);
};

}  // namespace quarn::model::ridge_regression_detail

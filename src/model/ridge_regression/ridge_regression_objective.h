#pragma once

#include "n_array/n_array.h"
#include "optimization/objective.h"

namespace quarn::model::ridge_regression_detail {

// A criterion over the ridge hyperparameters x (k entries): column j < k of
// the normalized design is penalized with x_j^2, the trailing columns are
// not. Besides the criterion it yields the ridge weights at a point.
class ridge_regression_objective : public second_order_objective {
 public:
  // The m weights (X^T X + Lambda)^-1 X^T y in normalized units; false when
  // the regularized Gram matrix cannot be factored at x.
  virtual bool compute_weights(point_view x, n_array_view<double, 1> weights) = 0;
};

}  // namespace quarn::model::ridge_regression_detail

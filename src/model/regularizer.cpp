#include "model/regularizer.h"

namespace quarn::model {

// Kinds whose third and fourth derivatives vanish everywhere need not
// implement them: these report `zero` and write nothing.

regularizer_status regularizer::compute_third_derivative(hyperparameter_view, weight_view,
                                                         output_view) const {
  return regularizer_status::zero;
}

regularizer_status regularizer::compute_fourth_derivative(hyperparameter_view, weight_view,
                                                          output_view) const {
  return regularizer_status::zero;
}

regularizer_status regularizer::compute_third_derivative_hyperparameter_jacobian(
    hyperparameter_view, weight_view, sparse_matrix&) const {
  return regularizer_status::zero;
}

}  // namespace quarn::model

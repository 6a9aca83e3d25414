#pragma once

// The penalty R(w; theta) that a linear-linked model adds to its loss: w are
// the model weights, theta the hyperparameters that the model's outer search
// tunes. Every kind is separable (a sum of one term per variable), so each
// derivative in w is diagonal and is handed over as one value per variable;
// the mixed derivatives in theta come as sparse matrices with one column per
// variable.

#include <cstdint>

#include "common/sparse_matrix.h"
#include "n_array/n_array.h"

namespace quarn::model {

// The result of a derivative operation.
enum class regularizer_status : int {
  ok = 0,         // the output has been written
  undefined = 1,  // some entry is not finite: the derivative is not defined here
  zero = 2,       // identically zero here: the caller reads nothing from the output
};

// Row of the hyperparameter pair (i, j), i <= j, among count hyperparameters
// when the pairs are packed upper-triangularly: (0,0), (0,1), ..., (0,count-1),
// (1,1), ..., (count-1,count-1).
constexpr std::int64_t packed_pair_index(std::int64_t i, std::int64_t j,
                                         std::int64_t count) noexcept {
  return i * count - i * (i - 1) / 2 + (j - i);
}

constexpr std::int64_t packed_pair_count(std::int64_t count) noexcept {
  return count * (count + 1) / 2;
}

// Regularizers are immutable: every operation is const and keeps nothing
// between calls. Sizes of the arguments (theta with num_hyperparameters()
// entries, w and the dense outputs with one entry per variable) are
// preconditions of the callers and are not checked.
//
// Sparse outputs have n columns and one row per hyperparameter (Jacobians) or
// per packed pair (the packed_pair_index order); fixed variables never have
// entries, and entries equal to 0.0 are not stored. The sparse operations
// return `zero`, leaving the output untouched, when nothing is stored.
class regularizer {
 public:
  using hyperparameter_view = n_array_view<const double, 1>;
  using weight_view = n_array_view<const double, 1>;
  using output_view = n_array_view<double, 1>;

  virtual ~regularizer() = default;

  virtual std::int64_t num_hyperparameters() const = 0;
  // Fills every entry of `out` with the kind's start value.
  virtual void initial_hyperparameters(output_view out) const = 0;

  // Writes R(w; theta); true when the value is finite.
  virtual bool compute_value(hyperparameter_view theta, weight_view w, double& value) const = 0;
  // dR/dw_v, d2R/dw_v2, d3R/dw_v3 and d4R/dw_v4 for every variable v.
  virtual regularizer_status compute_gradient(hyperparameter_view theta, weight_view w,
                                              output_view out) const = 0;
  virtual regularizer_status compute_hessian(hyperparameter_view theta, weight_view w,
                                             output_view out) const = 0;
  virtual regularizer_status compute_third_derivative(hyperparameter_view theta, weight_view w,
                                                      output_view out) const;
  virtual regularizer_status compute_fourth_derivative(hyperparameter_view theta, weight_view w,
                                                       output_view out) const;

  // Entry (j, v) = d2R / dtheta_j dw_v.
  virtual regularizer_status compute_gradient_hyperparameter_jacobian(hyperparameter_view theta,
                                                                      weight_view w,
                                                                      sparse_matrix& out) const = 0;
  // Row of the pair (i, j), entry v = d3R / dtheta_i dtheta_j dw_v.
  virtual regularizer_status compute_gradient_hyperparameter_hessian(hyperparameter_view theta,
                                                                     weight_view w,
                                                                     sparse_matrix& out) const = 0;
  // Entry (j, v) = d3R / dtheta_j dw_v2.
  virtual regularizer_status compute_hessian_hyperparameter_jacobian(hyperparameter_view theta,
                                                                     weight_view w,
                                                                     sparse_matrix& out) const = 0;
  // Row of the pair (i, j), entry v = d4R / dtheta_i dtheta_j dw_v2.
  virtual regularizer_status compute_hessian_hyperparameter_hessian(hyperparameter_view theta,
                                                                    weight_view w,
                                                                    sparse_matrix& out) const = 0;
  // Entry (j, v) = d4R / dtheta_j dw_v3.
  virtual regularizer_status compute_third_derivative_hyperparameter_jacobian(
      hyperparameter_view theta, weight_view w, sparse_matrix& out) const;
};

}  // namespace quarn::model

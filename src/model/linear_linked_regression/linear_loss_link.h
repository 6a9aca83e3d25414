#pragma once

// The coupling of a linear predictor eta = x . w to a target and a
// probability, for linear-linked regression models.

#include "n_array/n_array.h"

namespace quarn::model {

// Element-wise over vectors of data points: the inverse link and the loss of
// each point with its first four derivatives in eta. Every operation loops
// over the length of `out`; the inputs must be at least that long. `out` may
// alias an input. A false result means the quantity is not defined there.
class linear_loss_link {
 public:
  using vector_view = n_array_view<const double, 1>;
  using output_view = n_array_view<double, 1>;

  virtual ~linear_loss_link() = default;

  virtual void compute_inverse_link(vector_view eta, output_view out) const = 0;
  virtual bool compute_loss(vector_view y, vector_view eta, output_view out) const = 0;
  virtual bool compute_loss_derivative(vector_view y, vector_view eta, output_view out) const = 0;
  virtual bool compute_loss_second_derivative(vector_view y, vector_view eta,
                                              output_view out) const = 0;
  virtual bool compute_loss_third_derivative(vector_view y, vector_view eta,
                                             output_view out) const = 0;
  virtual bool compute_loss_fourth_derivative(vector_view y, vector_view eta,
                                              output_view out) const = 0;
};

}  // namespace quarn::model

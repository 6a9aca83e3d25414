#pragma once

// The ridge fit seen through the rows of a design (the normalized design, or
// a rotation of it), from the factor L of A at x (see ridge_algebra.h).

#include "n_array/n_array.h"
#include "optimization/objective.h"

namespace quarn::model::ridge_regression_detail {

struct hat_matrix {
  n_array_view<double, 1> z;          // L^-1 D'^-1 b (m)
  n_array_view<double, 2> w;          // L^-1 D'^-1 X^T (m x rows); W^T W = X M^-1 X^T
  n_array_view<double, 1> fitted;     // W^T z = X w(x)
  n_array_view<double, 1> leverages;  // the diagonal of X M^-1 X^T
};

// The extra terms of the derivatives with respect to x: w(x) = D'^-1 v and
// (M^-1 X^T)(j, i) = W2(j, i) / x_j for j < k.
struct hat_matrix_derivatives {
  n_array_view<double, 1> v;   // L^-T z
  n_array_view<double, 2> w2;  // L^-T W = A^-1 D'^-1 X^T
};

// Fills the arrays of `hat`, sized by the caller. The fitted values use b,
// not the design, so a rotated design gives the rotation of the fit of X.
void compute_hat_matrix(point_view x, n_array_view<const double, 2> l,
                        n_array_view<const double, 1> b, n_array_view<const double, 2> design,
                        const hat_matrix& hat);

// v into `v` (m entries) and W2 in place of W: afterwards hat.w holds W2.
hat_matrix_derivatives compute_hat_matrix_derivatives_in_place(n_array_view<const double, 2> l,
                                                               const hat_matrix& hat,
                                                               n_array_view<double, 1> v);

}  // namespace quarn::model::ridge_regression_detail

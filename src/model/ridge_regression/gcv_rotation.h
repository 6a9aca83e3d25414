#pragma once

// The choices that X = Q R and R = U S V^T leave open in the rotation
// diag(U^T, I) Q^T of the gcv criterion, made from the data.
//
// The factorizations fix each singular pair only up to its sign, the basis
// of a set of equal singular values only up to a rotation within it, and
// the complement of the columns only as a subspace. With one penalty on
// every column the criterion does not depend on any of these; with unequal
// penalties it depends on all three, and the libraries choose them from the
// order and signs of the columns. Made as below, the rotated problem
// depends on X^T X, X^T y and |y| alone (ties apart), so neither the order
// and signs of the columns nor the order of the rows change the criterion:
// - within a set of equal singular values, the basis that diagonalizes
//   G_E diag(d^2) G_E^T, with G_E the set's rows of S V^T and d = G_E^T c_E
//   the part of X^T y the set carries (c_E: its rotated target), in
//   descending order of the eigenvalues. For orthogonal columns that is the
//   basis of the columns themselves, ordered by |x_j^T y|;
// - within a set of tied eigenvalues (closer than sqrt(machine_epsilon) of
//   the largest, where the library's eigenvectors are as good as arbitrary;
//   equal parts |x_j^T y| of orthogonal columns, as integer responses on a
//   designed experiment often have), the columns' own basis where they span
//   the tied eigenspace, in descending order of d_j^2, then in column order.
//   For orthogonal columns the hat matrix is then diagonal in the rows, so
//   the order within the tie does not change the criterion;
// - each singular pair oriented so that its component of the rotated target
//   is non-negative; a component within rounding of 0 leaves the sign to the
//   left singular vector u = Q [U e_t; 0] (its cubed entries sum to a
//   positive number, or, failing that, its first entry of at least half the
//   root-mean-square magnitude is positive);
// - singular values within rounding of 0 counted with the complement: their
//   rows of S V^T set to 0 (a design with a constant or a repeated column
//   has such values, and their singular vectors are any basis of the part of
//   the complement they span);
// - the complement turned, by a reflection within it, so that the target's
//   part there is (norm, 0, ..., 0). The design is zero there, so only the
//   target changes.
// Ties that remain keep the library's choice: a tied eigenspace that no
// columns span, and the order of exactly tied orthogonal columns among
// correlated ones, which nothing in X^T X and X^T y tells apart and on which
// the criterion then depends.

#include "common/householder_q.h"
#include "n_array/n_array.h"

namespace quarn::model::ridge_regression_detail {

// The rotation before the choices: `singular_values` S in descending order,
// `u` = U (m x m), `head` = S V^T (m x m) and `target` =
// diag(U^T, I) Q^T y (n entries), all from the factorization `q` of the
// n x m design. Rewrites head and target, and u where it turns a set of
// equal values (u is not re-signed); false when an eigenvalue or singular
// value decomposition fails.
bool fix_rotation_choices(const householder_q& q, n_array_view<const double, 1> singular_values,
                          n_array_view<double, 2> u, n_array_view<double, 2> head,
                          n_array_view<double, 1> target);

}  // namespace quarn::model::ridge_regression_detail

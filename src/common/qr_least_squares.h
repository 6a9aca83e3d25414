#pragma once

// Least-squares operations on a QR factorization held as a householder_q
// record and a strided view of R. Q is never formed: it is applied to single
// columns through LAPACK's ormqr.

#include <cstdint>

#include "common/householder_q.h"
#include "common/scoped_allocator.h"
#include "n_array/n_array.h"

namespace quarn {

// Q^T y when q.transposed is 0, Q y when it is 1, into m doubles taken from
// the caller's allocator; y is left unchanged. Any other transpose value or
// an unsupported mode ends the process after a message on std::cerr.
n_array_view<double, 1> apply_qr_q_transpose(scoped_allocator& allocator, const householder_q& q,
                                             n_array_view<const double, 1> y);

// The number of columns of the factored rows x k matrix that are linearly
// independent to working precision: column j counts when the part of it
// that the columns before it do not explain, |R_jj|, exceeds
// 10 max(rows, k) eps times the norm of the column itself, |R_0..j,j|.
// Rounding leaves an exact copy of a column, a multiple of one or a sum of
// columns a few max(rows, k) eps of its norm, also after centring and
// rescaling. The test does not depend on the scale of any column; a zero or
// NaN column never counts.
std::int64_t numerical_rank(const strided_matrix_view& r, std::int64_t rows);

// The least-squares solution x (k entries) of min |Q R x - y| and the
// residual variance (sum of the trailing squares of Q^T y) / (m - k).
void qr_least_squares(const householder_q& q, n_array_view<const double, 1> y,
                      n_array_view<double, 1> x, double* variance, const strided_matrix_view& r);

// For the n rows of x (n x k): means = x w and
// variances_i = noise_variance (1 + x_i^T (L L^T)^-1 x_i), with L = R^T the
// k x k lower-triangular factor.
void prediction_variances(n_array_view<const double, 1> w, n_array_view<double, 1> means,
                          n_array_view<double, 1> variances, double noise_variance,
                          n_array_view<const double, 2> l, n_array_view<const double, 2> x);

// alpha B L^-T in a copy of B taken from the given allocator; L is lower
// triangular.
n_array_view<double, 2> copy_and_triangular_solve(scoped_allocator& allocator,
                                                  n_array_view<const double, 2> l,
                                                  n_array_view<const double, 2> b, double alpha);

}  // namespace quarn

#pragma once

// Least-squares operations on a QR factorization held as a householder_q
// record and a strided view of R. Q is never formed: it is applied to single
// columns through LAPACK's ormqr.

#include "common/householder_q.h"
#include "common/scoped_allocator.h"
#include "n_array/n_array.h"

namespace quarn {

// Q^T y when q.transposed is 0, Q y when it is 1, into m doubles taken from
// the caller's allocator; y is left unchanged. Any other transpose value or
// an unsupported mode ends the process after a message on std::cerr.
n_array_view<double, 1> apply_qr_q_transpose(scoped_allocator& allocator, const householder_q& q,
                                             n_array_view<const double, 1> y);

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

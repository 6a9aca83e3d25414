#pragma once

// The linear algebra that the ridge criteria share. With the normalized
// design X (n x m, n >= m), X = Q R, b = X^T y and hyperparameters x (k <= m
// entries), let D' = diag(x_0, ..., x_(k-1), 1, ..., 1) and
// M = X^T X + Lambda with Lambda = diag(x_0^2, ..., x_(k-1)^2, 0, ..., 0).
// Then M = D' A D' with A = R~^T R~ + I_k, R~ = R D'^-1 and I_k holding ones
// on its first k diagonal entries only; every criterion works with the lower
// Cholesky factor L of A, which stays well conditioned as x_j grows.

#include <cstdint>

#include "common/householder_q.h"
#include "common/scoped_allocator.h"
#include "n_array/n_array.h"
#include "optimization/objective.h"

namespace quarn::model::ridge_regression_detail {

struct qr_factorization {
  strided_matrix_view r;  // m x m, upper triangle
  householder_q q;
};

inline constexpr const char* too_few_rows_message =
    "number of features must be less than the number of data points";

// Factors a copy of the design in place; the copy and tau come from the
// caller's allocator. A design with fewer rows than columns has no m x m R:
// it throws std::runtime_error with too_few_rows_message.
qr_factorization qr_factor(scoped_allocator& allocator, n_array_view<const double, 2> design);

// R's upper triangle as an m x m array on the default resource, zero below
// the diagonal. R must be square.
n_array<double, 2> copy_upper_triangle(const strided_matrix_view& r);

// X^T y with one matrix-vector product.
n_array<double, 1> design_transpose_target(n_array_view<const double, 2> design,
                                           n_array_view<const double, 1> target);

// Divides the first x.size() entries of v by x_j: v := D'^-1 v.
void divide_by_hyperparameters(point_view x, n_array_view<double, 1> v);

// R~ = R D'^-1 into the upper triangle of `scaled` (m x m); the strictly
// lower part is left as it is.
void scale_r_factor(point_view x, n_array_view<const double, 2> r, n_array_view<double, 2> scaled);

// The lower Cholesky factor of A into l (m x m); false when some penalty
// x_j^2 is not finite (x_j infinite, NaN or beyond the square root of the
// largest double), so that no criterion is defined there, or when A is not
// numerically positive definite; l then holds no usable factor.
bool factor_regularized_gram(point_view x, n_array_view<const double, 2> r,
                             n_array_view<double, 2> l);

// The ridge weights M^-1 b; false, with the weights unwritten, when A cannot
// be factored.
bool solve_ridge_weights(point_view x, n_array_view<const double, 1> b,
                         n_array_view<double, 1> weights, n_array_view<const double, 2> r);

// The residual variance of the least-squares fit on the first `rank`
// columns: (sum of (Q^T y)_i^2 for i >= rank) / (n - rank).
double estimate_noise_variance(const householder_q& q, std::int64_t rank,
                               n_array_view<const double, 1> y);

}  // namespace quarn::model::ridge_regression_detail

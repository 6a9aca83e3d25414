/*
 * Implements the ridge algebra the criteria share. A Householder QR of a copied design yields R
 * and a compact Q in the caller's scratch. The R factor is scaled into R~ = R D'^-1, and the
 * Cholesky factor of A = R~^T R~ + I_k is formed from it. The weights M^-1 b come from two
 * triangular solves, and the least-squares residual variance comes from Q^T y. solve_ridge_weights
 * calls factor_regularized_gram, which calls scale_r_factor, and all three read only the upper
 * triangle of R.
 */
#include "model/ridge_regression/ridge_algebra.h"

#include <algorithm>
#include <stdexcept>

#include "common/blas.h"
#include "common/lapack.h"
#include "common/numerics.h"
#include "common/platform/huge_pages.h"
#include "common/qr_least_squares.h"
#include "common/scratch_memory.h"

namespace quarn::model::ridge_regression_detail {

qr_factorization qr_factor(scoped_allocator& allocator, n_array_view<const double, 2> design) {
  const std::int64_t n = design.rows();
  const std::int64_t m = design.cols();
  // R is read as the leading m x m block of the factored n x m matrix.
  if (n < m) throw std::runtime_error(too_few_rows_message);
  // The returned views point into this scratch, so they stay valid only while the caller's
  // allocator keeps it.
  const n_array_view<double, 2> factored = scratch_matrix<double>(allocator, n, m);
  platform::advise_huge_pages(factored);
  const n_array_view<double, 1> tau = scratch_vector<double>(allocator, m);
  // geqrf overwrites its input, so the design is copied first.
  std::copy(design.data(), design.data() + design.size(), factored.data());
  lapack::geqrf(factored, tau);
  // R is the leading m x m block with leading dimension n. Q is kept in compact form: the
  // reflectors below the diagonal together with tau.
  return {{factored.data(), m, m, 1, n},
          {householder_q::compact_mode, 0, {factored.data(), n, m, 1, n}, tau}};
}

n_array<double, 2> copy_upper_triangle(const strided_matrix_view& r) {
  if (r.rows != r.cols) {
    panic("shape must be equal dimensional", n_array_square_shape_line, n_array_source_path);
  }
  const std::int64_t m = r.rows;
  n_array<double, 2> copy{m, m};
  for (std::int64_t j = 0; j < m; ++j) {
    // Below the diagonal, geqrf leaves reflector data, so those entries are written as 0 instead
    // of being copied.
    for (std::int64_t i = 0; i < m; ++i) copy(i, j) = i <= j ? r(i, j) : 0.0;
  }
  return copy;
}

n_array<double, 1> design_transpose_target(n_array_view<const double, 2> design,
                                           n_array_view<const double, 1> target) {
  n_array<double, 1> xty{design.cols()};
  blas::gemv(transpose::transpose, 1.0, design, target, 0.0, xty);
  return xty;
}

void divide_by_hyperparameters(point_view x, n_array_view<double, 1> v) {
  for (std::int64_t j = 0; j < x.size(); ++j) v[j] /= x[j];
}

void scale_r_factor(point_view x, n_array_view<const double, 2> r, n_array_view<double, 2> scaled) {
  const std::int64_t k = x.size();
  for (std::int64_t j = 0; j < r.cols(); ++j) {
    // Only the first k columns are penalized. With m = 3 and x = (2, 4), column 0 is divided by 2,
    // column 1 by 4, and column 2 is left as it is.
    const double divisor = j < k ? x[j] : 1.0;
    for (std::int64_t i = 0; i <= j; ++i) scaled(i, j) = r(i, j) / divisor;
  }
}

bool factor_regularized_gram(point_view x, n_array_view<const double, 2> r,
                             n_array_view<double, 2> l) {
  // Beyond the double range a penalty no longer shapes the criterion, which
  // would be that of the column left out: the point is refused instead.
  if (!std::all_of(x.begin(), x.end(), [](double e) { return is_finite(e * e); })) return false;
  scoped_allocator allocator;
  const std::int64_t m = r.rows();
  const n_array_view<double, 2> scaled = scratch_matrix<double>(allocator, m, m);
  scale_r_factor(x, r, scaled);
  // Column i of R~^T R~ below the diagonal: rows 0..i of columns i..m-1 of
  // R~, transposed, times rows 0..i of column i (R~ is upper triangular).
  for (std::int64_t i = 0; i < m; ++i) {
    // This fills l(i..m-1, i), the lower part of column i of R~^T R~. potrf with fill_mode::lower
    // reads only that triangle.
    blas::gemv(transpose::transpose, library_size(i + 1), library_size(m - i), 1.0, &scaled(0, i),
               leading_dimension(m), &scaled(0, i), 1, 0.0, &l(i, i), 1);
  }
  // Adding I_k touches only the first k diagonal entries, the penalized columns.
  for (std::int64_t j = 0; j < x.size(); ++j) l(j, j) += 1.0;
  return lapack::potrf(fill_mode::lower, l) == 0;
}

bool solve_ridge_weights(point_view x, n_array_view<const double, 1> b,
                         n_array_view<double, 1> weights, n_array_view<const double, 2> r) {
  scoped_allocator allocator;
  const std::int64_t m = b.size();
  const n_array_view<double, 2> l = scratch_matrix<double>(allocator, m, m);
  if (!factor_regularized_gram(x, r, l)) return false;
  std::copy(b.begin(), b.end(), weights.begin());
  // M = D' A D' gives M^-1 b = D'^-1 A^-1 D'^-1 b, so the vector is divided by D' once before the
  // solves and once after.
  divide_by_hyperparameters(x, weights);
  // The solve with L runs first, then the solve with L^T; together they apply A^-1.
  for (const transpose operation : {transpose::none, transpose::transpose}) {
    blas::trsv(fill_mode::lower, operation, diagonal_fill::non_unit, l, weights);
  }
  divide_by_hyperparameters(x, weights);
  return true;
}

double estimate_noise_variance(const householder_q& q, std::int64_t rank,
                               n_array_view<const double, 1> y) {
  scoped_allocator allocator;
  const n_array_view<double, 1> rotated = apply_qr_q_transpose(allocator, q, y);
  const std::int64_t n = rotated.size();
  // Entries rank..n-1 of Q^T y are the residual's components. For n = 10 and rank = 3, the last 7
  // squares are summed and divided by 7.
  return squared_norm(rotated.subview(rank, n - rank)) / static_cast<double>(n - rank);
}

}  // namespace quarn::model::ridge_regression_detail

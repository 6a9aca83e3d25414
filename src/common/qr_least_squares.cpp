/*
 * Solves least-squares problems from a compact Householder QR without forming Q. The observations
 * y are copied into scratch and rotated by Q^T through ormqr. The leading k entries are
 * back-solved against the upper-triangular R, and the trailing entries give the residual variance.
 * numerical_rank judges each column of R on its own scale. prediction_variances uses
 * copy_and_triangular_solve to form x L^-T, whose squared row norms give the prediction variances.
 * Scratch views returned to a caller stay valid only while that caller's scoped_allocator lives.
 */
#include "common/qr_least_squares.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <iostream>

#include "common/blas.h"
#include "common/lapack.h"
#include "common/numerics.h"
#include "common/scratch_memory.h"

namespace quarn {
namespace {

constexpr double rank_tolerance_per_dimension = 10.0 * machine_epsilon;

[[noreturn]] void fail(const char* message) {
  std::cerr << message;
  std::terminate();
}

// A transposed value of 0 asks ormqr for Q^T and 1 asks for Q; any other value ends the process.
transpose q_operation(const householder_q& q) {
  switch (q.transposed) {
    case 0:
      return transpose::transpose;
    case 1:
      return transpose::none;
    default:
      fail("can't tranpose\n");
  }
}

}  // namespace

n_array_view<double, 1> apply_qr_q_transpose(scoped_allocator& allocator, const householder_q& q,
                                             n_array_view<const double, 1> y) {
  const transpose operation = q_operation(q);
  const std::int64_t m = y.size();
  n_array_view<double, 1> result = scratch_vector<double>(allocator, m);
  std::copy(y.begin(), y.end(), result.begin());
  if (q.mode != householder_q::compact_mode) fail("not supported yet\n");
  const strided_matrix_view& factored = q.factored_matrix;
  // With one right-hand column, result is treated as an m x 1 matrix with leading dimension m, and
  // the k = factored.cols reflectors with their tau are applied to it in place.
  lapack::ormqr(side::left, operation, library_size(m), 1, library_size(factored.cols),
                factored.data, leading_dimension(factored.column_stride), q.tau.data(),
                result.data(), leading_dimension(m));
  return result;
}

std::int64_t numerical_rank(const strided_matrix_view& r, std::int64_t rows) {
  const double tolerance =
      rank_tolerance_per_dimension * static_cast<double>(std::max(rows, r.cols));
  std::int64_t rank = 0;
  for (std::int64_t j = 0; j < r.cols; ++j) {
    // The column's norm, summed relative to its largest entry so that no
    // square overflows.
    double largest = 0.0;
    for (std::int64_t i = 0; i <= j; ++i) largest = std::max(largest, std::abs(r(i, j)));
    // The negated comparison also skips the column when largest is NaN, not only when it is zero.
    if (!(largest > 0.0)) continue;
    double squares = 0.0;
    for (std::int64_t i = 0; i <= j; ++i) {
      const double relative = r(i, j) / largest;
      squares += relative * relative;
    }
    // This is |R_jj| > tolerance * column norm with largest cancelled. Example, j = 1 and column
    // (3, 4): largest 4, relatives 0.75 and 1, squares 1.5625, root 1.25, so |4| / 4 = 1 is
    // compared against 1.25 * tolerance and the column counts.
    if (std::abs(r(j, j)) / largest > tolerance * std::sqrt(squares)) ++rank;
  }
  return rank;
}

void qr_least_squares(const householder_q& q, n_array_view<const double, 1> y,
                      n_array_view<double, 1> x, double* variance, const strided_matrix_view& r) {
  scoped_allocator allocator;
  const n_array_view<double, 1> rotated = apply_qr_q_transpose(allocator, q, y);
  // Only the first x.size() entries feed the solve; trsv then overwrites x with R^-1 times them.
  std::copy(rotated.begin(), rotated.begin() + x.size(), x.begin());
  blas::trsv(fill_mode::upper, transpose::none, diagonal_fill::non_unit, library_size(r.rows),
             r.data, leading_dimension(r.column_stride), x.data(), 1);
  const std::int64_t rows = q.factored_matrix.rows;
  const std::int64_t cols = q.factored_matrix.cols;
  *variance = squared_norm(rotated.subview(cols, rows - cols)) / static_cast<double>(rows - cols);
}

void prediction_variances(n_array_view<const double, 1> w, n_array_view<double, 1> means,
                          n_array_view<double, 1> variances, double noise_variance,
                          n_array_view<const double, 2> l, n_array_view<const double, 2> x) {
  scoped_allocator allocator;
  const std::int64_t k = x.cols();
  blas::gemv(transpose::none, 1.0, x, w, 0.0, means);
  // Row i of solved is L^-1 x_i, so its squared norm is x_i^T (L L^T)^-1 x_i.
  const n_array_view<double, 2> solved = copy_and_triangular_solve(allocator, l, x, 1.0);
  for (std::int64_t i = 0; i < variances.size(); ++i) {
    double sum = 0.0;
    for (std::int64_t j = 0; j < k; ++j) sum += solved(i, j) * solved(i, j);
    variances[i] = noise_variance * (1.0 + sum);
  }
}

n_array_view<double, 2> copy_and_triangular_solve(scoped_allocator& allocator,
                                                  n_array_view<const double, 2> l,
                                                  n_array_view<const double, 2> b, double alpha) {
  const n_array_view<double, 2> result = scratch_matrix<double>(allocator, b.rows(), b.cols());
  std::copy(b.data(), b.data() + b.size(), result.data());
  // Solves X L^T = alpha B in place on the copy, giving alpha B L^-T while leaving b untouched.
  blas::trsm(side::right, fill_mode::lower, transpose::transpose, diagonal_fill::non_unit, alpha, l,
             result);
  return result;
}

}  // namespace quarn

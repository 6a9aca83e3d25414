#include "model/ridge_regression/hat_matrix.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "common/blas.h"
#include "common/lapack.h"
#include "common/numerics.h"
#include "common/scoped_allocator.h"
#include "common/scratch_memory.h"
#include "model/ridge_regression/ridge_algebra.h"

namespace quarn::model::ridge_regression_detail {
namespace {

// W := D'^-1 X^T, entry (j, i) = X(i, j) / x_j for j < k and X(i, j) for
// j >= k. The rows of X are taken in tiles whose columns of W stay in cache
// while every column of X is read through them.
void scale_transposed_design(point_view x, n_array_view<const double, 2> design,
                             n_array_view<double, 2> w) {
  constexpr std::int64_t tile_rows = 32;
  const std::int64_t k = x.size();
  const std::int64_t m = design.cols();
  const std::int64_t rows = design.rows();
  for (std::int64_t first = 0; first < rows; first += tile_rows) {
    const std::int64_t last = std::min(rows, first + tile_rows);
    for (std::int64_t j = 0; j < m; ++j) {
      const double* column = design.data() + j * rows;
      double* out = w.data() + j;
      if (j < k) {
        const double divisor = x[j];
        for (std::int64_t i = first; i < last; ++i) out[i * m] = column[i] / divisor;
      } else {
        for (std::int64_t i = first; i < last; ++i) out[i * m] = column[i];
      }
    }
  }
}

// leverages[i] = squared norm of column i of W, each a plain sum from the
// first row down; four columns at a time so that their sums run side by side.
void column_squared_norms(n_array_view<const double, 2> w, n_array_view<double, 1> out) {
  const std::int64_t m = w.rows();
  const std::int64_t cols = w.cols();
  std::int64_t i = 0;
  for (; i + 4 <= cols; i += 4) {
    const double* c0 = w.data() + i * m;
    const double* c1 = c0 + m;
    const double* c2 = c1 + m;
    const double* c3 = c2 + m;
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (std::int64_t j = 0; j < m; ++j) {
      s0 += c0[j] * c0[j];
      s1 += c1[j] * c1[j];
      s2 += c2[j] * c2[j];
      s3 += c3[j] * c3[j];
    }
    out[i] = s0;
    out[i + 1] = s1;
    out[i + 2] = s2;
    out[i + 3] = s3;
  }
  for (; i < cols; ++i) {
    const double* c = w.data() + i * m;
    double s = 0.0;
    for (std::int64_t j = 0; j < m; ++j) s += c[j] * c[j];
    out[i] = s;
  }
}

// ||diag(scales) v||^2.
double scaled_squared_norm(n_array_view<const double, 1> scales, n_array_view<const double, 1> v) {
  double sum = 0.0;
  for (std::int64_t j = 0; j < v.size(); ++j) {
    const double scaled = scales[j] * v[j];
    sum += scaled * scaled;
  }
  return sum;
}

// ||L~^-1 diag(scales~)||_F^2 for the trailing block L~ of the lower
// triangle L from row and column `first` on (and the matching scales), from
// its inverse.
double scaled_inverse_squared_norm(scoped_allocator& allocator, n_array_view<const double, 2> l,
                                   n_array_view<const double, 1> scales, std::int64_t first) {
  const std::int64_t m = l.rows() - first;
  if (m == 0) return 0.0;
  const n_array_view<double, 2> inverse = scratch_matrix<double>(allocator, m, m);
  for (std::int64_t j = 0; j < m; ++j) {
    for (std::int64_t i = 0; i < m; ++i) inverse(i, j) = l(first + i, first + j);
  }
  if (lapack::trtri<double>(fill_mode::lower, diagonal_fill::non_unit, library_size(m),
                            inverse.data(), leading_dimension(m)) != 0) {
    return std::numeric_limits<double>::infinity();
  }
  double sum = 0.0;
  for (std::int64_t j = 0; j < m; ++j) {
    double column = 0.0;
    for (std::int64_t i = j; i < m; ++i) column += inverse(i, j) * inverse(i, j);
    sum += column * scales[first + j] * scales[first + j];
  }
  return sum;
}

}  // namespace

void compute_hat_matrix(point_view x, n_array_view<const double, 2> l,
                        n_array_view<const double, 1> b, n_array_view<const double, 2> design,
                        const hat_matrix& hat) {
  std::copy(b.begin(), b.end(), hat.z.begin());
  divide_by_hyperparameters(x, hat.z);
  blas::trsv(fill_mode::lower, transpose::none, diagonal_fill::non_unit, l, hat.z);

  scale_transposed_design(x, design, hat.w);
  blas::trsm(side::left, fill_mode::lower, transpose::none, diagonal_fill::non_unit, 1.0, l, hat.w);

  blas::gemv(transpose::transpose, 1.0, hat.w, hat.z, 0.0, hat.fitted);
  column_squared_norms(hat.w, hat.leverages);
}

factor_rounding::factor_rounding(scoped_allocator& allocator, n_array_view<const double, 2> l,
                                 n_array_view<const double, 1> z, std::int64_t penalized,
                                 double leverage_sum)
    : l_{l},
      scales_{scratch_vector<double>(allocator, l.rows())},
      direction_{scratch_vector<double>(allocator, l.rows())} {
  const std::int64_t m = l.rows();
  for (std::int64_t j = 0; j < m; ++j) {
    double diagonal = 0.0;
    for (std::int64_t c = 0; c <= j; ++c) diagonal += l(j, c) * l(j, c);
    scales_[j] = std::sqrt(diagonal);
  }
  // v = L^-T z, through the direction's scratch.
  std::copy(z.begin(), z.end(), direction_.begin());
  blas::trsv(fill_mode::lower, transpose::transpose, diagonal_fill::non_unit, l, direction_);
  fit_ = {std::sqrt(scaled_squared_norm(scales_, direction_)), std::sqrt(squared_norm(z))};
  // The first bound of bound(). The trace of the computed leverages errs by
  // at most eps (||g||^2 + h) a row, and the rows' ||g||^2 add up to at most
  // ||L^-1 S^-1||_F^2 itself, so the bound is solved for with that error
  // included; the unpenalized columns count exactly, from the inverse of
  // their trailing block of L.
  double largest = 0.0;
  for (std::int64_t j = 0; j < penalized; ++j) largest = std::max(largest, scales_[j] * scales_[j]);
  const double unpenalized = scaled_inverse_squared_norm(allocator, l, scales_, penalized);
  const double complement_sum =
      static_cast<double>(m) - leverage_sum + rounding_per_unit * (unpenalized + leverage_sum);
  const double margin = 1.0 - rounding_per_unit * largest;
  inverse_norm_ = margin > 0.0 ? largest * std::max(complement_sum, 0.0) / margin + unpenalized
                               : std::numeric_limits<double>::infinity();
}

bool factor_rounding::tighten(scoped_allocator& allocator) {
  if (tightened_) return false;
  tightened_ = true;
  const double exact = scaled_inverse_squared_norm(allocator, l_, scales_, 0);
  if (!(exact < inverse_norm_)) return false;
  inverse_norm_ = exact;
  return true;
}

row_rounding factor_rounding::row(n_array_view<const double, 1> w_column, double leverage) {
  std::copy(w_column.begin(), w_column.end(), direction_.begin());
  blas::trsv(fill_mode::lower, transpose::transpose, diagonal_fill::non_unit, l_, direction_);
  return estimate_row_rounding(scaled_squared_norm(scales_, direction_), leverage, fit_);
}

double factor_rounding::shared_fitted_rounding(n_array_view<double, 1> w_times_a) const {
  blas::trsv(fill_mode::lower, transpose::transpose, diagonal_fill::non_unit, l_, w_times_a);
  return rounding_per_unit * std::sqrt(scaled_squared_norm(scales_, w_times_a)) *
         fit_.scaled_weights;
}

hat_matrix_derivatives compute_hat_matrix_derivatives_in_place(n_array_view<const double, 2> l,
                                                               const hat_matrix& hat,
                                                               n_array_view<double, 1> v) {
  std::copy(hat.z.begin(), hat.z.end(), v.begin());
  blas::trsv(fill_mode::lower, transpose::transpose, diagonal_fill::non_unit, l, v);
  blas::trsm(side::left, fill_mode::lower, transpose::transpose, diagonal_fill::non_unit, 1.0, l,
             hat.w);
  return {v, hat.w};
}

}  // namespace quarn::model::ridge_regression_detail

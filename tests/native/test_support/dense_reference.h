/*
 * Builds reference results for ridge-regression tests from column-major long-double matrices,
 * using plain loops that share nothing with the library's BLAS path. Small helpers (transpose,
 * multiply, dot) feed solve, which runs Gaussian elimination with partial pivoting on copies of
 * its arguments; inverse and the vector solve wrap it. The ridge functions compose these: squared
 * hyperparameters become a diagonal added to X^T X, ridge_weights solves the penalized normal
 * equations, and hat_trace, leave_one_out_error and range_risk score those weights. Indexing is
 * unchecked, so callers must pass sizes that agree.
 */
#pragma once

// Plain dense linear algebra in long double for reference results in tests,
// written without BLAS or LAPACK so that it checks them independently.

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "n_array/n_array.h"

namespace test_support {

// A column-major matrix of long doubles.
struct dense_matrix {
  std::int64_t rows = 0;
  std::int64_t cols = 0;
  std::vector<long double> values;

  // Zero-filled, so multiply can accumulate into a fresh matrix with +=; a 3 by 2 matrix holds six
  // zeros.
  dense_matrix(std::int64_t r, std::int64_t c) : rows{r}, cols{c}, values(r * c, 0.0L) {}
  explicit dense_matrix(quarn::n_array_view<const double, 2> m) : dense_matrix(m.rows(), m.cols()) {
    for (std::int64_t j = 0; j < cols; ++j) {
      for (std::int64_t i = 0; i < rows; ++i) (*this)(i, j) = m(i, j);
    }
  }

  // Column-major: element (i, j) sits at i + j * rows, so in a 3-row matrix (1, 2) is index 7.
  long double& operator()(std::int64_t i, std::int64_t j) { return values[i + j * rows]; }
  long double operator()(std::int64_t i, std::int64_t j) const { return values[i + j * rows]; }
};

using dense_vector = std::vector<long double>;

inline dense_vector to_dense(quarn::n_array_view<const double, 1> v) {
  return dense_vector(v.begin(), v.end());
}

inline dense_matrix transpose(const dense_matrix& a) {
  dense_matrix t(a.cols, a.rows);
  for (std::int64_t j = 0; j < a.cols; ++j) {
    for (std::int64_t i = 0; i < a.rows; ++i) t(j, i) = a(i, j);
  }
  return t;
}

inline dense_matrix multiply(const dense_matrix& a, const dense_matrix& b) {
  dense_matrix c(a.rows, b.cols);
  for (std::int64_t j = 0; j < b.cols; ++j) {
    for (std::int64_t l = 0; l < a.cols; ++l) {
      for (std::int64_t i = 0; i < a.rows; ++i) c(i, j) += a(i, l) * b(l, j);
    }
  }
  return c;
}

inline dense_vector multiply(const dense_matrix& a, const dense_vector& x) {
  dense_vector y(a.rows, 0.0L);
  for (std::int64_t j = 0; j < a.cols; ++j) {
    for (std::int64_t i = 0; i < a.rows; ++i) y[i] += a(i, j) * x[j];
  }
  return y;
}

inline long double dot(const dense_vector& a, const dense_vector& b) {
  long double sum = 0.0L;
  // Loops over a's length, so b must be at least as long.
  for (std::size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
  return sum;
}

// Solves A X = B by Gaussian elimination with partial pivoting.
inline dense_matrix solve(dense_matrix a, dense_matrix b) {
  const std::int64_t n = a.rows;
  // For each column c, picks the row at or below c with the largest magnitude, swaps it up in both
  // A and B, then zeroes column c below the diagonal.
  for (std::int64_t c = 0; c < n; ++c) {
    std::int64_t pivot = c;
    for (std::int64_t i = c + 1; i < n; ++i) {
      if (std::fabs(a(i, c)) > std::fabs(a(pivot, c))) pivot = i;
    }
    // Only an exactly zero pivot throws, meaning the column is zero from c down; a tiny nonzero
    // pivot passes.
    if (a(pivot, c) == 0.0L) throw std::runtime_error("singular reference system");
    for (std::int64_t j = 0; j < n; ++j) std::swap(a(c, j), a(pivot, j));
    for (std::int64_t j = 0; j < b.cols; ++j) std::swap(b(c, j), b(pivot, j));
    for (std::int64_t i = c + 1; i < n; ++i) {
      const long double factor = a(i, c) / a(c, c);
      // Starts at column c because entries left of c in these rows are already zero.
      for (std::int64_t j = c; j < n; ++j) a(i, j) -= factor * a(c, j);
      for (std::int64_t j = 0; j < b.cols; ++j) b(i, j) -= factor * b(c, j);
    }
  }
  // Back substitution from the bottom row, overwriting B with X, so rows l > c already hold solved
  // values when row c is computed.
  for (std::int64_t c = n - 1; c >= 0; --c) {
    for (std::int64_t j = 0; j < b.cols; ++j) {
      long double sum = b(c, j);
      for (std::int64_t l = c + 1; l < n; ++l) sum -= a(c, l) * b(l, j);
      b(c, j) = sum / a(c, c);
    }
  }
  return b;
}

inline dense_vector solve(const dense_matrix& a, const dense_vector& b) {
  // An n-by-1 column-major matrix stores its values in the same order as b, so b is copied in
  // directly.
  dense_matrix column(static_cast<std::int64_t>(b.size()), 1);
  column.values = b;
  return solve(a, column).values;
}

inline dense_matrix inverse(const dense_matrix& a) {
  dense_matrix identity(a.rows, a.rows);
  for (std::int64_t i = 0; i < a.rows; ++i) identity(i, i) = 1.0L;
  return solve(a, identity);
}

// X^T X + diag(penalties).
inline dense_matrix penalized_gram(const dense_matrix& x, const dense_vector& penalties) {
  dense_matrix gram = multiply(transpose(x), x);
  // penalties must have at least as many entries as X has columns.
  for (std::int64_t j = 0; j < gram.rows; ++j) gram(j, j) += penalties[j];
  return gram;
}

// Penalty x_j^2 on the first hyperparameters.size() columns, none on the rest.
inline dense_vector ridge_penalties(const std::vector<double>& hyperparameters,
                                    std::int64_t columns) {
  dense_vector penalties(columns, 0.0L);
  for (std::size_t j = 0; j < hyperparameters.size(); ++j) {
    // Squared, so hyperparameters 2 and -2 both give penalty 4; columns past
    // hyperparameters.size() stay at zero, and that size must not exceed columns.
    penalties[j] = static_cast<long double>(hyperparameters[j]) * hyperparameters[j];
  }
  return penalties;
}

// (X^T X + Lambda)^-1 X^T y.
inline dense_vector ridge_weights(const dense_matrix& x, const dense_vector& y,
                                  const dense_vector& penalties) {
  return solve(penalized_gram(x, penalties), multiply(transpose(x), y));
}

// |y - X w|^2.
inline long double residual_sum_of_squares(const dense_matrix& x, const dense_vector& y,
                                           const dense_vector& w) {
  const dense_vector fitted = multiply(x, w);
  long double sum = 0.0L;
  for (std::size_t i = 0; i < fitted.size(); ++i) sum += (y[i] - fitted[i]) * (y[i] - fitted[i]);
  return sum;
}

// trace(X M^-1 X^T) = trace(M^-1 X^T X) for M = X^T X + Lambda.
inline long double hat_trace(const dense_matrix& x, const dense_vector& penalties) {
  const dense_matrix gram = multiply(transpose(x), x);
  const dense_matrix m_inverse = inverse(penalized_gram(x, penalties));
  long double trace = 0.0L;
  for (std::int64_t i = 0; i < gram.rows; ++i) {
    // Sums M^-1(i, j) * G(j, i), the diagonal of M^-1 G, without forming the product.
    for (std::int64_t j = 0; j < gram.cols; ++j) trace += m_inverse(i, j) * gram(j, i);
  }
  return trace;
}

// Refits without each row in turn and sums the squared errors of predicting
// the left-out row.
inline long double leave_one_out_error(const dense_matrix& x, const dense_vector& y,
                                       const dense_vector& penalties) {
  const std::int64_t n = x.rows;
  const std::int64_t m = x.cols;
  long double total = 0.0L;
  for (std::int64_t left_out = 0; left_out < n; ++left_out) {
    // Copies every row except left_out into an (n - 1)-row design; row tracks the next free slot.
    dense_matrix design(n - 1, m);
    dense_vector target(n - 1);
    for (std::int64_t i = 0, row = 0; i < n; ++i) {
      if (i == left_out) continue;
      for (std::int64_t j = 0; j < m; ++j) design(row, j) = x(i, j);
      target[row++] = y[i];
    }
    const dense_vector w = ridge_weights(design, target, penalties);
    long double prediction = 0.0L;
    // Predicts with the left-out row of the full x, which this fit never saw.
    for (std::int64_t j = 0; j < m; ++j) prediction += x(left_out, j) * w[j];
    total += (y[left_out] - prediction) * (y[left_out] - prediction);
  }
  return total;
}

// RSS - |y|^2 + 2 sigma^2 trace(X M^-1 X^T), sigma^2 the least-squares
// residual variance.
inline long double range_risk(const dense_matrix& x, const dense_vector& y,
                              const dense_vector& penalties) {
  const std::int64_t n = x.rows;
  const std::int64_t m = x.cols;
  // Zero penalties give ordinary least squares, which needs X^T X to be nonsingular or solve
  // throws.
  const dense_vector least_squares = ridge_weights(x, y, dense_vector(m, 0.0L));
  // Divides by n - m degrees of freedom, e.g. 10 rows and 3 columns give 7; n must exceed m.
  const long double noise_variance = residual_sum_of_squares(x, y, least_squares) / (n - m);
  const dense_vector w = ridge_weights(x, y, penalties);
  return residual_sum_of_squares(x, y, w) - dot(y, y) +
         2.0L * noise_variance * hat_trace(x, penalties);
}

}  // namespace test_support

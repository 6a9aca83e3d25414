#include "model/linear_linked_regression/detail/dense_products.h"

#include <algorithm>
#include <cmath>

#include "common/blas.h"
#include "common/numerics.h"
#include "common/scoped_allocator.h"
#include "common/scratch_memory.h"

namespace quarn::model::linear_linked_regression_detail {

namespace {

// The lower triangle of a p x p matrix scaled by beta; beta 0 clears it.
void scale_lower_triangle(double beta, n_array_view<double, 2> out) {
  for (std::int64_t k = 0; k < out.cols(); ++k) {
    for (std::int64_t j = k; j < out.rows(); ++j) out(j, k) = beta == 0.0 ? 0.0 : beta * out(j, k);
  }
}

// block(j, k) = factors[j] x_(rows[j]),k for the listed rows. Four columns
// at a time share each read of a row index and its factor: the loop then runs
// at about the speed of a plain copy, twice that of one column at a time.
void gather_scaled_rows(n_array_view<const double, 2> X, n_array_view<const std::int64_t, 1> rows,
                        n_array_view<const double, 1> factors, n_array_view<double, 2> block) {
  constexpr std::int64_t columns_together = 4;
  const std::int64_t n = X.rows();
  const std::int64_t ld = block.rows();
  std::int64_t k = 0;
  for (; k + columns_together <= X.cols(); k += columns_together) {
    const double* column = X.data() + k * n;
    double* target = block.data() + k * ld;
    for (std::int64_t j = 0; j < rows.size(); ++j) {
      const double* x = column + rows[j];
      const double factor = factors[j];
      target[j] = factor * x[0];
      target[j + ld] = factor * x[n];
      target[j + 2 * ld] = factor * x[2 * n];
      target[j + 3 * ld] = factor * x[3 * n];
    }
  }
  for (; k < X.cols(); ++k) {
    const double* column = X.data() + k * n;
    double* target = block.data() + k * ld;
    for (std::int64_t j = 0; j < rows.size(); ++j) target[j] = factors[j] * column[rows[j]];
  }
}

// block(j, k) = sqrt(d_(first + j)) x_(first + j),k for j < rows.
void scale_rows_by_square_roots(n_array_view<const double, 2> X, n_array_view<const double, 1> d,
                                std::int64_t first, std::int64_t rows,
                                n_array_view<double, 2> block) {
  double* factors = block.data();  // the first column holds the factors until it is scaled
  for (std::int64_t i = 0; i < rows; ++i) factors[i] = std::sqrt(d[first + i]);
  for (std::int64_t k = X.cols() - 1; k >= 0; --k) {
    const double* column = X.data() + first + k * X.rows();
    double* target = block.data() + k * block.rows();
    for (std::int64_t i = 0; i < rows; ++i) target[i] = factors[i] * column[i];
  }
}

// The lower triangle of out := X^T diag(d) X + beta out, one triangular-output
// product of X and the rows d_i x_i a block.
void general_weighted_gram(n_array_view<const double, 2> X, n_array_view<const double, 1> d,
                           n_array_view<double, 2> block, double beta,
                           n_array_view<double, 2> out) {
  const std::int64_t n = X.rows();
  for (std::int64_t first = 0; first < n; first += block.rows()) {
    const std::int64_t rows = std::min(block.rows(), n - first);
    for (std::int64_t k = 0; k < X.cols(); ++k) {
      const double* column = X.data() + first + k * n;
      double* target = block.data() + k * block.rows();
      for (std::int64_t i = 0; i < rows; ++i) target[i] = d[first + i] * column[i];
    }
    blas::gemmt<double>(fill_mode::lower, transpose::transpose, transpose::none,
                        library_size(X.cols()), library_size(rows), 1.0, X.data() + first,
                        leading_dimension(n), block.data(), leading_dimension(block.rows()),
                        first == 0 ? beta : 1.0, out.data(), leading_dimension(out.rows()));
  }
}

}  // namespace

std::int64_t row_block_size(std::int64_t n, std::int64_t p) noexcept {
  constexpr std::int64_t block_doubles = std::int64_t{1} << 22;
  return std::clamp<std::int64_t>(block_doubles / std::max<std::int64_t>(p, 1), 1,
                                  std::max<std::int64_t>(n, 1));
}

void weighted_gram(n_array_view<const double, 2> X, n_array_view<const double, 1> d,
                   n_array_view<double, 2> block, double beta, n_array_view<double, 2> out) {
  const std::int64_t n = X.rows();
  const std::int64_t p = X.cols();
  if (p == 0) return;
  // Weights beyond the largest finite double (NaN among them) take the plain
  // product, so that they reach the result as they would in a plain sum.
  if (!all_finite(d)) {
    general_weighted_gram(X, d, block, beta, out);
    return;
  }
  // X^T diag(d) X = A^T A - B^T B, the rows of A being sqrt(d_i) x_i for the
  // positive weights and those of B sqrt(-d_i) x_i for the negative ones:
  // two rank-k updates, each computing only the lower triangle.
  bool updated = false;  // the first update scales the old contents by beta
  const auto update = [&](double alpha, std::int64_t offset, std::int64_t count) {
    if (count == 0) return;
    blas::syrk<double>(fill_mode::lower, transpose::transpose, library_size(p), library_size(count),
                       alpha, block.data() + offset, leading_dimension(block.rows()),
                       updated ? 1.0 : beta, out.data(), leading_dimension(out.rows()));
    updated = true;
  };
  if (std::all_of(d.begin(), d.end(), [](double e) { return e >= 0.0; })) {
    // The curvature of a convex loss: every row keeps its place, so the
    // block is X scaled row by row, with no list of rows to gather.
    for (std::int64_t first = 0; first < n; first += block.rows()) {
      const std::int64_t rows = std::min(block.rows(), n - first);
      scale_rows_by_square_roots(X, d, first, rows, block);
      update(1.0, 0, rows);
    }
  } else {
    scoped_allocator allocator;
    const auto rows = scratch_vector<std::int64_t>(allocator, block.rows());
    const auto factors = scratch_vector<double>(allocator, block.rows());
    for (std::int64_t first = 0; first < n; first += block.rows()) {
      const std::int64_t last = std::min(first + block.rows(), n);
      std::int64_t positive = 0;
      for (std::int64_t i = first; i < last; ++i) {
        if (d[i] > 0.0) {
          rows[positive] = i;
          factors[positive++] = std::sqrt(d[i]);
        }
      }
      std::int64_t listed = positive;
      for (std::int64_t i = first; i < last; ++i) {
        if (d[i] < 0.0) {
          rows[listed] = i;
          factors[listed++] = std::sqrt(-d[i]);
        }
      }
      gather_scaled_rows(X, rows.subview(0, listed), factors.subview(0, listed), block);
      update(1.0, 0, positive);
      update(-1.0, positive, listed - positive);
    }
  }
  // Every weight zero, or no rows: the product vanishes.
  if (!updated) scale_lower_triangle(beta, out);
}

void quadratic_forms(n_array_view<const double, 2> X, n_array_view<const double, 2> M, double scale,
                     n_array_view<double, 2> halved, n_array_view<double, 2> block,
                     n_array_view<double, 1> out) {
  const std::int64_t n = X.rows();
  const std::int64_t p = X.cols();
  if (p == 0) {
    std::fill(out.begin(), out.end(), 0.0);
    return;
  }
  for (std::int64_t k = 0; k < p; ++k) {
    halved(k, k) = 0.5 * M(k, k);
    for (std::int64_t j = k + 1; j < p; ++j) halved(j, k) = M(j, k);
  }
  const int ld_block = leading_dimension(block.rows());
  for (std::int64_t first = 0; first < n; first += block.rows()) {
    const std::int64_t rows = std::min(block.rows(), n - first);
    for (std::int64_t k = 0; k < p; ++k) {
      const double* column = X.data() + first + k * n;
      std::copy(column, column + rows, block.data() + k * block.rows());
    }
    // block := block T, the rows x_i^T T.
    blas::trmm<double>(side::right, fill_mode::lower, transpose::none, diagonal_fill::non_unit,
                       library_size(rows), library_size(p), 1.0, halved.data(),
                       leading_dimension(p), block.data(), ld_block);
    const auto sums = out.subview(first, rows);
    std::fill(sums.begin(), sums.end(), 0.0);
    add_row_dot_products(block.data(), ld_block, X.data() + first, n, rows, p, sums.data());
    for (double& e : sums) e *= 2.0 * scale;
  }
}

void add_row_dot_products(const double* a, std::int64_t lda, const double* b, std::int64_t ldb,
                          std::int64_t rows, std::int64_t cols, double* out) noexcept {
  constexpr std::int64_t columns_together = 4;
  std::int64_t k = 0;
  for (; k + columns_together <= cols; k += columns_together) {
    const double* ak = a + k * lda;
    const double* bk = b + k * ldb;
    for (std::int64_t i = 0; i < rows; ++i) {
      double sum = out[i];
      sum += ak[i] * bk[i];
      sum += ak[i + lda] * bk[i + ldb];
      sum += ak[i + 2 * lda] * bk[i + 2 * ldb];
      sum += ak[i + 3 * lda] * bk[i + 3 * ldb];
      out[i] = sum;
    }
  }
  for (; k < cols; ++k) {
    const double* ak = a + k * lda;
    const double* bk = b + k * ldb;
    for (std::int64_t i = 0; i < rows; ++i) out[i] += ak[i] * bk[i];
  }
}

void mirror_lower_triangle(n_array_view<double, 2> m) noexcept {
  for (std::int64_t j = 0; j < m.cols(); ++j) {
    for (std::int64_t i = j + 1; i < m.rows(); ++i) m(j, i) = m(i, j);
  }
}

}  // namespace quarn::model::linear_linked_regression_detail

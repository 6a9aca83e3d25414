#include "model/linear_linked_regression/detail/dense_products.h"

#include <algorithm>
#include <cmath>

#include "common/blas.h"
#include "common/numerics.h"
#include "common/parallel_for.h"
#include "common/platform/blas_threads.h"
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

// Passes over the rows of a tall matrix are split into at most this many
// ranges of rows, each of at least least_range_work multiply-adds of a p x p
// product, so that small problems stay on the calling thread.
constexpr std::int64_t most_row_ranges = 16;
constexpr double least_range_work = 4194304.0;
// The doubles of a row block; a Gram product split into ranges keeps one
// p x p partial for each range in it.
constexpr std::int64_t block_doubles = std::int64_t{1} << 22;
// A range's rows are scaled or copied in pieces of at most this many doubles
// (512 KiB, about what a core's cache holds), each piece's product reading it
// from there.
constexpr std::int64_t piece_doubles = std::int64_t{1} << 16;

// out := op(A) b, one general product (a matrix-vector product for one
// column), all as raw arrays with their leading dimensions.
void multiply(transpose trans, std::int64_t rows, std::int64_t cols, std::int64_t count,
              const double* a, std::int64_t lda, const double* b, std::int64_t ldb, double* out,
              std::int64_t ld_out) {
  const std::int64_t inner = trans == transpose::none ? cols : rows;
  const std::int64_t outer = trans == transpose::none ? rows : cols;
  if (count == 1) {
    blas::gemv<double>(trans, library_size(rows), library_size(cols), 1.0, a,
                       leading_dimension(lda), b, 1, 0.0, out, 1);
  } else {
    blas::gemm<double>(trans, transpose::none, library_size(outer), library_size(count),
                       library_size(inner), 1.0, a, leading_dimension(lda), b,
                       leading_dimension(ldb), 0.0, out, leading_dimension(ld_out));
  }
}

// Copies the rows of the range into `piece` a piece at a time and calls
// step(first, rows) on each, the piece's first `rows` rows then holding
// those of X from row `first` on.
template <class Step>
void for_each_copied_piece(n_array_view<const double, 2> X, const row_range& range,
                           n_array_view<double, 2> piece, Step&& step) {
  const std::int64_t end = range.first + range.count;
  for (std::int64_t first = range.first; first < end; first += piece.rows()) {
    const std::int64_t rows = std::min(piece.rows(), end - first);
    for (std::int64_t k = 0; k < X.cols(); ++k) {
      const double* column = X.data() + first + k * X.rows();
      std::copy(column, column + rows, piece.data() + k * piece.rows());
    }
    step(first, rows);
  }
}

}  // namespace

std::int64_t row_range_count(std::int64_t n, std::int64_t p) noexcept {
  const double square = static_cast<double>(p) * static_cast<double>(p);
  if (static_cast<double>(most_row_ranges) * square > static_cast<double>(block_doubles)) return 1;
  const double work = static_cast<double>(n) * square;
  const double ranges = std::min(static_cast<double>(most_row_ranges), work / least_range_work);
  return ranges < 2.0 ? 1 : static_cast<std::int64_t>(ranges);
}

bool passes_use_blas_threads(std::int64_t n, std::int64_t p) noexcept {
  const double work = static_cast<double>(n) * static_cast<double>(p) * static_cast<double>(p);
  return row_range_count(n, p) == 1 && work >= 2.0 * least_range_work;
}

std::int64_t row_block_size(std::int64_t n, std::int64_t p) noexcept {
  return std::clamp<std::int64_t>(block_doubles / std::max<std::int64_t>(p, 1), 1,
                                  std::max<std::int64_t>(n, 1));
}

void for_each_row_range(
    std::int64_t n, std::int64_t p, std::int64_t ranges, n_array_view<double, 2> block,
    const std::function<void(const row_range&, n_array_view<double, 2>)>& pass) {
  if (ranges < 2) {
    pass(row_range{0, 0, n}, block);
    return;
  }
  const platform::single_threaded_blas single_threaded;
  parallel_for(ranges, platform::blas_thread_count(), [&](std::int64_t index) {
    const std::int64_t first = n * index / ranges;
    const row_range range{index, first, n * (index + 1) / ranges - first};
    scoped_allocator allocator;
    const std::int64_t rows =
        std::clamp<std::int64_t>(piece_doubles / std::max<std::int64_t>(p, 1), 1, range.count);
    pass(range, scratch_matrix<double>(allocator, rows, p));
  });
}

void add_gram_of_rows(n_array_view<const double, 2> X, n_array_view<const double, 1> d,
                      const row_range& range, n_array_view<double, 2> piece, double beta,
                      n_array_view<double, 2> out) {
  const std::int64_t p = X.cols();
  const std::int64_t end = range.first + range.count;
  // X^T diag(d) X = A^T A - B^T B, the rows of A being sqrt(d_i) x_i for the
  // positive weights and those of B sqrt(-d_i) x_i for the negative ones:
  // two rank-k updates, each computing only the lower triangle.
  bool updated = false;  // the first update scales the old contents by beta
  const auto update = [&](double alpha, std::int64_t offset, std::int64_t count) {
    if (count == 0) return;
    blas::syrk<double>(fill_mode::lower, transpose::transpose, library_size(p), library_size(count),
                       alpha, piece.data() + offset, leading_dimension(piece.rows()),
                       updated ? 1.0 : beta, out.data(), leading_dimension(out.rows()));
    updated = true;
  };
  const auto weights = d.subview(range.first, range.count);
  if (std::all_of(weights.begin(), weights.end(), [](double e) { return e >= 0.0; })) {
    // The curvature of a convex loss: every row keeps its place, so the
    // piece is X scaled row by row, with no list of rows to gather.
    for (std::int64_t first = range.first; first < end; first += piece.rows()) {
      const std::int64_t rows = std::min(piece.rows(), end - first);
      scale_rows_by_square_roots(X, d, first, rows, piece);
      update(1.0, 0, rows);
    }
  } else {
    scoped_allocator allocator;
    const auto rows = scratch_vector<std::int64_t>(allocator, piece.rows());
    const auto factors = scratch_vector<double>(allocator, piece.rows());
    for (std::int64_t first = range.first; first < end; first += piece.rows()) {
      const std::int64_t last = std::min(first + piece.rows(), end);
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
      gather_scaled_rows(X, rows.subview(0, listed), factors.subview(0, listed), piece);
      update(1.0, 0, positive);
      update(-1.0, positive, listed - positive);
    }
  }
  // Every weight zero, or no rows: the product vanishes.
  if (!updated) scale_lower_triangle(beta, out);
}

void halve_lower_triangle(n_array_view<const double, 2> M,
                          n_array_view<double, 2> halved) noexcept {
  for (std::int64_t k = 0; k < M.cols(); ++k) {
    halved(k, k) = 0.5 * M(k, k);
    for (std::int64_t j = k + 1; j < M.rows(); ++j) halved(j, k) = M(j, k);
  }
}

void forms_of_rows(n_array_view<const double, 2> X, n_array_view<const double, 2> halved,
                   double scale, const row_range& range, n_array_view<double, 2> piece,
                   n_array_view<double, 1> out) {
  const std::int64_t p = X.cols();
  const int ld_piece = leading_dimension(piece.rows());
  for_each_copied_piece(X, range, piece, [&](std::int64_t first, std::int64_t rows) {
    // piece := piece T, the rows x_i^T T.
    blas::trmm<double>(side::right, fill_mode::lower, transpose::none, diagonal_fill::non_unit,
                       library_size(rows), library_size(p), 1.0, halved.data(),
                       leading_dimension(p), piece.data(), ld_piece);
    const auto sums = out.subview(first, rows);
    std::fill(sums.begin(), sums.end(), 0.0);
    add_row_dot_products(piece.data(), ld_piece, X.data() + first, X.rows(), rows, p, sums.data());
    for (double& e : sums) e *= 2.0 * scale;
  });
}

void whitened_norms_of_rows(n_array_view<const double, 2> X, n_array_view<const double, 2> factor,
                            const row_range& range, n_array_view<double, 2> piece,
                            n_array_view<double, 1> out) {
  const std::int64_t p = X.cols();
  const int ld_piece = leading_dimension(piece.rows());
  for_each_copied_piece(X, range, piece, [&](std::int64_t first, std::int64_t rows) {
    // Row i of the piece becomes (L^-1 x_i)^T.
    blas::trsm<double>(side::right, fill_mode::lower, transpose::transpose, diagonal_fill::non_unit,
                       library_size(rows), library_size(p), 1.0, factor.data(),
                       leading_dimension(p), piece.data(), ld_piece);
    const auto sums = out.subview(first, rows);
    std::fill(sums.begin(), sums.end(), 0.0);
    add_row_dot_products(piece.data(), ld_piece, piece.data(), ld_piece, rows, p, sums.data());
  });
}

void multiply_rows_of(n_array_view<const double, 2> X, const row_range& range,
                      n_array_view<const double, 2> a, n_array_view<double, 2> out) {
  if (range.count == 0 || a.cols() == 0) return;
  multiply(transpose::none, range.count, X.cols(), a.cols(), X.data() + range.first, X.rows(),
           a.data(), a.rows(), out.data() + range.first, out.rows());
}

void multiply_transposed_rows_of(n_array_view<const double, 2> X, const row_range& range,
                                 n_array_view<const double, 2> b, n_array_view<double, 2> out) {
  if (b.cols() == 0) return;
  if (range.count == 0) {
    std::fill(out.data(), out.data() + out.size(), 0.0);
    return;
  }
  multiply(transpose::transpose, range.count, X.cols(), b.cols(), X.data() + range.first, X.rows(),
           b.data() + range.first, b.rows(), out.data(), out.rows());
}

void add_partial_grams(const double* partials, std::int64_t count, std::int64_t stride, double beta,
                       n_array_view<double, 2> out) {
  const std::int64_t p = out.cols();
  // The partials are too large to read on one thread: columns are summed
  // side by side.
  const std::int64_t column_groups = std::min(count, p);
  parallel_for(column_groups, platform::blas_thread_count(), [&](std::int64_t group) {
    for (std::int64_t k = p * group / column_groups; k < p * (group + 1) / column_groups; ++k) {
      for (std::int64_t j = k; j < p; ++j) {
        double sum = beta == 0.0 ? 0.0 : beta * out(j, k);
        for (std::int64_t r = 0; r < count; ++r) sum += partials[r * stride + j + k * p];
        out(j, k) = sum;
      }
    }
  });
}

void add_partial_products(const double* partials, std::int64_t count, std::int64_t stride,
                          double beta, n_array_view<double, 2> out) {
  const std::int64_t rows = out.rows();
  for (std::int64_t c = 0; c < out.cols(); ++c) {
    for (std::int64_t j = 0; j < rows; ++j) {
      double sum = beta == 0.0 ? 0.0 : beta * out(j, c);
      for (std::int64_t r = 0; r < count; ++r) sum += partials[r * stride + j + c * rows];
      out(j, c) = sum;
    }
  }
}

void weighted_gram(n_array_view<const double, 2> X, n_array_view<const double, 1> d,
                   n_array_view<double, 2> block, double beta, n_array_view<double, 2> out) {
  weighted_gram_and_product(X, d, {}, block, beta, out, {});
}

void weighted_gram_and_product(n_array_view<const double, 2> X, n_array_view<const double, 1> d,
                               n_array_view<const double, 1> v, n_array_view<double, 2> block,
                               double beta, n_array_view<double, 2> out,
                               n_array_view<double, 1> product) {
  const std::int64_t n = X.rows();
  const std::int64_t p = X.cols();
  if (p == 0) return;
  const bool with_product = product.size() > 0;
  const n_array_view<const double, 2> vector{v.data(), n, 1};
  // Weights beyond the largest finite double (NaN among them) take the plain
  // product, so that they reach the result as they would in a plain sum.
  if (!all_finite(d)) {
    general_weighted_gram(X, d, block, beta, out);
    if (with_product) multiply_transposed(X, v, product);
    return;
  }
  // Each range's products go to its own partials in the block, a p x p Gram
  // and the p entries of X_r^T v_r.
  const std::int64_t stride = p * p + (with_product ? p : 0);
  const std::int64_t ranges = std::min(row_range_count(n, p), block.size() / stride);
  if (ranges < 2) {
    // The product first: on few rows OpenBLAS may run it on several threads,
    // which are still awake from the product X w that comes before it, and
    // would have gone to sleep during the Gram.
    if (with_product)
      multiply_transposed_rows_of(X, row_range{0, 0, n}, vector, {product.data(), p, 1});
    add_gram_of_rows(X, d, row_range{0, 0, n}, block, beta, out);
    return;
  }
  double* partials = block.data();
  for_each_row_range(n, p, ranges, block,
                     [&](const row_range& range, n_array_view<double, 2> piece) {
                       double* own = partials + range.index * stride;
                       add_gram_of_rows(X, d, range, piece, 0.0, {own, p, p});
                       if (with_product)
                         multiply_transposed_rows_of(X, range, vector, {own + p * p, p, 1});
                     });
  add_partial_grams(partials, ranges, stride, beta, out);
  if (with_product)
    add_partial_products(partials + p * p, ranges, stride, 0.0, {product.data(), p, 1});
}

void whitened_squared_norms(n_array_view<const double, 2> X, n_array_view<const double, 2> factor,
                            n_array_view<double, 2> block, n_array_view<double, 1> squared_norms) {
  const std::int64_t n = X.rows();
  const std::int64_t p = X.cols();
  if (p == 0) {
    std::fill(squared_norms.begin(), squared_norms.end(), 0.0);
    return;
  }
  for_each_row_range(n, p, row_range_count(n, p), block,
                     [&](const row_range& range, n_array_view<double, 2> piece) {
                       whitened_norms_of_rows(X, factor, range, piece, squared_norms);
                     });
}

void multiply_rows(n_array_view<const double, 2> X, n_array_view<const double, 2> a,
                   n_array_view<double, 2> out) {
  const std::int64_t n = X.rows();
  const std::int64_t p = X.cols();
  if (n == 0 || a.cols() == 0) return;
  if (p == 0) {
    // An empty product: BLAS would leave the output untouched.
    std::fill(out.data(), out.data() + out.size(), 0.0);
    return;
  }
  for_each_row_range(
      n, p, row_range_count(n, p), {},
      [&](const row_range& range, n_array_view<double, 2>) { multiply_rows_of(X, range, a, out); });
}

void multiply_transposed(n_array_view<const double, 2> X, n_array_view<const double, 2> b,
                         n_array_view<double, 2> out) {
  const std::int64_t n = X.rows();
  const std::int64_t p = X.cols();
  const std::int64_t m = b.cols();
  if (p == 0 || m == 0) return;
  const std::int64_t ranges = row_range_count(n, p);
  if (ranges < 2) {
    multiply_transposed_rows_of(X, row_range{0, 0, n}, b, out);
  } else if (m >= ranges) {
    // Enough columns to share out: each range of columns is a product over
    // every row.
    for_each_row_range(m, p, ranges, {}, [&](const row_range& columns, n_array_view<double, 2>) {
      multiply(transpose::transpose, n, p, columns.count, X.data(), n,
               b.data() + columns.first * b.rows(), b.rows(),
               out.data() + columns.first * out.rows(), out.rows());
    });
  } else {
    // Each range of rows has its own p x m partial.
    scoped_allocator allocator;
    const auto partials = scratch_vector<double>(allocator, ranges * p * m);
    for_each_row_range(n, p, ranges, {}, [&](const row_range& range, n_array_view<double, 2>) {
      multiply_transposed_rows_of(X, range, b, {partials.data() + range.index * p * m, p, m});
    });
    add_partial_products(partials.data(), ranges, p * m, 0.0, out);
  }
}

void multiply_rows(n_array_view<const double, 2> X, n_array_view<const double, 1> a,
                   n_array_view<double, 1> out) {
  multiply_rows(X, {a.data(), a.size(), 1}, {out.data(), out.size(), 1});
}

void multiply_transposed(n_array_view<const double, 2> X, n_array_view<const double, 1> b,
                         n_array_view<double, 1> out) {
  multiply_transposed(X, {b.data(), b.size(), 1}, {out.data(), out.size(), 1});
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

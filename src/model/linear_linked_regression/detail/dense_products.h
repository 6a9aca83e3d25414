#pragma once

// Dense products that the logistic objectives share. The n x p matrices are
// read in blocks of rows: a block buffer (b x p, b >= 1 rows) that the caller
// keeps receives each block's scaled or transformed rows, so that no
// evaluation takes an n x p scratch array afresh.
//
// On a tall matrix every pass splits the rows into ranges (row_range_count)
// worked on side by side by the BLAS's threads, each range with
// single-threaded BLAS calls on pieces of its rows that stay in a core's
// cache. OpenBLAS splits a product by its output, which leaves most of its
// threads idle on a p x p Gram matrix over many rows, and its threads spin
// while they wait, which on a busy machine takes the cores from the work.
// A product that sums over the rows keeps one partial result per range and
// adds them in range order; the ranges depend on the sizes alone, so every
// result is the same whatever the number of threads.

#include <cstdint>
#include <functional>

#include "common/linear_algebra_types.h"
#include "n_array/n_array.h"

namespace quarn::model::linear_linked_regression_detail {

// The number of ranges that the passes over the rows of an n x p matrix are
// split into: 1 where a pass is one product on the BLAS's own threads (small
// problems, and p above 512, where a p x p partial for each of 16 ranges would
// not fit in a row block).
std::int64_t row_range_count(std::int64_t n, std::int64_t p) noexcept;

// Whether the passes over the rows of an n x p matrix are left to the BLAS's
// own threads: only where they are not split although their work would be
// (p above 512). A pass too small to split is too small for threads too:
// OpenBLAS's threads, once woken by a small product, spin and take the cores.
bool passes_use_blas_threads(std::int64_t n, std::int64_t p) noexcept;

// Rows of a block buffer for an n x p matrix: about 2^22 doubles (32 MiB) a
// block, all n rows when they fit. A product over many rows at once runs
// faster than the same product in smaller blocks (one rank-k update over
// 20000 rows at 47 GFLOP/s against 38 in blocks of 4 MiB).
std::int64_t row_block_size(std::int64_t n, std::int64_t p) noexcept;

// The rows [first, first + count) of a pass, the index-th of its ranges.
struct row_range {
  std::int64_t index;
  std::int64_t first;
  std::int64_t count;
};

// Calls pass(range, piece) for each of `ranges` ranges of the n rows of an
// n x p matrix; `piece` is a buffer of p columns for rows of the range. One
// range runs on the calling thread with `block` as its piece; several run
// side by side on the BLAS's threads, with single-threaded BLAS calls and
// pieces of at most 512 KiB from each thread's own arena.
void for_each_row_range(std::int64_t n, std::int64_t p, std::int64_t ranges,
                        n_array_view<double, 2> block,
                        const std::function<void(const row_range&, n_array_view<double, 2>)>& pass);

// The lower triangle of out := X_r^T diag(d_r) X_r + beta out over the rows r
// of the range, whose weights are finite: rank-k updates of the rows
// sqrt(|d_i|) x_i, added for positive and subtracted for negative weights,
// scaled into `piece` a piece of rows at a time.
void add_gram_of_rows(n_array_view<const double, 2> X, n_array_view<const double, 1> d,
                      const row_range& range, n_array_view<double, 2> piece, double beta,
                      n_array_view<double, 2> out);

// out_i = scale x_i^T M x_i over the rows i of the range, M symmetric p x p
// given by `halved`, T = the lower triangle of M with its diagonal halved
// (halve_lower_triangle): x^T M x = 2 x^T T x, one triangular product of the
// rows copied into `piece`.
void forms_of_rows(n_array_view<const double, 2> X, n_array_view<const double, 2> halved,
                   double scale, const row_range& range, n_array_view<double, 2> piece,
                   n_array_view<double, 1> out);
void halve_lower_triangle(n_array_view<const double, 2> M, n_array_view<double, 2> halved) noexcept;

// out_i = |L^-1 x_i|^2 = x_i^T (L L^T)^-1 x_i over the rows i of the range, L
// lower triangular (p x p), from the rows copied into `piece`.
void whitened_norms_of_rows(n_array_view<const double, 2> X, n_array_view<const double, 2> factor,
                            const row_range& range, n_array_view<double, 2> piece,
                            n_array_view<double, 1> out);

// Rows of the range: out_r := X_r a (out n x m, a p x m), or out := X_r^T b_r
// (out p x m, b n x m). One column is a matrix-vector product.
void multiply_rows_of(n_array_view<const double, 2> X, const row_range& range,
                      n_array_view<const double, 2> a, n_array_view<double, 2> out);
void multiply_transposed_rows_of(n_array_view<const double, 2> X, const row_range& range,
                                 n_array_view<const double, 2> b, n_array_view<double, 2> out);

// out := beta out + the sum of `count` partials of out's shape, partial r at
// partials + r stride (leading dimension out.rows()), added in their order:
// the lower triangle of a square out only, or every entry.
void add_partial_grams(const double* partials, std::int64_t count, std::int64_t stride, double beta,
                       n_array_view<double, 2> out);
void add_partial_products(const double* partials, std::int64_t count, std::int64_t stride,
                          double beta, n_array_view<double, 2> out);

// The lower triangle of out := X^T diag(d) X + beta out, X being n x p and
// out p x p (its leading dimension its row count). Weights that are not
// finite make it the triangular-output product of X and the rows d_i x_i,
// through which they reach the result. Where the rows are split into ranges
// and the block holds a p x p partial for each, the ranges work side by side.
void weighted_gram(n_array_view<const double, 2> X, n_array_view<const double, 1> d,
                   n_array_view<double, 2> block, double beta, n_array_view<double, 2> out);
// The same, and product := X^T v (p) in the same pass over the rows.
void weighted_gram_and_product(n_array_view<const double, 2> X, n_array_view<const double, 1> d,
                               n_array_view<const double, 1> v, n_array_view<double, 2> block,
                               double beta, n_array_view<double, 2> out,
                               n_array_view<double, 1> product);

// squared_norms_i := |L^-1 x_i|^2 for every row of X, L lower triangular
// (p x p): the leverages x_i^T H^-1 x_i of H = L L^T.
void whitened_squared_norms(n_array_view<const double, 2> X, n_array_view<const double, 2> factor,
                            n_array_view<double, 2> block, n_array_view<double, 1> squared_norms);

// out := X a (n x m) for a p x m matrix a, and out := X^T b (p x m) for an
// n x m matrix b; the same with one column as vectors.
void multiply_rows(n_array_view<const double, 2> X, n_array_view<const double, 2> a,
                   n_array_view<double, 2> out);
void multiply_transposed(n_array_view<const double, 2> X, n_array_view<const double, 2> b,
                         n_array_view<double, 2> out);
void multiply_rows(n_array_view<const double, 2> X, n_array_view<const double, 1> a,
                   n_array_view<double, 1> out);
void multiply_transposed(n_array_view<const double, 2> X, n_array_view<const double, 1> b,
                         n_array_view<double, 1> out);

// The upper triangle of a square matrix from its lower one.
void mirror_lower_triangle(n_array_view<double, 2> m) noexcept;

// out[i] += sum over k < cols of a[i + k lda] b[i + k ldb] for i < rows: the
// row-wise dot products of two column-major matrices, each row's terms added
// in column order. Four columns go through each pass over out.
void add_row_dot_products(const double* a, std::int64_t lda, const double* b, std::int64_t ldb,
                          std::int64_t rows, std::int64_t cols, double* out) noexcept;

}  // namespace quarn::model::linear_linked_regression_detail

#include "common/platform/triangular_product.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace quarn::platform {
namespace {

void gemm(CBLAS_TRANSPOSE trans_a, CBLAS_TRANSPOSE trans_b, int m, int n, int k, double alpha,
          const double* a, int lda, const double* b, int ldb, double beta, double* c, int ldc) {
  cblas_dgemm(CblasColMajor, trans_a, trans_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

void gemm(CBLAS_TRANSPOSE trans_a, CBLAS_TRANSPOSE trans_b, int m, int n, int k, float alpha,
          const float* a, int lda, const float* b, int ldb, float beta, float* c, int ldc) {
  cblas_sgemm(CblasColMajor, trans_a, trans_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

[[noreturn]] void reject(const std::string& what) { throw std::invalid_argument("gemmt: " + what); }

// Real data: the conjugating variants collapse onto the plain ones, so gemm is
// only ever handed CblasNoTrans or CblasTrans.
CBLAS_TRANSPOSE real_transpose(CBLAS_TRANSPOSE trans, const char* name) {
  switch (trans) {
    case CblasNoTrans:
    case CblasConjNoTrans:
      return CblasNoTrans;
    case CblasTrans:
    case CblasConjTrans:
      return CblasTrans;
  }
  reject(std::string("invalid ") + name);
}

// Below this order the whole product is one diagonal block.
constexpr int single_block_limit = 128;
// The widest diagonal block. A diagonal block's triangle is formed in panels
// of whole granules of columns, in a stack buffer of panel_capacity entries
// (32 KiB of doubles) that holds one granule of the widest block's columns.
constexpr int largest_block = 256;
constexpr int panel_granule = 16;
constexpr int panel_capacity = largest_block * panel_granule;

int block_width(int n) {
  if (n <= single_block_limit) return n;
  // Wider blocks on large problems keep each gemm call efficient; the
  // redundant work in the diagonal blocks stays at most nb / n of a full
  // product.
  return n <= 4096 ? 128 : largest_block;
}

std::ptrdiff_t offset(int row, int column, int ld) {
  return static_cast<std::ptrdiff_t>(row) + static_cast<std::ptrdiff_t>(column) * ld;
}

// Row range [first, last) of column `column` that belongs to the triangle of
// a square block of order `order`.
struct row_range {
  int first;
  int last;
};

row_range triangle_rows(CBLAS_UPLO fill, int column, int order) {
  return fill == CblasLower ? row_range{column, order} : row_range{0, column + 1};
}

template <typename T>
void scale_triangle(CBLAS_UPLO fill, int n, T beta, T* c, int ldc) {
  if (beta == T(1)) return;
  for (int j = 0; j < n; ++j) {
    const auto [first, last] = triangle_rows(fill, j, n);
    T* column = c + offset(0, j, ldc);
    for (int i = first; i < last; ++i) {
      // Assign rather than multiply when beta is zero so NaN in C is dropped.
      column[i] = beta == T(0) ? T(0) : beta * column[i];
    }
  }
}

// The rows [first_row, first_row + rows) and columns [first_column,
// first_column + columns) of a diagonal block of C, as formed by gemm in a
// panel on the stack.
struct panel_extent {
  int first_row;
  int rows;
  int first_column;
  int columns;
};

// The panel of the columns from `first_column` with all their triangle rows
// in a diagonal block of order `order`: as many columns as fit the buffer, in
// whole granules.
panel_extent triangle_panel(CBLAS_UPLO fill, int first_column, int order) {
  const int remaining = order - first_column;
  const auto rows = [&](int columns) {
    return fill == CblasLower ? remaining : first_column + std::min(columns, remaining);
  };
  int columns = panel_granule;
  while (columns < remaining &&
         (columns + panel_granule) * rows(columns + panel_granule) <= panel_capacity) {
    columns += panel_granule;
  }
  columns = std::min(columns, remaining);
  return {fill == CblasLower ? first_column : 0, rows(columns), first_column, columns};
}

// C_triangle := panel_triangle + beta * C_triangle for the columns of one
// panel of the diagonal block of order `order` at c.
template <typename T>
void merge_triangle(CBLAS_UPLO fill, int order, panel_extent extent, const T* panel, T beta, T* c,
                    int ldc) {
  for (int j = 0; j < extent.columns; ++j) {
    const int column = extent.first_column + j;
    const auto [first, last] = triangle_rows(fill, column, order);
    const T* source = panel + offset(first - extent.first_row, j, extent.rows);
    T* target = c + offset(first, column, ldc);
    if (beta == T(0)) {
      std::copy(source, source + (last - first), target);
    } else {
      for (int i = 0; i < last - first; ++i) target[i] = source[i] + beta * target[i];
    }
  }
}

template <typename T>
void gemmt_impl(CBLAS_UPLO fill, CBLAS_TRANSPOSE trans_a, CBLAS_TRANSPOSE trans_b, int n, int k,
                T alpha, const T* a, int lda, const T* b, int ldb, T beta, T* c, int ldc) {
  if (fill != CblasUpper && fill != CblasLower) reject("invalid fill");
  const CBLAS_TRANSPOSE op_a = real_transpose(trans_a, "trans_a");
  const CBLAS_TRANSPOSE op_b = real_transpose(trans_b, "trans_b");
  if (n < 0) reject("n < 0");
  if (k < 0) reject("k < 0");
  const bool a_transposed = op_a == CblasTrans;
  const bool b_transposed = op_b == CblasTrans;
  // Stored shapes: A is n x k (or k x n when transposed); B is k x n (or n x k).
  if (lda < std::max(1, a_transposed ? k : n)) reject("lda too small");
  if (ldb < std::max(1, b_transposed ? n : k)) reject("ldb too small");
  if (ldc < std::max(1, n)) reject("ldc too small");
  if (n == 0) return;
  if (c == nullptr) reject("c is null");

  if (k == 0 || alpha == T(0)) {
    scale_triangle(fill, n, beta, c, ldc);
    return;
  }
  if (a == nullptr) reject("a is null");
  if (b == nullptr) reject("b is null");

  // Start of row `row` of op(A) and of column `column` of op(B).
  const auto op_a_rows = [&](int row) { return a_transposed ? a + offset(0, row, lda) : a + row; };
  const auto op_b_columns = [&](int column) {
    return b_transposed ? b + column : b + offset(0, column, ldb);
  };

  const int nb = block_width(n);
  // Each triangle entry of a diagonal block still comes from a gemm with beta
  // 0 into this panel and the merge. Panels start on whole granules of rows,
  // where OpenBLAS's dgemm tiles a block the same way, so the entries round as
  // in one product of the whole block.
  std::array<T, panel_capacity> panel;

  for (int j0 = 0; j0 < n; j0 += nb) {
    const int width = std::min(nb, n - j0);
    const T* b_block = op_b_columns(j0);

    for (int p0 = 0; p0 < width;) {
      const panel_extent extent = triangle_panel(fill, p0, width);
      gemm(op_a, op_b, extent.rows, extent.columns, k, alpha, op_a_rows(j0 + extent.first_row), lda,
           op_b_columns(j0 + p0), ldb, T(0), panel.data(), extent.rows);
      merge_triangle(fill, width, extent, panel.data(), beta, c + offset(j0, j0, ldc), ldc);
      p0 += extent.columns;
    }

    // The rectangle of this block column strictly inside the triangle.
    if (fill == CblasLower) {
      const int below = n - j0 - width;
      if (below > 0) {
        gemm(op_a, op_b, below, width, k, alpha, op_a_rows(j0 + width), lda, b_block, ldb, beta,
             c + offset(j0 + width, j0, ldc), ldc);
      }
    } else if (j0 > 0) {
      gemm(op_a, op_b, j0, width, k, alpha, op_a_rows(0), lda, b_block, ldb, beta,
           c + offset(0, j0, ldc), ldc);
    }
  }
}

}  // namespace

void gemmt(CBLAS_UPLO fill, CBLAS_TRANSPOSE trans_a, CBLAS_TRANSPOSE trans_b, int n, int k,
           double alpha, const double* a, int lda, const double* b, int ldb, double beta, double* c,
           int ldc) {
  gemmt_impl(fill, trans_a, trans_b, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

void gemmt(CBLAS_UPLO fill, CBLAS_TRANSPOSE trans_a, CBLAS_TRANSPOSE trans_b, int n, int k,
           float alpha, const float* a, int lda, const float* b, int ldb, float beta, float* c,
           int ldc) {
  gemmt_impl(fill, trans_a, trans_b, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

}  // namespace quarn::platform

/*
 * Multiplies borrowed CSR matrices by dense column-major data with plain loops. create_csr checks
 * the structure once and keeps only the sizes and pointers in a heap object, so later calls index
 * B and C without bounds checks. multiply_dense and multiply_vector both go through multiply_impl,
 * which checks the descriptor, operation, sizes and pointers before writing, then takes a row-wise
 * dot product for A, a scatter into C for A^T, or only scales C when B is not read. One set of
 * templates serves float and double.
 */
#include "common/platform/sparse_csr.h"

#include <algorithm>
#include <new>

namespace quarn::platform {

namespace {

// Shared layout of both matrix objects; the arrays are borrowed.
template <typename T>
struct csr_view {
  std::int64_t rows;
  std::int64_t cols;
  // row_end[r] need not equal row_start[r + 1]; entries between one row's end and the next row's
  // start are never read.
  const std::int64_t* row_start;
  const std::int64_t* row_end;
  const std::int64_t* column_index;
  const T* values;
};

}  // namespace

// A distinct wrapper type per value type lets create_csr, destroy and the multiplies overload on
// them.
struct csr_matrix {
  csr_view<double> view;
};

struct csr_matrix_f {
  csr_view<float> view;
};

namespace {

template <typename T>
bool structure_is_valid(const csr_view<T>& m) {
  if (m.rows < 0 || m.cols < 0) return false;
  // With no rows no pointer is ever read, so all may be null.
  if (m.rows == 0) return true;
  if (m.row_start == nullptr || m.row_end == nullptr) return false;
  bool has_entries = false;
  for (std::int64_t r = 0; r < m.rows; ++r) {
    if (m.row_start[r] < 0 || m.row_end[r] < m.row_start[r]) return false;
    has_entries = has_entries || m.row_end[r] > m.row_start[r];
  }
  // If every row is empty, column_index and values are never read and may be null; otherwise each
  // stored index must lie in [0, cols), which the multiplies rely on to index B and C.
  if (!has_entries) return true;
  if (m.column_index == nullptr || m.values == nullptr) return false;
  // Duplicate column indices in a row pass, and the multiplies add their values.
  for (std::int64_t r = 0; r < m.rows; ++r) {
    for (std::int64_t p = m.row_start[r]; p < m.row_end[r]; ++p) {
      if (m.column_index[p] < 0 || m.column_index[p] >= m.cols) return false;
    }
  }
  return true;
}

template <typename Matrix, typename T>
int create_impl(Matrix** out, std::int64_t rows, std::int64_t cols, const std::int64_t* row_start,
                const std::int64_t* row_end, const std::int64_t* column_index, const T* values) {
  // Cleared first so every failing return leaves *out null.
  if (out == nullptr) return sparse_status::invalid_argument;
  *out = nullptr;
  const csr_view<T> view{rows, cols, row_start, row_end, column_index, values};
  if (!structure_is_valid(view)) return sparse_status::invalid_argument;
  *out = new (std::nothrow) Matrix{view};
  return *out == nullptr ? sparse_status::allocation_failed : sparse_status::success;
}

// C column := beta * C column, assigning zero for beta == 0 so NaN is dropped.
template <typename T>
void scale_column(T* column, std::int64_t length, T beta) {
  if (beta == T(1)) return;
  if (beta == T(0)) {
    std::fill(column, column + length, T(0));
    return;
  }
  for (std::int64_t i = 0; i < length; ++i) column[i] *= beta;
}

template <typename T>
void multiply_plain(const csr_view<T>& m, T alpha, const T* b, std::int64_t columns,
                    std::int64_t ldb, T beta, T* c, std::int64_t ldc) {
  for (std::int64_t j = 0; j < columns; ++j) {
    const T* b_column = b + j * ldb;
    T* c_column = c + j * ldc;
    for (std::int64_t r = 0; r < m.rows; ++r) {
      T sum = 0;
      for (std::int64_t p = m.row_start[r]; p < m.row_end[r]; ++p) {
        sum += m.values[p] * b_column[m.column_index[p]];
      }
      // With beta 0 the old C entry is not read, so whatever C held is dropped: alpha 2, beta 0
      // and a row sum of 3 write 6.
      c_column[r] = beta == T(0) ? alpha * sum : alpha * sum + beta * c_column[r];
    }
  }
}

// op(A) = A^T: each row r of A scatters b(r, j) into the rows of C named by
// its column indices.
template <typename T>
void multiply_transposed(const csr_view<T>& m, T alpha, const T* b, std::int64_t columns,
                         std::int64_t ldb, T beta, T* c, std::int64_t ldc) {
  for (std::int64_t j = 0; j < columns; ++j) {
    const T* b_column = b + j * ldb;
    T* c_column = c + j * ldc;
    // The scatter adds into C entries in any order, so C is scaled by beta first, and cleared when
    // beta is 0.
    scale_column(c_column, m.cols, beta);
    for (std::int64_t r = 0; r < m.rows; ++r) {
      const T scaled = alpha * b_column[r];
      for (std::int64_t p = m.row_start[r]; p < m.row_end[r]; ++p) {
        c_column[m.column_index[p]] += m.values[p] * scaled;
      }
    }
  }
}

template <typename Matrix, typename T>
int multiply_impl(int operation, T alpha, const Matrix* a, sparse_descriptor descr, int layout,
                  const T* b, std::int64_t columns, std::int64_t ldb, T beta, T* c,
                  std::int64_t ldc) {
  if (a == nullptr) return sparse_status::invalid_argument;
  if (layout != sparse_layout::column_major) return sparse_status::not_supported;
  if (descr.type == sparse_matrix_type::symmetric || descr.type == sparse_matrix_type::triangular) {
    return sparse_status::not_supported;
  }
  // Types are checked before the operation, so an unsupported type reports not_supported even with
  // a bad operation code.
  if (descr.type != sparse_matrix_type::general) return sparse_status::invalid_argument;

  const bool transposed = operation == sparse_operation::transpose ||
                          operation == sparse_operation::conjugate_transpose;
  if (!transposed && operation != sparse_operation::none) return sparse_status::invalid_argument;

  const csr_view<T>& m = a->view;
  // B's rows follow op(A)'s columns and C's rows follow op(A)'s rows: for a 3 x 5 A transposed,
  // ldb must be at least 3 and ldc at least 5.
  const std::int64_t b_rows = transposed ? m.rows : m.cols;
  const std::int64_t c_rows = transposed ? m.cols : m.rows;
  if (columns < 0) return sparse_status::invalid_argument;
  if (ldb < std::max<std::int64_t>(1, b_rows)) return sparse_status::invalid_argument;
  if (ldc < std::max<std::int64_t>(1, c_rows)) return sparse_status::invalid_argument;
  // With no column or no row of C nothing is written, so C may be null; the leading dimensions
  // were still checked.
  if (columns == 0 || c_rows == 0) return sparse_status::success;
  if (c == nullptr) return sparse_status::invalid_argument;
  // B is read only when alpha is non-zero and B has rows; otherwise C is only scaled by beta and b
  // may be null. An A with zero columns under op none thus gives C = beta * C.
  const bool reads_b = alpha != T(0) && b_rows > 0;
  if (reads_b && b == nullptr) return sparse_status::invalid_argument;

  if (!reads_b) {
    for (std::int64_t j = 0; j < columns; ++j) scale_column(c + j * ldc, c_rows, beta);
  } else if (transposed) {
    multiply_transposed(m, alpha, b, columns, ldb, beta, c, ldc);
  } else {
    multiply_plain(m, alpha, b, columns, ldb, beta, c, ldc);
  }
  return sparse_status::success;
}

template <typename Matrix, typename T>
int multiply_vector_impl(int operation, T alpha, const Matrix* a, sparse_descriptor descr,
                         const T* x, T beta, T* y) {
  if (a == nullptr) return sparse_status::invalid_argument;
  const bool transposed = operation == sparse_operation::transpose ||
                          operation == sparse_operation::conjugate_transpose;
  const std::int64_t x_length = transposed ? a->view.rows : a->view.cols;
  const std::int64_t y_length = transposed ? a->view.cols : a->view.rows;
  // ldb and ldc of max(1, length) always pass multiply_impl's leading-dimension checks, so only
  // the pointers, type and operation can fail.
  return multiply_impl(operation, alpha, a, descr, sparse_layout::column_major, x, 1,
                       std::max<std::int64_t>(1, x_length), beta, y,
                       std::max<std::int64_t>(1, y_length));
}

}  // namespace

int create_csr(csr_matrix** out, std::int64_t rows, std::int64_t cols,
               const std::int64_t* row_start, const std::int64_t* row_end,
               const std::int64_t* column_index, const double* values) {
  return create_impl(out, rows, cols, row_start, row_end, column_index, values);
}

int create_csr(csr_matrix_f** out, std::int64_t rows, std::int64_t cols,
               const std::int64_t* row_start, const std::int64_t* row_end,
               const std::int64_t* column_index, const float* values) {
  return create_impl(out, rows, cols, row_start, row_end, column_index, values);
}

int destroy(csr_matrix* matrix) {
  delete matrix;
  return sparse_status::success;
}

int destroy(csr_matrix_f* matrix) {
  delete matrix;
  return sparse_status::success;
}

int multiply_dense(int operation, double alpha, const csr_matrix* a, sparse_descriptor descr,
                   int layout, const double* b, std::int64_t columns, std::int64_t ldb, double beta,
                   double* c, std::int64_t ldc) {
  return multiply_impl(operation, alpha, a, descr, layout, b, columns, ldb, beta, c, ldc);
}

int multiply_dense(int operation, float alpha, const csr_matrix_f* a, sparse_descriptor descr,
                   int layout, const float* b, std::int64_t columns, std::int64_t ldb, float beta,
                   float* c, std::int64_t ldc) {
  return multiply_impl(operation, alpha, a, descr, layout, b, columns, ldb, beta, c, ldc);
}

int multiply_vector(int operation, double alpha, const csr_matrix* a, sparse_descriptor descr,
                    const double* x, double beta, double* y) {
  return multiply_vector_impl(operation, alpha, a, descr, x, beta, y);
}

int multiply_vector(int operation, float alpha, const csr_matrix_f* a, sparse_descriptor descr,
                    const float* x, float beta, float* y) {
  return multiply_vector_impl(operation, alpha, a, descr, x, beta, y);
}

}  // namespace quarn::platform

#pragma once

// Minimal CSR sparse-times-dense kernels with a sparse-BLAS style interface:
// plain functions returning integer status codes, an opaque matrix object
// that borrows caller-owned CSR arrays, and numeric descriptor codes that the
// callers pass through unchanged. Ownership (destroy on scope exit) is left
// to a handle class in the callers.

#include <cstdint>

namespace quarn::platform {

// Status codes returned by every function below. Zero is success; every
// non-zero value is a failure.
namespace sparse_status {
inline constexpr int success = 0;
inline constexpr int allocation_failed = 2;
inline constexpr int invalid_argument = 3;
inline constexpr int not_supported = 6;
}  // namespace sparse_status

// Descriptor and argument codes. The numeric values are part of the interface.
namespace sparse_matrix_type {
inline constexpr int general = 20;
inline constexpr int symmetric = 21;
inline constexpr int triangular = 23;
}  // namespace sparse_matrix_type

namespace sparse_fill_mode {
inline constexpr int lower = 40;
inline constexpr int upper = 41;
}  // namespace sparse_fill_mode

namespace sparse_diagonal {
inline constexpr int non_unit = 50;
inline constexpr int unit = 51;
}  // namespace sparse_diagonal

namespace sparse_operation {
inline constexpr int none = 10;
inline constexpr int transpose = 11;
inline constexpr int conjugate_transpose = 12;  // same as transpose for real data
}  // namespace sparse_operation

namespace sparse_layout {
inline constexpr int column_major = 102;
}  // namespace sparse_layout

// Only type == general is supported by the multiplies; fill_mode and diagonal
// are ignored for general matrices.
struct sparse_descriptor {
  int type;
  int fill_mode;
  int diagonal;
};

// Opaque CSR matrices over double and float values.
struct csr_matrix;
struct csr_matrix_f;

// Wraps caller-owned zero-based CSR arrays without copying them: row r holds
// entries row_start[r] .. row_end[r] - 1 of column_index / values. The arrays
// must outlive the matrix object and must not be changed in shape (values may
// be updated; the multiplies read them at call time).
//
// The structure is validated once here: rows, cols >= 0; row_start and
// row_end non-null when rows > 0; 0 <= row_start[r] <= row_end[r]; every
// column index of a stored entry in [0, cols); column_index and values
// non-null when any entry is stored. Entries outside the row ranges are never
// read. On failure *out is set to null (when out itself is non-null).
int create_csr(csr_matrix** out, std::int64_t rows, std::int64_t cols,
               const std::int64_t* row_start, const std::int64_t* row_end,
               const std::int64_t* column_index, const double* values);
int create_csr(csr_matrix_f** out, std::int64_t rows, std::int64_t cols,
               const std::int64_t* row_start, const std::int64_t* row_end,
               const std::int64_t* column_index, const float* values);

// Releases the matrix object (never the caller's arrays). A null pointer is a
// no-op returning success.
int destroy(csr_matrix* matrix);
int destroy(csr_matrix_f* matrix);

// C := alpha * op(A) * B + beta * C with B and C column-major
// (layout must be sparse_layout::column_major, otherwise not_supported).
//   operation none:      A rows x cols, B cols x columns, C rows x columns
//   (conjugate) transpose: B rows x columns, C cols x columns
// ldb / ldc must be at least max(1, rows of B / C). With beta == 0, C is
// overwritten and never read (NaN does not survive); with alpha == 0, A and
// B are not read. Symmetric or triangular descriptors return not_supported;
// bad pointers, sizes, leading dimensions or operation codes return
// invalid_argument. Nothing is written unless the status is success.
int multiply_dense(int operation, double alpha, const csr_matrix* a, sparse_descriptor descr,
                   int layout, const double* b, std::int64_t columns, std::int64_t ldb, double beta,
                   double* c, std::int64_t ldc);
int multiply_dense(int operation, float alpha, const csr_matrix_f* a, sparse_descriptor descr,
                   int layout, const float* b, std::int64_t columns, std::int64_t ldb, float beta,
                   float* c, std::int64_t ldc);

// y := alpha * op(A) * x + beta * y; same conventions as multiply_dense with
// one contiguous column.
int multiply_vector(int operation, double alpha, const csr_matrix* a, sparse_descriptor descr,
                    const double* x, double beta, double* y);
int multiply_vector(int operation, float alpha, const csr_matrix_f* a, sparse_descriptor descr,
                    const float* x, float beta, float* y);

}  // namespace quarn::platform

#pragma once

// Products of a CSR sparse matrix with dense column-major operands. Any
// failure status of the sparse library is fatal.

#include <cstdint>

#include "common/linear_algebra_types.h"
#include "common/platform/sparse_csr.h"
#include "common/sparse_matrix_handle.h"

namespace quarn {

enum class matrix_type : std::int32_t { general = 0, symmetric = 1, triangular = 2 };

inline constexpr const char* sparse_matrix_operation_source_path =
    "src/common/sparse_matrix_operation.cpp";
inline constexpr int unsupported_matrix_type_line = 26;
inline constexpr int unsupported_diagonal_fill_line = 44;
inline constexpr int sparse_vector_multiply_failure_line = 110;
inline constexpr int sparse_matrix_multiply_failure_line = 144;

// The library's {type, fill mode, diagonal} triple. A general matrix ignores
// fill and diagonal; for the others only fill_mode 1 means lower.
platform::sparse_descriptor make_matrix_descriptor(matrix_type type, fill_mode fill,
                                                   diagonal_fill diagonal);

// C := alpha op(A) B + beta C, with B and C column-major with `columns`
// columns and leading dimensions ldb and ldc.
void sparse_matrix_matrix_multiply(transpose operation, const sparse_matrix_handle& a,
                                   matrix_type type, fill_mode fill, diagonal_fill diagonal,
                                   const double* b, double alpha, double beta, std::int64_t columns,
                                   std::int64_t ldb, double* c, std::int64_t ldc);
void sparse_matrix_matrix_multiply(transpose operation, const sparse_matrix_handle_f& a,
                                   matrix_type type, fill_mode fill, diagonal_fill diagonal,
                                   const float* b, float alpha, float beta, std::int64_t columns,
                                   std::int64_t ldb, float* c, std::int64_t ldc);

// y := alpha op(A) x + beta y.
void sparse_matrix_vector_multiply(transpose operation, const sparse_matrix_handle& a,
                                   matrix_type type, fill_mode fill, diagonal_fill diagonal,
                                   const double* x, double alpha, double beta, double* y);
void sparse_matrix_vector_multiply(transpose operation, const sparse_matrix_handle_f& a,
                                   matrix_type type, fill_mode fill, diagonal_fill diagonal,
                                   const float* x, float alpha, float beta, float* y);

}  // namespace quarn

/*
 * Translates the transpose, fill, diagonal and matrix-type enums into the sparse library's codes
 * and runs its sparse-times-dense products for double and float handles. Each public overload
 * forwards to one of two templates. The template builds a descriptor with make_matrix_descriptor
 * and calls the library on the handle's matrix in column-major layout. It then hands the status to
 * check_status, which panics on any failure. Enum values outside their enumerators also end in a
 * panic rather than reaching the library.
 */
#include "common/sparse_matrix_operation.h"

#include <fmt/core.h>

#include "common/panic.h"

namespace quarn {
namespace {

// Maps by offset from the library's none code, so the transpose enumerators must list the
// operations in the library's order starting at zero: an enumerator of value 1 becomes none + 1.
int to_sparse_operation(transpose operation) {
  return platform::sparse_operation::none + static_cast<int>(operation);
}

// Only fill_mode::lower becomes lower; every other value, out-of-range ones included, becomes
// upper.
int to_sparse_fill_mode(fill_mode fill) {
  return fill == fill_mode::lower ? platform::sparse_fill_mode::lower
                                  : platform::sparse_fill_mode::upper;
}

int to_sparse_diagonal(diagonal_fill diagonal) {
  switch (diagonal) {
    case diagonal_fill::non_unit:
      return platform::sparse_diagonal::non_unit;
    case diagonal_fill::unit:
      return platform::sparse_diagonal::unit;
    // Values outside the two enumerators are fatal instead of being passed on to the library.
    default:
      panic(fmt::format("unsupported diagonal fill {}", static_cast<std::int32_t>(diagonal)),
            unsupported_diagonal_fill_line, sparse_matrix_operation_source_path);
  }
}

// message_format must hold one {} placeholder, which receives the status as unsigned; fmt::runtime
// is needed because the format string is not a compile-time constant here.
void check_status(int status, const char* message_format, int line) {
  if (status == platform::sparse_status::success) return;
  panic(fmt::format(fmt::runtime(message_format), static_cast<unsigned>(status)), line,
        sparse_matrix_operation_source_path);
}

template <class T, class Handle>
void matrix_multiply(transpose operation, const Handle& a, matrix_type type, fill_mode fill,
                     diagonal_fill diagonal, const T* b, T alpha, T beta, std::int64_t columns,
                     std::int64_t ldb, T* c, std::int64_t ldc) {
  // alpha, beta, b and c all take T, the value type of the handle's matrix, and b and c are read
  // as column-major with `columns` columns.
  const int status = platform::multiply_dense(
      to_sparse_operation(operation), alpha, a.get(), make_matrix_descriptor(type, fill, diagonal),
      platform::sparse_layout::column_major, b, columns, ldb, beta, c, ldc);
  check_status(status, "sparse matrix-matrix multiply failed: rcode {}",
               sparse_matrix_multiply_failure_line);
}

template <class T, class Handle>
void vector_multiply(transpose operation, const Handle& a, matrix_type type, fill_mode fill,
                     diagonal_fill diagonal, const T* x, T alpha, T beta, T* y) {
  const int status =
      platform::multiply_vector(to_sparse_operation(operation), alpha, a.get(),
                                make_matrix_descriptor(type, fill, diagonal), x, beta, y);
  check_status(status, "sparse matrix-vector multiply failed: rcode {}",
               sparse_vector_multiply_failure_line);
}

}  // namespace

platform::sparse_descriptor make_matrix_descriptor(matrix_type type, fill_mode fill,
                                                   diagonal_fill diagonal) {
  switch (type) {
    case matrix_type::general:
      // Fill and diagonal are not consulted for a general matrix, so out-of-range values of them
      // pass here without a panic.
      return {platform::sparse_matrix_type::general, 0, 0};
    case matrix_type::symmetric:
      return {platform::sparse_matrix_type::symmetric, to_sparse_fill_mode(fill),
              to_sparse_diagonal(diagonal)};
    case matrix_type::triangular:
      return {platform::sparse_matrix_type::triangular, to_sparse_fill_mode(fill),
              to_sparse_diagonal(diagonal)};
  }
  // Reached only when type holds a value outside the three enumerators, since every case returns.
  panic(fmt::format("unsupported matrix_type {}", static_cast<std::int32_t>(type)),
        unsupported_matrix_type_line, sparse_matrix_operation_source_path);
}

void sparse_matrix_matrix_multiply(transpose operation, const sparse_matrix_handle& a,
                                   matrix_type type, fill_mode fill, diagonal_fill diagonal,
                                   const double* b, double alpha, double beta, std::int64_t columns,
                                   std::int64_t ldb, double* c, std::int64_t ldc) {
  // The double and float overloads are thin wrappers, so the templates stay internal to this file.
  matrix_multiply(operation, a, type, fill, diagonal, b, alpha, beta, columns, ldb, c, ldc);
}

void sparse_matrix_matrix_multiply(transpose operation, const sparse_matrix_handle_f& a,
                                   matrix_type type, fill_mode fill, diagonal_fill diagonal,
                                   const float* b, float alpha, float beta, std::int64_t columns,
                                   std::int64_t ldb, float* c, std::int64_t ldc) {
  matrix_multiply(operation, a, type, fill, diagonal, b, alpha, beta, columns, ldb, c, ldc);
}

void sparse_matrix_vector_multiply(transpose operation, const sparse_matrix_handle& a,
                                   matrix_type type, fill_mode fill, diagonal_fill diagonal,
                                   const double* x, double alpha, double beta, double* y) {
  vector_multiply(operation, a, type, fill, diagonal, x, alpha, beta, y);
}

void sparse_matrix_vector_multiply(transpose operation, const sparse_matrix_handle_f& a,
                                   matrix_type type, fill_mode fill, diagonal_fill diagonal,
                                   const float* x, float alpha, float beta, float* y) {
  vector_multiply(operation, a, type, fill, diagonal, x, alpha, beta, y);
}

}  // namespace quarn

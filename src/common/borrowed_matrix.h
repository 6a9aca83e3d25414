#pragma once

// A read-only view of a matrix that lies in memory owned by someone else
// (an array handed in by a caller), in any of the usual numeric element
// types and byte orders, with any strides. Computations read it where it
// lies when its elements are doubles that BLAS can take as they are (row-
// or column-major), and otherwise convert its elements as they read them
// (a product) or a bounded block of rows at a time (a copy). The memory
// must stay valid and unchanged while it is read.

#include <concepts>
#include <cstdint>
#include <optional>

#include "n_array/n_array.h"

namespace quarn {

enum class number_kind { floating, signed_integer, unsigned_integer, boolean };

// How one element is stored: its kind, its width in bytes (floating 2, 4
// or 8; integers 1, 2, 4 or 8; boolean 1, any non-zero byte being true),
// and whether its bytes are in the reverse of this machine's order.
struct element_format {
  number_kind kind = number_kind::floating;
  int width = 8;
  bool byte_swapped = false;

  bool is_native_double() const noexcept {
    return kind == number_kind::floating && width == 8 && !byte_swapped;
  }
};

// Whether the conversion to double knows the format.
bool is_readable(const element_format& format) noexcept;

// Doubles that BLAS reads in place: element (i, j) at data[i + j * ld]
// (column-major) or data[i * ld + j] (row-major), ld below 2^31.
struct dense_double_layout {
  const double* data;
  bool row_major;
  int leading_dimension;
};

class borrowed_matrix {
 public:
  // Strides are in bytes, of any sign; the format must be readable.
  borrowed_matrix(const void* base, std::int64_t rows, std::int64_t cols, std::int64_t row_stride,
                  std::int64_t column_stride, element_format format) noexcept
      : base_{static_cast<const char*>(base)},
        rows_{rows},
        cols_{cols},
        row_stride_{row_stride},
        column_stride_{column_stride},
        format_{format} {}

  // A column-major double matrix, such as an owned array.
  template <class Matrix>
    requires std::convertible_to<const Matrix&, n_array_view<const double, 2>>
  borrowed_matrix(const Matrix& matrix) noexcept  // NOLINT: any column-major double matrix
      : borrowed_matrix{column_major(matrix)} {}

  std::int64_t rows() const noexcept { return rows_; }
  std::int64_t cols() const noexcept { return cols_; }
  const element_format& format() const noexcept { return format_; }

  // Rows first .. last - 1.
  borrowed_matrix row_range(std::int64_t first, std::int64_t last) const noexcept;

  // Where the elements are aligned native doubles in a row- or column-major
  // layout that BLAS takes; nothing for other formats, negative, zero or
  // overlapping strides, and sizes of 2^31 or more.
  std::optional<dense_double_layout> dense_doubles() const noexcept;

  // Element (i, j) of rows first .. last - 1 to out[(i - first) + j * ld],
  // each converted exactly as a C++ conversion to double does (integers
  // beyond 2^53 round to nearest, ties to even; half-precision values are
  // exact).
  void copy_rows(std::int64_t first, std::int64_t last, double* out,
                 std::int64_t leading_dimension) const noexcept;
  void copy_column_major(double* out) const noexcept { copy_rows(0, rows_, out, rows_); }

 private:
  friend void affine_product(const borrowed_matrix& matrix, n_array_view<const double, 1> x,
                             double intercept, n_array_view<double, 1> out);

  static borrowed_matrix column_major(n_array_view<const double, 2> matrix) noexcept {
    return {matrix.data(),
            matrix.rows(),
            matrix.cols(),
            sizeof(double),
            static_cast<std::int64_t>(sizeof(double)) * matrix.rows(),
            element_format{}};
  }

  const char* base_;
  std::int64_t rows_;
  std::int64_t cols_;
  std::int64_t row_stride_;
  std::int64_t column_stride_;
  element_format format_;
};

// Rows per block when a matrix of `cols` columns is read a block at a time:
// about 512 KiB of doubles, at least one row.
std::int64_t rows_per_block(std::int64_t cols) noexcept;

// out = intercept + matrix * x: one BLAS product where the matrix is dense
// doubles (out filled with the intercept first); otherwise one pass over
// the matrix, each element converted as it is read, and each out[i]
// written once, on ranges of rows side by side on as many threads as the
// BLAS would take (parallel_for.h). Every out[i] is the intercept plus the sum over j of
// matrix(i, j) x[j], in an order that depends on the layout (the same to
// rounding; a zero sum may differ in the sign of its zero).
void affine_product(const borrowed_matrix& matrix, n_array_view<const double, 1> x,
                    double intercept, n_array_view<double, 1> out);

}  // namespace quarn

#pragma once

#include <cstdint>
#include <source_location>

#include "common/panic.h"

namespace quarn {

// Small enumerations taken by the BLAS, LAPACK and sparse wrappers. The
// wrappers translate them into each library's own codes.

enum class transpose : std::int32_t { none = 0, transpose = 1, conjugate_transpose = 2 };

// Every non-zero value counts as lower.
enum class fill_mode : std::int32_t { upper = 0, lower = 1 };

// Only 1 counts as unit; 2 is reserved and rejected.
enum class diagonal_fill : std::int32_t { non_unit = 0, unit = 1, reserved = 2 };

// Every non-zero value counts as right.
enum class side : std::int32_t { left = 0, right = 1 };

enum class svd_job : std::int32_t { all = 0, some = 1, overwrite = 2, none = 3 };

// A size, count or leading dimension as the 32-bit argument the libraries
// take. Every matrix dimension stays below 2^31, so one at or above it is a
// broken invariant, and panics rather than wrap.
constexpr int library_size(std::int64_t size) noexcept {
  if (size >= std::int64_t{1} << 31) {
    panic("size beyond the 32-bit arguments of BLAS and LAPACK",
          std::source_location::current().line(), "src/common/linear_algebra_types.h");
  }
  return static_cast<int>(size);
}

// The libraries ask for a leading dimension of at least max(1, rows): an
// empty matrix stored with leading dimension 0 is passed as 1, which changes
// nothing for any other call and keeps the libraries' argument checks (and
// an error handler another module may have installed) quiet.
constexpr int leading_dimension(std::int64_t rows) noexcept {
  return library_size(rows < 1 ? 1 : rows);
}

}  // namespace quarn

#pragma once

// The records that describe a QR factorization X = QR computed in place by
// LAPACK's geqrf: a strided view of R (or of the whole factored matrix) and
// the compact form of Q.

#include <cstdint>

#include "n_array/n_array.h"

namespace quarn {

// Element (i, j) is data[i * row_stride + j * column_stride]. Row stride 1 is
// the only one in use, so the column stride is the leading dimension.
struct strided_matrix_view {
  double* data = nullptr;
  std::int64_t rows = 0;
  std::int64_t cols = 0;
  std::int64_t row_stride = 1;
  std::int64_t column_stride = 0;

  double& operator()(std::int64_t i, std::int64_t j) const noexcept {
    return data[i * row_stride + j * column_stride];
  }
};

// Q as geqrf leaves it: Householder vectors below the diagonal of the
// factored matrix (m x k) plus k tau scalars.
struct householder_q {
  static constexpr std::int32_t compact_mode = 0;  // the only supported mode

  std::int32_t mode = compact_mode;
  // The product apply_qr_q_transpose forms: Q^T y at 0, Q y at 1 (the
  // transpose of what the record then stands for, Q or Q^T).
  std::int32_t transposed = 0;
  strided_matrix_view factored_matrix;
  n_array_view<const double, 1> tau;
};

}  // namespace quarn

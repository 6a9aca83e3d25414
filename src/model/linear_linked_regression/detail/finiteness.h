/*
 * Checks that a matrix's lower triangle, diagonal included, holds only finite values, going column
 * by column and stopping at the first entry that is not.
 */
#pragma once

#include <cstdint>

#include "common/numerics.h"
#include "n_array/n_array.h"

namespace quarn::model::linear_linked_regression_detail {

// Entries with row >= column.
inline bool lower_triangle_finite(n_array_view<const double, 2> matrix) {
  for (std::int64_t k = 0; k < matrix.cols(); ++k) {
    for (std::int64_t j = k; j < matrix.rows(); ++j) {
      if (!is_finite(matrix(j, k))) return false;
    }
  }
  return true;
}

}  // namespace quarn::model::linear_linked_regression_detail

#pragma once

// A zero-based compressed-sparse-row matrix of doubles together with the
// library handle over its own arrays. A value type: built once, moved, never
// copied.

#include <cstdint>

#include "common/sparse_matrix_handle.h"
#include "n_array/n_array.h"

namespace quarn {

class sparse_matrix {
 public:
  // An empty 0 x 0 matrix without a library handle, to be move-assigned.
  sparse_matrix() = default;
  // Takes the arrays over (their buffers move with them) and creates the
  // handle over them. row_offsets has rows + 1 entries, the last being the
  // number of stored entries.
  sparse_matrix(std::int64_t rows, std::int64_t cols, n_array<double, 1> values,
                n_array<std::int64_t, 1> column_indices, n_array<std::int64_t, 1> row_offsets);
  sparse_matrix(sparse_matrix&&) noexcept = default;
  sparse_matrix& operator=(sparse_matrix&& other);

  std::int64_t rows() const noexcept { return rows_; }
  std::int64_t cols() const noexcept { return cols_; }
  n_array_view<const double, 1> values() const noexcept { return values_; }
  n_array_view<const std::int64_t, 1> column_indices() const noexcept { return column_indices_; }
  n_array_view<const std::int64_t, 1> row_offsets() const noexcept { return row_offsets_; }
  const sparse_matrix_handle& handle() const noexcept { return handle_; }

 private:
  sparse_matrix_handle make_handle() const;

  std::int64_t rows_ = 0;
  std::int64_t cols_ = 0;
  n_array<double, 1> values_;
  n_array<std::int64_t, 1> column_indices_;
  n_array<std::int64_t, 1> row_offsets_;
  sparse_matrix_handle handle_;
};

}  // namespace quarn

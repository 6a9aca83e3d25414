/*
 * Holds a row-compressed sparse matrix: values and column indices, with row offsets into them,
 * plus a handle built over those arrays. The handle reads the arrays' buffers, so it has to be
 * rebuilt whenever they are copied instead of moved.
 */
#include "common/sparse_matrix.h"

#include <utility>

namespace quarn {

sparse_matrix::sparse_matrix(std::int64_t rows, std::int64_t cols, n_array<double, 1> values,
                             n_array<std::int64_t, 1> column_indices,
                             n_array<std::int64_t, 1> row_offsets)
    : rows_{rows},
      cols_{cols},
      values_{std::move(values)},
      column_indices_{std::move(column_indices)},
      row_offsets_{std::move(row_offsets)},
      handle_{make_handle()} {}

sparse_matrix& sparse_matrix::operator=(sparse_matrix&& other) {
  if (this == &other) return *this;
  // The old handle is dropped before the arrays it reads are replaced.
  handle_.reset();
  const double* source_values = other.values_.data();
  const std::int64_t* source_column_indices = other.column_indices_.data();
  const std::int64_t* source_row_offsets = other.row_offsets_.data();
  rows_ = other.rows_;
  cols_ = other.cols_;
  values_ = std::move(other.values_);
  column_indices_ = std::move(other.column_indices_);
  row_offsets_ = std::move(other.row_offsets_);
  // A move between arrays on different memory resources copies the data, which shows up as a
  // changed data pointer.
  const bool buffers_moved = values_.data() == source_values &&
                             column_indices_.data() == source_column_indices &&
                             row_offsets_.data() == source_row_offsets;
  if (buffers_moved) {
    // The buffers changed owner unaltered, so the source's handle still describes them. When the
    // source had no handle and the data was copied, this object keeps none.
    handle_ = std::move(other.handle_);
  } else if (other.handle_.get() != nullptr) {
    // Arrays on another memory resource were copied: the source's handle
    // still reads the source's buffers, so build one over our own copies.
    handle_ = make_handle();
  }
  return *this;
}

sparse_matrix_handle sparse_matrix::make_handle() const {
  return sparse_matrix_handle{rows_, cols_, values_, column_indices_, row_offsets_};
}

}  // namespace quarn

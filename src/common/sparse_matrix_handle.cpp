/*
 * Creates and destroys the sparse library's CSR matrix object for double and float values. A
 * status other than success from either step is fatal: the process panics with the status code.
 * The constructor passes the caller's arrays straight through, and reset releases the object for
 * the destructor and move assignment.
 */
#include "common/sparse_matrix_handle.h"

#include <fmt/core.h>

#include "common/panic.h"

namespace quarn {

template <class T>
basic_sparse_matrix_handle<T>::basic_sparse_matrix_handle(
    std::int64_t rows, std::int64_t cols, std::span<const T> values,
    std::span<const std::int64_t> column_indices, std::span<const std::int64_t> row_offsets) {
  // Row r ends where row r + 1 starts.
  const std::int64_t* row_starts = row_offsets.data();
  // Offsetting the starts by one makes row r end at row_offsets[r + 1]; for offsets {0, 3, 5} the
  // starts read {0, 3} and the ends {3, 5}. A null data pointer stays null for both.
  const std::int64_t* row_ends = row_starts == nullptr ? nullptr : row_starts + 1;
  const int status = platform::create_csr(&matrix_, rows, cols, row_starts, row_ends,
                                          column_indices.data(), values.data());
  if (status != platform::sparse_status::success) {
    panic(fmt::format("failed to construct sparse matrix: rcode {}", static_cast<unsigned>(status)),
          sparse_matrix_construct_failure_line, sparse_matrix_handle_source_path);
  }
}

template <class T>
void basic_sparse_matrix_handle<T>::reset() noexcept {
  if (matrix_ == nullptr) return;
  const int status = platform::destroy(matrix_);
  if (status != platform::sparse_status::success) {
    panic(fmt::format("failed to destroy sparse matrix: rcode {}", static_cast<unsigned>(status)),
          sparse_matrix_destroy_failure_line, sparse_matrix_handle_source_path);
  }
  // Clearing the pointer makes a later reset, or the destructor after a reset, do nothing.
  matrix_ = nullptr;
}

template class basic_sparse_matrix_handle<double>;
template class basic_sparse_matrix_handle<float>;

}  // namespace quarn

#pragma once

// The owning handle of a compressed-sparse-row matrix in the sparse kernel
// library. The library borrows the caller's CSR arrays (it copies nothing),
// so they must keep their buffers for the handle's life.

#include <cstdint>
#include <span>

#include "common/platform/sparse_csr.h"

namespace quarn {

inline constexpr const char* sparse_matrix_handle_source_path =
    "src/common/sparse_matrix_handle.cpp";
inline constexpr int sparse_matrix_construct_failure_line = 49;
inline constexpr int sparse_matrix_destroy_failure_line = 92;

// The library's matrix object for each value type.
template <class T>
struct sparse_library_matrix;
template <>
struct sparse_library_matrix<double> {
  using type = platform::csr_matrix;
};
template <>
struct sparse_library_matrix<float> {
  using type = platform::csr_matrix_f;
};

template <class T>
class basic_sparse_matrix_handle {
 public:
  using library_matrix = typename sparse_library_matrix<T>::type;

  basic_sparse_matrix_handle() noexcept = default;
  // A zero-based CSR matrix: row r holds the entries row_offsets[r] to
  // row_offsets[r + 1] - 1 of column_indices and values.
  basic_sparse_matrix_handle(std::int64_t rows, std::int64_t cols, std::span<const T> values,
                             std::span<const std::int64_t> column_indices,
                             std::span<const std::int64_t> row_offsets);
  basic_sparse_matrix_handle(const basic_sparse_matrix_handle&) = delete;
  basic_sparse_matrix_handle& operator=(const basic_sparse_matrix_handle&) = delete;
  basic_sparse_matrix_handle(basic_sparse_matrix_handle&& other) noexcept
      : tag_{other.tag_}, matrix_{other.matrix_} {
    other.matrix_ = nullptr;
  }
  basic_sparse_matrix_handle& operator=(basic_sparse_matrix_handle&& other) noexcept {
    if (this != &other) {
      reset();
      matrix_ = other.matrix_;
      other.matrix_ = nullptr;
    }
    return *this;
  }
  ~basic_sparse_matrix_handle() { reset(); }

  // Destroys the library matrix, if any, and leaves the handle empty.
  void reset() noexcept;

  library_matrix* get() const noexcept { return matrix_; }

 private:
  std::int32_t tag_ = 0;  // copied by the move constructor only; nothing reads it
  library_matrix* matrix_ = nullptr;
};

using sparse_matrix_handle = basic_sparse_matrix_handle<double>;
using sparse_matrix_handle_f = basic_sparse_matrix_handle<float>;

extern template class basic_sparse_matrix_handle<double>;
extern template class basic_sparse_matrix_handle<float>;

}  // namespace quarn

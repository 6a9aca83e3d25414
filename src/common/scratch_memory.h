#pragma once

// Views over memory taken from a scoped allocator. They stay valid until the
// allocator is destroyed, so a routine can hand scratch results back to a
// caller that owns the allocator.

#include <cstddef>
#include <cstdint>

#include "common/scoped_allocator.h"
#include "n_array/n_array.h"

namespace quarn {

template <class T>
n_array_view<T, 1> scratch_vector(scoped_allocator& allocator, std::int64_t size) {
  void* data = allocator.allocate(static_cast<std::size_t>(size) * sizeof(T), n_array_alignment);
  return {static_cast<T*>(data), size};
}

template <class T>
n_array_view<T, 2> scratch_matrix(scoped_allocator& allocator, std::int64_t rows,
                                  std::int64_t cols) {
  return {scratch_vector<T>(allocator, rows * cols).data(), rows, cols};
}

}  // namespace quarn

#pragma once

// Views over memory taken from a scratch resource (a scoped_allocator). They
// stay valid until the resource is destroyed, so a routine can hand scratch
// results back to a caller that owns the allocator. The room is
// uninitialised and 64-byte aligned like every array buffer; no elements
// means no storage (a null data pointer).

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <type_traits>

#include "n_array/n_array.h"

namespace quarn {

template <class T>
n_array_view<T, 1> scratch_vector(std::pmr::memory_resource& resource, std::int64_t size) {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                "scratch holds plain values that are never destroyed");
  if (size <= 0) return {nullptr, 0};
  void* data = resource.allocate(byte_count<T>(size), n_array_alignment);
  return {static_cast<T*>(data), size};
}

template <class T>
n_array_view<T, 2> scratch_matrix(std::pmr::memory_resource& resource, std::int64_t rows,
                                  std::int64_t cols) {
  return {scratch_vector<T>(resource, element_count(rows, cols)).data(), rows, cols};
}

}  // namespace quarn

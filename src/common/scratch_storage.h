#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <type_traits>

#include "n_array/n_array.h"

namespace quarn {

// Uninitialised room for `count` values of T, 64-byte aligned like every
// array buffer, taken from a scratch resource (a scoped_allocator) and valid
// as long as that resource lives. No elements means no storage: null.
template <class T>
T* take_scratch(std::pmr::memory_resource& resource, std::int64_t count) {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                "scratch holds plain values that are never destroyed");
  if (count <= 0) return nullptr;
  return static_cast<T*>(
      resource.allocate(static_cast<std::size_t>(count) * sizeof(T), n_array_alignment));
}

}  // namespace quarn

#pragma once

#include <algorithm>
#include <memory_resource>
#include <type_traits>

#include "n_array/n_array.h"

namespace quarn {

// An owning copy of a rank-1 view, on the default memory resource unless
// another one is given.
template <class T>
n_array<std::remove_const_t<T>, 1> copy_to_n_array(
    n_array_view<T, 1> source,
    std::pmr::memory_resource* resource = std::pmr::get_default_resource()) {
  n_array<std::remove_const_t<T>, 1> copy{source.size(), resource};
  std::copy(source.begin(), source.end(), copy.begin());
  return copy;
}

}  // namespace quarn

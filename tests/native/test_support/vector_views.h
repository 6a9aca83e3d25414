#pragma once

// Views over the std::vector storage tests keep their data in, and copies
// between vectors and arrays. The element type defaults to double so that a
// braced list or {} can stand for a vector.

#include <cstdint>
#include <memory_resource>
#include <vector>

#include "n_array/n_array.h"
#include "n_array/n_array_copy.h"

namespace quarn::test_support {

template <class T = double>
n_array_view<const T, 1> view_of(const std::vector<T>& values) {
  return {values.data(), static_cast<std::int64_t>(values.size())};
}

template <class T = double>
n_array<T, 1> to_n_array(const std::vector<T>& values,
                         std::pmr::memory_resource* resource = std::pmr::get_default_resource()) {
  return copy_to_n_array(view_of(values), resource);
}

inline std::vector<double> to_vector(n_array_view<const double, 1> values) {
  return {values.begin(), values.end()};
}

}  // namespace quarn::test_support

namespace test_support {

// Short names for the warper and warped-model tests: an input view and an
// output view over a vector.
inline quarn::n_array_view<const double, 1> in(const std::vector<double>& v) {
  return quarn::test_support::view_of(v);
}

inline quarn::n_array_view<double, 1> out(std::vector<double>& v) {
  return {v.data(), static_cast<std::int64_t>(v.size())};
}

}  // namespace test_support

#pragma once

// Views over std::vector<double> for passing test data to the library.

#include <cstdint>
#include <vector>

#include "n_array/n_array.h"

namespace test_support {

inline quarn::n_array_view<const double, 1> in(const std::vector<double>& v) {
  return {v.data(), static_cast<std::int64_t>(v.size())};
}

inline quarn::n_array_view<double, 1> out(std::vector<double>& v) {
  return {v.data(), static_cast<std::int64_t>(v.size())};
}

}  // namespace test_support

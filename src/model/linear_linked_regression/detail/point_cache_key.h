#pragma once

// Keys of the caches that the logistic objectives keep per evaluation point.
// Points are compared exactly, entry by entry, so a NaN entry never matches
// and a key filled with NaN matches nothing.

#include <algorithm>
#include <cstdint>
#include <limits>

#include "n_array/n_array.h"

namespace quarn::model::linear_linked_regression_detail {

inline bool matches_key(n_array_view<const double, 1> key, n_array_view<const double, 1> x) {
  if (key.size() != x.size()) return false;
  for (std::int64_t i = 0; i < x.size(); ++i) {
    if (!(key[i] == x[i])) return false;
  }
  return true;
}

inline void clear_key(n_array_view<double, 1> key) {
  std::fill(key.begin(), key.end(), std::numeric_limits<double>::quiet_NaN());
}

}  // namespace quarn::model::linear_linked_regression_detail

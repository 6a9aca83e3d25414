#pragma once

// The key of a cache that an objective keeps for one evaluation point.
// Points are compared exactly, entry by entry, so a NaN entry never matches;
// an empty key (at construction and after clear) matches nothing, also when
// points have no entries at all.

#include <algorithm>
#include <cstdint>
#include <limits>

#include "n_array/n_array.h"

namespace quarn {

class point_cache_key {
 public:
  explicit point_cache_key(std::int64_t size = 0) : values_{size} { clear(); }

  bool matches(n_array_view<const double, 1> x) const {
    if (!stored_ || values_.size() != x.size()) return false;
    for (std::int64_t i = 0; i < x.size(); ++i) {
      if (!(values_[i] == x[i])) return false;
    }
    return true;
  }
  // x has the key's size.
  void store(n_array_view<const double, 1> x) {
    std::copy(x.begin(), x.end(), values_.begin());
    stored_ = true;
  }
  void clear() {
    std::fill(values_.begin(), values_.end(), std::numeric_limits<double>::quiet_NaN());
    stored_ = false;
  }
  n_array_view<const double, 1> values() const noexcept { return values_; }

 private:
  n_array<double, 1> values_;
  bool stored_ = false;
};

}  // namespace quarn

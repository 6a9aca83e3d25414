#pragma once

// Size arithmetic of the scratch memory resources. A block's size sums
// (bytes plus padding or a header, rounded up to an alignment) are checked:
// one that would wrap around the size range throws std::bad_alloc, since the
// wrapped size would hand out a block smaller than the request.

#include <cstddef>
#include <limits>
#include <new>

namespace quarn {

// Unchecked: for sums the caller knows cannot wrap, or whose wrapped result
// it detects.
inline std::size_t round_up(std::size_t value, std::size_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

inline std::size_t checked_sum(std::size_t a, std::size_t b) {
  if (a > std::numeric_limits<std::size_t>::max() - b) throw std::bad_alloc{};
  return a + b;
}

inline std::size_t checked_round_up(std::size_t value, std::size_t multiple) {
  return checked_sum(value, multiple - 1) / multiple * multiple;
}

}  // namespace quarn

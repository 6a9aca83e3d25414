#pragma once

#include <cstdint>

#include "n_array/n_array.h"

namespace quarn {

// Splits the values into at most k >= 1 groups of neighbouring values that
// minimize the within-group sum of squares (one-dimensional k-means, solved
// exactly). Writes one id per value to `ids`: ids rise with the value and
// equal values share one. Returns the number of groups used, min(k, number of
// distinct values), or 0 for no values. Among partitions of equal score the
// one with the earliest breaks wins.
std::int64_t group_by_magnitude(n_array_view<const double, 1> values, std::int64_t k,
                                n_array_view<std::int64_t, 1> ids);

}  // namespace quarn

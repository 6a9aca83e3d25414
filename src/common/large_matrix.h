#pragma once

#include <cstdint>

#include "n_array/n_array.h"

namespace quarn {

// An uninitialised rows x cols array on the default resource, backed by
// huge pages where it is large, so that its first pass is not one page
// fault per 4 KiB.
n_array<double, 2> make_large_matrix(std::int64_t rows, std::int64_t cols);

}  // namespace quarn

#include "common/large_matrix.h"

#include <cstddef>

#include "common/platform/huge_pages.h"

namespace quarn {

n_array<double, 2> make_large_matrix(std::int64_t rows, std::int64_t cols) {
  n_array<double, 2> matrix{rows, cols};
  platform::advise_huge_pages(matrix.data(),
                              static_cast<std::size_t>(matrix.size()) * sizeof(double));
  return matrix;
}

}  // namespace quarn

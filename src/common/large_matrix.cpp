/*
 * Allocates a rows x cols double array and advises huge pages before anything touches it.
 */
#include "common/large_matrix.h"

#include "common/platform/huge_pages.h"

namespace quarn {

n_array<double, 2> make_large_matrix(std::int64_t rows, std::int64_t cols) {
  n_array<double, 2> matrix{rows, cols};
  platform::advise_huge_pages(matrix);
  return matrix;
}

}  // namespace quarn

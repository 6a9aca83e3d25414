#include "common/borrowed_matrix.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "test_support/blas_thread_settings.h"
#include "test_support/random_arrays.h"

namespace {

using quarn::borrowed_matrix;
using quarn::element_format;
using quarn::n_array;
using quarn::number_kind;
using quarn::test_support::expect_independent_of_threads;
using quarn::test_support::random_normal_vector;

// b + X w of a borrowed matrix, as a prediction computes it.
n_array<double, 1> product(const borrowed_matrix& X, const n_array<double, 1>& w, double b) {
  n_array<double, 1> out{X.rows()};
  affine_product(X, w, b, out);
  return out;
}

// A converted product is summed on ranges of rows side by side where it is
// large enough; each row's sum is the one a single pass makes, in every
// layout (the rows here take several ranges and leave a part of a group of
// rows at the end of each).
TEST(AffineProduct, ConvertedRowsGiveTheSameSumsOnAnyNumberOfThreads) {
  constexpr std::int64_t rows = 100003;
  constexpr std::int64_t cols = 7;
  const n_array<double, 1> values = random_normal_vector(rows * cols, 11);
  std::vector<float> singles(values.begin(), values.end());
  std::vector<std::int64_t> integers;
  for (const double v : values) integers.push_back(static_cast<std::int64_t>(v * 1e6));
  const n_array<double, 1> w = random_normal_vector(cols, 12);
  const std::int64_t f = sizeof(float);
  const std::int64_t i = sizeof(std::int64_t);
  const element_format single{number_kind::floating, 4, false};
  const element_format integer{number_kind::signed_integer, 8, false};
  const std::vector<borrowed_matrix> cases{
      {singles.data(), rows, cols, cols * f, f, single},            // row-major
      {singles.data(), rows, cols, f, rows * f, single},            // column-major
      {integers.data(), rows, cols, cols * i, i, integer},          // row-major
      {integers.data(), rows / 2, cols, 2 * cols * i, i, integer},  // every other row
  };
  for (const borrowed_matrix& X : cases) {
    expect_independent_of_threads([&] { return product(X, w, 0.5); });
  }
}

}  // namespace

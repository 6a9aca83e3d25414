#pragma once

// Column-major test matrices with a leading dimension beyond the row count.
// The padding rows hold a marker value, so a routine that uses the wrong
// leading dimension or increment shows up as changed padding or as a wrong
// result. A strided vector is a 1 x n matrix whose leading dimension is the
// increment.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace quarn::test_support {

inline constexpr double padding_marker = 7777.0;

template <class T>
struct strided_matrix {
  int rows;
  int cols;
  int ld;
  std::vector<T> data;

  T& operator()(int i, int j) { return data[static_cast<std::size_t>(i + j * ld)]; }
  const T& operator()(int i, int j) const { return data[static_cast<std::size_t>(i + j * ld)]; }
};

// Entries uniform in [-1, 1]; padding holds padding_marker.
template <class T>
strided_matrix<T> random_strided_matrix(int rows, int cols, int ld, std::uint32_t seed) {
  std::mt19937 generator{seed};
  std::uniform_real_distribution<double> value{-1.0, 1.0};
  strided_matrix<T> m{
      rows, cols, ld,
      std::vector<T>(static_cast<std::size_t>(ld * cols), static_cast<T>(padding_marker))};
  for (int j = 0; j < cols; ++j) {
    for (int i = 0; i < rows; ++i) m(i, j) = static_cast<T>(value(generator));
  }
  return m;
}

template <class T>
strided_matrix<T> random_strided_vector(int n, int increment, std::uint32_t seed) {
  return random_strided_matrix<T>(1, n, increment, seed);
}

// Every stored element, padding included, within `tolerance` of `expected`
// (relative to 1 + |expected|); NaN matches NaN.
template <class T>
void expect_same_storage(const strided_matrix<T>& actual, const strided_matrix<T>& expected,
                         double tolerance) {
  ASSERT_EQ(actual.data.size(), expected.data.size());
  for (std::size_t k = 0; k < actual.data.size(); ++k) {
    const double a = actual.data[k];
    const double e = expected.data[k];
    if (std::isnan(e)) {
      EXPECT_TRUE(std::isnan(a)) << "at storage index " << k;
    } else {
      EXPECT_NEAR(a, e, tolerance * (1.0 + std::abs(e))) << "at storage index " << k;
    }
  }
}

}  // namespace quarn::test_support

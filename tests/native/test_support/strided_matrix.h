#pragma once

// Column-major test matrices with a leading dimension beyond the row count.
// The padding rows hold a marker value, so a routine that uses the wrong
// leading dimension or increment shows up as changed padding or as a wrong
// result. A strided vector is a 1 x n matrix whose leading dimension is the
// increment.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace quarn::test_support {

inline constexpr double padding_marker = 7777.0;

template <class T>
inline constexpr T quiet_nan = std::numeric_limits<T>::quiet_NaN();

// A value no routine computes from the test data, for storage that must stay
// untouched.
template <class T>
inline constexpr T untouched_sentinel = static_cast<T>(-98765.25);

template <class T>
bool same_bytes(T x, T y) {
  return std::memcmp(&x, &y, sizeof(T)) == 0;
}

template <class T>
struct strided_matrix {
  int rows;
  int cols;
  int ld;
  std::vector<T> data;

  T& operator()(int i, int j) { return data[static_cast<std::size_t>(i + j * ld)]; }
  const T& operator()(int i, int j) const { return data[static_cast<std::size_t>(i + j * ld)]; }
};

// rows x cols with `padding` more rows in every column, every element `fill`.
// As BLAS wants, the leading dimension is at least 1, and there is room for
// at least one column.
template <class T>
strided_matrix<T> filled_strided_matrix(int rows, int cols, int padding, T fill) {
  const int ld = std::max(1, rows + padding);
  const auto storage = static_cast<std::size_t>(ld) * static_cast<std::size_t>(std::max(1, cols));
  return {rows, cols, ld, std::vector<T>(storage, fill)};
}

// The entries (not the padding) uniform in [-1, 1], drawn column by column.
template <class T>
void fill_uniform(strided_matrix<T>& m, std::mt19937& generator) {
  std::uniform_real_distribution<double> value{-1.0, 1.0};
  for (int j = 0; j < m.cols; ++j) {
    for (int i = 0; i < m.rows; ++i) m(i, j) = static_cast<T>(value(generator));
  }
}

// The entries uniform integers in [-bound, bound]. For small bounds every
// product and partial sum is exact in float too, so results compare exactly
// whatever the summation order.
template <class T>
void fill_small_integers(strided_matrix<T>& m, int bound, std::mt19937& generator) {
  std::uniform_int_distribution<int> value{-bound, bound};
  for (int j = 0; j < m.cols; ++j) {
    for (int i = 0; i < m.rows; ++i) m(i, j) = static_cast<T>(value(generator));
  }
}

// Entries uniform in [-1, 1]; padding holds padding_marker.
template <class T>
strided_matrix<T> random_strided_matrix(int rows, int cols, int ld, std::uint32_t seed) {
  strided_matrix<T> m{
      rows, cols, ld,
      std::vector<T>(static_cast<std::size_t>(ld * cols), static_cast<T>(padding_marker))};
  std::mt19937 generator{seed};
  fill_uniform(m, generator);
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

// alpha op(A) op(B) + beta C for a rows x cols result, column-major with
// leading dimension rows, summed in double from the entries op_a(i, p) and
// op_b(p, j), p < inner. C is read only when beta is not 0, so it may hold NaN
// otherwise.
template <class T, class OpA, class OpB>
std::vector<double> naive_product(int rows, int cols, int inner, double alpha, const OpA& op_a,
                                  const OpB& op_b, double beta, const strided_matrix<T>& c) {
  std::vector<double> result(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
  for (int j = 0; j < cols; ++j) {
    for (int i = 0; i < rows; ++i) {
      double sum = 0;
      for (int p = 0; p < inner; ++p) sum += op_a(i, p) * op_b(p, j);
      double value = alpha * sum;
      if (beta != 0) value += beta * static_cast<double>(c(i, j));
      result[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * rows] = value;
    }
  }
  return result;
}

// Every stored element of `after`, padding included: where in_result(i, j)
// holds, expected[i + j * rows] within `tolerance` (exactly when it is 0);
// everywhere else the same bytes as in `before`. Reports the first five
// mismatches.
template <class T, class InResult>
void expect_result_and_rest_untouched(const strided_matrix<T>& before,
                                      const strided_matrix<T>& after,
                                      const std::vector<double>& expected, double tolerance,
                                      const InResult& in_result) {
  ASSERT_EQ(before.data.size(), after.data.size());
  const int stored_columns = static_cast<int>(after.data.size()) / after.ld;
  int mismatches = 0;
  for (int j = 0; j < stored_columns; ++j) {
    for (int i = 0; i < after.ld; ++i) {
      if (in_result(i, j)) {
        const double want =
            expected[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * after.rows];
        const double got = after(i, j);
        const bool ok = tolerance == 0 ? got == want : std::abs(got - want) <= tolerance;
        if (!ok && ++mismatches <= 5) {
          ADD_FAILURE() << "C(" << i << "," << j << ") = " << got << ", want " << want;
        }
      } else if (!same_bytes(before(i, j), after(i, j)) && ++mismatches <= 5) {
        ADD_FAILURE() << "element (" << i << "," << j << ") outside the result was modified";
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace quarn::test_support

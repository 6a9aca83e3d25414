/*
 * Checks quarn's numeric helpers: compensated sums and means, which keep the low-order bits a
 * plain running sum drops, and dot products and Euclidean norms that stay accurate where squares
 * overflow or underflow a double. It also checks a norm returned as a value times a power-of-two
 * unit once it passes the largest double, plus a finiteness test and a lower-triangle copy.
 * Expected values are either exact cases a plain sum would get wrong, or references from a long
 * double loop or a plain loop. Inputs reach the helpers as array views built by view_of.
 */
#include "common/numerics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "test_support/vector_views.h"

namespace {

using quarn::n_array_view;
using quarn::test_support::view_of;

TEST(NumericsTest, CompensatedSumRecoversWhatPlainSumLoses) {
  struct sum_case {
    std::vector<double> values;
    double expected;
  };
  // Both branches of the compensation: the running sum larger, then smaller,
  // than the value added.
  for (const sum_case& c : {sum_case{{1e16, 1.0, -1e16}, 1.0}, sum_case{{1.0, 1e16, -1e16}, 1.0},
                            sum_case{{1e100, 1.0, -1e100, 1.0}, 2.0}, sum_case{{}, 0.0}}) {
    // EXPECT_EQ demands the exact bits, so the 1.0 hidden under 1e16 must survive the
    // cancellation. The empty case must give 0.0.
    EXPECT_EQ(quarn::compensated_sum(view_of(c.values)), c.expected);
  }
  const std::vector<double> values{1e16, 1.0, -1e16};
  // The control case: at 1e16 neighbouring doubles are 2 apart, so 1e16 + 1.0 is a tie that rounds
  // back to 1e16, and adding -1e16 leaves 0.
  double plain = 0.0;
  for (const double v : values) plain += v;
  EXPECT_EQ(plain, 0.0);
}

TEST(NumericsTest, AccumulationContinuesFromAPair) {
  // One accumulator is shared across both calls, so its compensation term carries over between
  // them.
  quarn::compensated_accumulator accumulator;
  const std::vector<double> first{1e16, 1.0};
  const std::vector<double> second{-1e16, 0.5};
  quarn::compensated_accumulate(accumulator, view_of(first));
  quarn::compensated_accumulate(accumulator, view_of(second));
  // The 1.0 lost beside 1e16 in the first call is still held when -1e16 cancels the large part, so
  // the second call ends at 1.0 + 0.5 = 1.5 exactly.
  EXPECT_EQ(accumulator.total(), 1.5);
}

TEST(NumericsTest, ColumnMeansAreCompensated) {
  // Column-major 4 x 2.
  const std::vector<double> matrix{1e16, 1.0, -1e16, 2.0, 1.0, 2.0, 3.0, 6.0};
  // Prefilled with -1.0 so a column left unwritten would show.
  std::vector<double> means(2, -1.0);
  quarn::column_means(n_array_view<const double, 2>{matrix.data(), 4, 2},
                      n_array_view<double, 1>{means.data(), 2});
  // Column 0 is {1e16, 1, -1e16, 2} with compensated sum 3 and mean 0.75 (a plain sum would give 2
  // / 4). Column 1 is {1, 2, 3, 6}, giving 12 / 4 = 3.
  EXPECT_THAT(means, testing::ElementsAre(0.75, 3.0));
}

TEST(NumericsTest, MeansOfValuesWhoseSumOverflows) {
  constexpr double max = std::numeric_limits<double>::max();
  // Forty copies of max / 2 add up to 20 * max, which is infinite as a double, yet their mean max
  // / 2 is finite.
  const std::vector<double> huge(40, max / 2);
  EXPECT_DOUBLE_EQ(max / 2, quarn::compensated_mean(view_of(huge)));
  const std::vector<double> mixed{max, -max / 4, max, 1.0, max};
  // max - max/4 + max + 1 + max is 2.75 * max, where the 1.0 is lost in rounding, so the mean is
  // 0.55 * max.
  EXPECT_DOUBLE_EQ(max * (2.75 / 5), quarn::compensated_mean(view_of(mixed)));
  const std::vector<double> ordinary{1e16, 1.0, -1e16, 3.0, 0.1};
  // Where nothing overflows, the mean must equal the compensated sum divided by the count bit for
  // bit.
  EXPECT_EQ(quarn::compensated_sum(view_of(ordinary)) / 5.0,
            quarn::compensated_mean(view_of(ordinary)));
  // The mean of no values is NaN, whereas their sum is 0.
  EXPECT_TRUE(std::isnan(quarn::compensated_mean(view_of({}))));
}

TEST(NumericsTest, PlainProductsAndNorms) {
  const std::vector<double> a{3.0, -4.0, 12.0};
  const std::vector<double> b{2.0, 0.5, -1.0};
  // a·b = 6 - 2 - 12 = -8. |a|^2 = 9 + 16 + 144 = 169, so the norm is exactly 13. The squared norm
  // of no values is 0.
  EXPECT_EQ(quarn::dot(view_of(a), view_of(b)), 6.0 - 2.0 - 12.0);
  EXPECT_EQ(quarn::squared_norm(view_of(a)), 169.0);
  EXPECT_EQ(quarn::euclidean_norm(view_of(a)), 13.0);
  EXPECT_EQ(quarn::squared_norm(view_of({})), 0.0);
}

// sqrt(sum of (v - center)^2) in long double, whose exponent range holds the
// squares of every double.
double long_double_norm_around(const std::vector<double>& values, double center) {
  long double sum = 0;
  for (const double v : values) {
    // The value is widened before the subtraction, so a deviation that would overflow as a double
    // stays finite here.
    const long double deviation = static_cast<long double>(v) - center;
    sum += deviation * deviation;
  }
  // The only rounding to double happens on the final root.
  return static_cast<double>(std::sqrt(sum));
}

TEST(NumericsTest, NormsNeitherOverflowNorUnderflow) {
  constexpr double max = std::numeric_limits<double>::max();
  constexpr double smallest = std::numeric_limits<double>::denorm_min();
  // Each case scales this fixed shape by a magnitude, so the true norm scales with it.
  const std::vector<double> shape{0.3, -1.7, 2.2, 0.0, -0.05, 1.1, 9.0};
  // (magnitude, centre as a multiple of it)
  const std::vector<std::pair<double, double>> cases{
      {1.0, 0.0},    {1e160, 0.0},  {1e160, 0.4},  {1e300, -0.2}, {max / 16, 0.0}, {1e-200, 0.0},
      {1e-200, 1.5}, {1e-300, 0.0}, {1e-310, 0.0}, {1e-320, 0.3}, {0x1p450, 0.0},  {0x1p-450, 0.0}};
  for (const auto& [magnitude, center] : cases) {
    std::vector<double> values;
    for (const double s : shape) values.push_back(s * magnitude);
    const double expected = long_double_norm_around(values, center * magnitude);
    const double norm = quarn::euclidean_norm_around(view_of(values), center * magnitude);
    // Subnormal entries carry fewer digits: compare in their units there.
    const double tolerance = std::max(1e-15 * expected, 8 * smallest);
    EXPECT_NEAR(expected, norm, tolerance) << magnitude << " around " << center;
    // With a zero centre, euclidean_norm_around must agree exactly with euclidean_norm.
    if (center == 0.0) {
      EXPECT_EQ(norm, quarn::euclidean_norm(view_of(values))) << magnitude;
    }
  }
  // One entry at the largest double, and a norm beyond it.
  EXPECT_DOUBLE_EQ(max, quarn::euclidean_norm(view_of({0.0, max, 1.0})));
  // sqrt(2) * max exceeds the largest double, so infinity is the only double answer.
  EXPECT_EQ(std::numeric_limits<double>::infinity(), quarn::euclidean_norm(view_of({max, max})));
  // denorm_min squared underflows to 0 in plain arithmetic, yet the norm must come back as
  // denorm_min itself. -0.0 adds nothing.
  EXPECT_EQ(smallest, quarn::euclidean_norm(view_of({0.0, smallest, -0.0})));
}

TEST(NumericsTest, NormsOfOrdinaryDataAreThePlainSumsBitForBit) {
  std::vector<double> values;
  // k % 17 - 8 runs from -8 to 8, so magnitudes stay within about e^8, where squares neither
  // overflow nor underflow.
  for (int k = 0; k < 200; ++k) values.push_back(std::sin(k * 1.3) * std::exp(k % 17 - 8.0));
  for (const double center : {0.0, 0.37, -12.5}) {
    double sum = 0.0;
    for (const double v : values) sum += (v - center) * (v - center);
    // Exact equality with this loop means that, for such data, the norm must add the same squared
    // deviations in the same order as a plain sum.
    EXPECT_EQ(std::sqrt(sum), quarn::euclidean_norm_around(view_of(values), center)) << center;
  }
}

TEST(NumericsTest, NormsKeepNotANumberAndInfinity) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(std::isnan(quarn::euclidean_norm(view_of({1.0, nan, 2.0}))));
  // A NaN must not be lost next to a large value that would trigger scaling.
  EXPECT_TRUE(std::isnan(quarn::euclidean_norm(view_of({1e300, nan}))));
  EXPECT_TRUE(std::isnan(quarn::euclidean_norm_around(view_of({1.0, 2.0}), nan)));
  EXPECT_EQ(inf, quarn::euclidean_norm(view_of({1.0, -inf})));
  // Infinity beside 1e300 still gives infinity, and no values give 0.
  EXPECT_EQ(inf, quarn::euclidean_norm(view_of({1e300, inf})));
  EXPECT_EQ(0.0, quarn::euclidean_norm(view_of({})));
}

// A norm beyond the largest double, from many rows or from deviations that
// pass it themselves, is kept as norm * unit: the unit is the power of two of
// the largest magnitude, and the norm is, bit for bit, that of the data
// divided by it. Elsewhere the unit is 1 and the norm the plain one.
TEST(NumericsTest, NormInUnitKeepsANormBeyondTheLargestDouble) {
  constexpr double max = std::numeric_limits<double>::max();
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct norm_case {
    const char* name;
    std::vector<double> values;
    double center;
    double unit;
  };
  // 1.5 * 2^1020, whose square already exceeds the largest double, so 400 of them need a unit.
  const std::vector<double> many_large(400, 0x1.8p1020);
  // In "deviations past the largest double", max - (-max/2) = 1.5 * max, and the unit 2^1023 is
  // the power of two of max. Infinite and NaN data keep unit 1.
  const std::vector<norm_case> cases = {
      {"ordinary", {0.3, -1.7, 2.2}, 0.5, 1.0},
      {"one value at the largest double", {0.0, max, 1.0}, 0.0, 1.0},
      {"many rows", many_large, 0.0, 0x1p1020},
      {"deviations past the largest double", {max, -max, max}, -max / 2, 0x1p1023},
      {"an infinite value", {1.0, inf}, 0.0, 1.0},
      {"a NaN", {max, max, nan}, 0.0, 1.0},
  };
  for (const norm_case& c : cases) {
    SCOPED_TRACE(c.name);
    const quarn::norm_in_unit norm = quarn::euclidean_norm_in_unit(view_of(c.values), c.center);
    EXPECT_EQ(c.unit, norm.unit);
    std::vector<double> in_unit;
    // Dividing by a power of two only changes the exponent, so in_unit is the data expressed in
    // the unit.
    for (const double v : c.values) in_unit.push_back(v / c.unit);
    const double expected = quarn::euclidean_norm_around(view_of(in_unit), c.center / c.unit);
    // NaN never compares equal, so that case is checked by isnan.
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(norm.norm));
    } else {
      EXPECT_EQ(expected, norm.norm);
    }
  }
  // In the unit 2^1020 each entry is 1.5, so the norm is sqrt(400 * 1.5^2) = 20 * 1.5 = 30.
  EXPECT_DOUBLE_EQ(20.0 * 1.5, quarn::euclidean_norm_in_unit(view_of(many_large), 0.0).norm);
}

TEST(NumericsTest, FinitenessRejectsNanAndInfinities) {
  constexpr double max = std::numeric_limits<double>::max();
  // max and -max are finite. Either infinity and NaN are not.
  EXPECT_TRUE(quarn::is_finite(max));
  EXPECT_TRUE(quarn::is_finite(-max));
  EXPECT_TRUE(quarn::is_finite(0.0));
  EXPECT_FALSE(quarn::is_finite(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(quarn::is_finite(-std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(quarn::is_finite(std::numeric_limits<double>::quiet_NaN()));
}

TEST(NumericsTest, CopyLowerTriangleLeavesUpperUntouched) {
  const int n = 3;
  std::vector<double> source(9);
  for (int k = 0; k < 9; ++k) source[k] = k + 1.0;
  std::vector<double> destination(9, -1.0);
  // Source holds 1..9 column-major; destination starts at -1 so unwritten entries show.
  quarn::copy_lower_triangle(n, source.data(), destination.data());
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) {
      // Entry (i, j) sits at i + j * n. Only the diagonal and below (i >= j) are copied; for
      // example (0, 1) keeps -1 while (1, 0) gets 2.
      EXPECT_EQ(destination[i + j * n], i >= j ? source[i + j * n] : -1.0) << i << ", " << j;
    }
  }
}

}  // namespace

#include "common/numerics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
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
    EXPECT_EQ(quarn::compensated_sum(view_of(c.values)), c.expected);
  }
  const std::vector<double> values{1e16, 1.0, -1e16};
  double plain = 0.0;
  for (const double v : values) plain += v;
  EXPECT_EQ(plain, 0.0);
}

TEST(NumericsTest, AccumulationContinuesFromAPair) {
  quarn::compensated_accumulator accumulator;
  const std::vector<double> first{1e16, 1.0};
  const std::vector<double> second{-1e16, 0.5};
  quarn::compensated_accumulate(accumulator, view_of(first));
  quarn::compensated_accumulate(accumulator, view_of(second));
  EXPECT_EQ(accumulator.total(), 1.5);
}

TEST(NumericsTest, ColumnMeansAreCompensated) {
  // Column-major 4 x 2.
  const std::vector<double> matrix{1e16, 1.0, -1e16, 2.0, 1.0, 2.0, 3.0, 6.0};
  std::vector<double> means(2, -1.0);
  quarn::column_means(n_array_view<const double, 2>{matrix.data(), 4, 2},
                      n_array_view<double, 1>{means.data(), 2});
  EXPECT_THAT(means, testing::ElementsAre(0.75, 3.0));
}

TEST(NumericsTest, PlainProductsAndNorms) {
  const std::vector<double> a{3.0, -4.0, 12.0};
  const std::vector<double> b{2.0, 0.5, -1.0};
  EXPECT_EQ(quarn::dot(view_of(a), view_of(b)), 6.0 - 2.0 - 12.0);
  EXPECT_EQ(quarn::squared_norm(view_of(a)), 169.0);
  EXPECT_EQ(quarn::euclidean_norm(view_of(a)), 13.0);
  EXPECT_EQ(quarn::squared_norm(view_of({})), 0.0);
}

TEST(NumericsTest, FinitenessRejectsNanAndInfinities) {
  constexpr double max = std::numeric_limits<double>::max();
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
  quarn::copy_lower_triangle(n, source.data(), destination.data());
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(destination[i + j * n], i >= j ? source[i + j * n] : -1.0) << i << ", " << j;
    }
  }
}

}  // namespace

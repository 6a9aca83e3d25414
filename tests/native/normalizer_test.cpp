/*
 * Tests the model normalizer, which computes per-column means and scales of a design matrix, an
 * optional appended bias column, and a target mean and scale from a set of options. It then writes
 * centred, scaled copies through transform_features and transform_target. Its statistics are
 * checked against a long-double two-pass reference for all 32 option combinations, and the
 * normalized outputs are checked by mapping them back. Other cases pin down the edges: constant
 * and nearly constant columns, NaN and infinite entries, zero rows, and extreme magnitudes where a
 * column keeps a power-of-two unit. The free functions compute_target_normalization and
 * column_scales are also tested.
 */
#include "model/normalizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "common/numerics.h"
#include "common/scoped_allocator.h"
#include "n_array/n_array.h"
#include "test_support/vector_views.h"

namespace {

using quarn::n_array;
using quarn::n_array_view;
using quarn::model::normalization_options;
using quarn::model::normalizer;
using quarn::test_support::to_n_array;

// Serves both as bad input and as a starting value that a call must overwrite.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Values go in storage order, column by column: make_matrix(3, 2, {1, 2, 3, 4, 5, 6}) has column 0
// = 1, 2, 3. The vector must hold rows * cols values.
n_array<double, 2> make_matrix(std::int64_t rows, std::int64_t cols,
                               const std::vector<double>& values) {
  n_array<double, 2> m{rows, cols};
  for (std::int64_t k = 0; k < rows * cols; ++k) m.data()[k] = values[k];
  return m;
}

// Bits 0 to 4 set the five option fields in the order they are declared, so bits 0 to 31 cover
// every combination.
normalization_options flags_from_bits(int bits) {
  return {(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0, (bits & 16) != 0};
}

// The output width is num_columns, which counts the bias column, so it can be one wider than x.
n_array<double, 2> normalized_design(const normalizer& norm, n_array_view<const double, 2> x) {
  n_array<double, 2> out{x.rows(), norm.num_columns};
  norm.transform_features(x, out);
  return out;
}

n_array<double, 1> normalized_target(const normalizer& norm, n_array_view<const double, 1> y) {
  n_array<double, 1> out{y.size()};
  norm.transform_target(y, out);
  return out;
}

// Two-pass statistics in long double, following the flags' meaning rather
// than the normalizer's summation order.
struct reference_statistics {
  // One entry per feature column, followed by the bias column's entry when with_bias is set.
  std::vector<double> means;
  std::vector<double> scales;
  double target_mean;
  double target_scale;
};

// With n = 0 the division is 0 / 0 and yields NaN.
long double mean_of(const double* values, std::int64_t n) {
  long double sum = 0;
  for (std::int64_t i = 0; i < n; ++i) sum += values[i];
  return sum / n;
}

// The Euclidean norm of deviations from center, not divided by n, so a scale is a norm rather than
// a standard deviation: 1, 2, 3 around 2 gives sqrt(2).
double norm_around(const double* values, std::int64_t n, long double center) {
  long double sum = 0;
  for (std::int64_t i = 0; i < n; ++i) sum += (values[i] - center) * (values[i] - center);
  return static_cast<double>(std::sqrt(sum));
}

reference_statistics reference(const normalization_options& flags, n_array_view<const double, 1> y,
                               n_array_view<const double, 2> x) {
  reference_statistics r;
  const std::int64_t n = x.rows();
  for (std::int64_t j = 0; j < x.cols(); ++j) {
    // x is column-major with leading dimension n, so column j starts j * n entries in.
    const double* column = x.data() + j * n;
    // Without centring, the mean is 0 and the scale becomes the column's plain norm.
    const long double mean = flags.center_features ? mean_of(column, n) : 0.0L;
    r.means.push_back(static_cast<double>(mean));
    r.scales.push_back(flags.rescale_features ? norm_around(column, n, mean) : 1.0);
  }
  if (flags.with_bias) {
    r.means.push_back(0.0);
    // The bias column gets a column of ones' statistics, mean 0 and norm sqrt(n), so its
    // normalized entries are 1 / sqrt(n).
    r.scales.push_back(std::sqrt(static_cast<double>(n)));
  }
  // The target follows the same rule as a feature column, under its own two options.
  const long double target_mean = flags.center_target ? mean_of(y.data(), y.size()) : 0.0L;
  r.target_mean = static_cast<double>(target_mean);
  r.target_scale = flags.rescale_target ? norm_around(y.data(), y.size(), target_mean) : 1.0;
  return r;
}

// Absolute below magnitude 1 and relative above it: expected 1e6 with tolerance 1e-13 allows a
// difference of 1e-7.
void expect_relatively_near(double expected, double actual, double tolerance) {
  EXPECT_NEAR(expected, actual, tolerance * std::max(1.0, std::abs(expected)));
}

class NormalizerRandomData : public ::testing::Test {
 protected:
  // Columns far from zero mean and of very different spreads, so that a
  // missing centring or scaling step shows.
  NormalizerRandomData() : x{rows, cols}, y{rows} {
    // A fixed seed makes every run draw the same data, so failures reproduce.
    std::mt19937 generator{7};
    std::normal_distribution<double> normal;
    const double offsets[cols] = {100.0, -3.0, 0.0};
    const double spreads[cols] = {1e-3, 5.0, 1.0};
    for (std::int64_t j = 0; j < cols; ++j) {
      // x is drawn column by column before y, so the seed fixes both.
      for (std::int64_t i = 0; i < rows; ++i) x(i, j) = offsets[j] + spreads[j] * normal(generator);
    }
    for (std::int64_t i = 0; i < rows; ++i) y[i] = 42.0 + 3.0 * normal(generator);
  }

  static constexpr std::int64_t rows = 37;
  static constexpr std::int64_t cols = 3;
  n_array<double, 2> x;
  n_array<double, 1> y;
};

// Each of the 32 option combinations is compared with the long-double reference, with looser
// tolerances for scales than for means.
TEST_F(NormalizerRandomData, StatisticsMatchIndependentComputationForEveryFlagCombination) {
  for (int bits = 0; bits < 32; ++bits) {
    const normalization_options flags = flags_from_bits(bits);
    SCOPED_TRACE(::testing::Message() << "flag bits " << bits);
    const normalizer norm{flags, y, x};
    const reference_statistics expected = reference(flags, y, x);

    // The bias adds exactly one column, placed after the features.
    ASSERT_EQ(norm.num_columns, cols + (flags.with_bias ? 1 : 0));
    ASSERT_EQ(norm.column_means.size(), norm.num_columns);
    ASSERT_EQ(norm.column_scales.size(), norm.num_columns);
    for (std::int64_t j = 0; j < norm.num_columns; ++j) {
      expect_relatively_near(expected.means[j], norm.column_means[j], 1e-15);
      expect_relatively_near(expected.scales[j], norm.column_scales[j], 1e-13);
    }
    expect_relatively_near(expected.target_mean, norm.target_mean, 1e-15);
    expect_relatively_near(expected.target_scale, norm.target_scale, 1e-13);

    // The normalized data maps back onto the original through the
    // independently computed statistics.
    const n_array<double, 2> design = normalized_design(norm, x);
    for (std::int64_t j = 0; j < cols; ++j) {
      for (std::int64_t i = 0; i < rows; ++i) {
        // Only the feature columns are inverted here; the bias column has no counterpart in x.
        expect_relatively_near(x(i, j), design(i, j) * expected.scales[j] + expected.means[j],
                               1e-13);
      }
    }
    const n_array<double, 1> target = normalized_target(norm, y);
    for (std::int64_t i = 0; i < rows; ++i) {
      expect_relatively_near(y[i], target[i] * expected.target_scale + expected.target_mean, 1e-13);
    }
  }
}

// With every option on, each feature column sums to zero with squared norm one, the bias column
// holds 1 / sqrt(rows), and the target also sums to zero with unit norm.
TEST_F(NormalizerRandomData, FullNormalizationGivesZeroMeanUnitNormColumnsAndBias) {
  const normalizer norm{{true, true, true, true, true}, y, x};
  const n_array<double, 2> design = normalized_design(norm, x);
  ASSERT_EQ(design.cols(), cols + 1);
  for (std::int64_t j = 0; j < cols; ++j) {
    long double sum = 0;
    long double squares = 0;
    for (std::int64_t i = 0; i < rows; ++i) {
      sum += design(i, j);
      squares += design(i, j) * design(i, j);
    }
    // Column 0 sits at 100 with spread 1e-3: its entries carry only about
    // eleven significant digits after centring.
    EXPECT_NEAR(0.0, static_cast<double>(sum), 1e-9) << "column " << j;
    EXPECT_NEAR(1.0, static_cast<double>(squares), 1e-13) << "column " << j;
  }
  for (std::int64_t i = 0; i < rows; ++i) {
    // rows is 37, so each bias entry is 1 / sqrt(37), about 0.164.
    EXPECT_DOUBLE_EQ(1.0 / std::sqrt(static_cast<double>(rows)), design(i, cols));
  }
  EXPECT_EQ(0.0, norm.column_means[cols]);
  EXPECT_DOUBLE_EQ(std::sqrt(static_cast<double>(rows)), norm.column_scales[cols]);

  const n_array<double, 1> target = normalized_target(norm, y);
  long double sum = 0;
  long double squares = 0;
  for (const double t : target) {
    sum += t;
    squares += t * t;
  }
  EXPECT_NEAR(0.0, static_cast<double>(sum), 1e-12);
  EXPECT_NEAR(1.0, static_cast<double>(squares), 1e-13);
}

// The overloads that take an allocator return views into its scratch, 64-byte aligned, holding
// bitwise the same values as the overloads that write into a given array.
TEST_F(NormalizerRandomData, AllocatingTransformsMatchTheWritingOnesInAlignedScratch) {
  const normalizer norm{{true, true, true, true, true}, y, x};
  const n_array<double, 2> design = normalized_design(norm, x);
  const n_array<double, 1> target = normalized_target(norm, y);

  quarn::scoped_allocator allocator;
  const n_array_view<double, 2> scratch_design = norm.transform_features(allocator, x);
  EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(scratch_design.data()) % 64);
  ASSERT_EQ(rows, scratch_design.rows());
  ASSERT_EQ(cols + 1, scratch_design.cols());
  // Recorded so the target's allocation can be measured as the growth beyond it; the checks use >=
  // to leave room for alignment padding.
  const std::size_t design_bytes = allocator.bytes_taken();
  EXPECT_GE(design_bytes, sizeof(double) * rows * (cols + 1));
  for (std::int64_t k = 0; k < design.size(); ++k) {
    EXPECT_EQ(design.data()[k], scratch_design.data()[k]);
  }

  const n_array_view<double, 1> scratch_target = norm.transform_target(allocator, y);
  EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(scratch_target.data()) % 64);
  ASSERT_EQ(rows, scratch_target.size());
  EXPECT_GE(allocator.bytes_taken() - design_bytes, sizeof(double) * rows);
  for (std::int64_t i = 0; i < rows; ++i) EXPECT_EQ(target[i], scratch_target[i]);
}

// Default options centre features, so a column of all 3s gets mean 3. Its zero norm is replaced by
// scale 1, so its normalized entries are exact zeros rather than 0 / 0.
TEST(Normalizer, ConstantSmallIntegerColumnGetsScaleOneAndNormalizesToZeros) {
  const auto x = make_matrix(4, 2, {3, 3, 3, 3, 1, 2, 3, 5});
  const auto y = to_n_array({1, 2, 3, 4});
  const normalizer norm{{}, y, x};
  EXPECT_EQ(3.0, norm.column_means[0]);
  EXPECT_EQ(1.0, norm.column_scales[0]);
  const n_array<double, 2> design = normalized_design(norm, x);
  for (std::int64_t i = 0; i < 4; ++i) EXPECT_EQ(0.0, design(i, 0));
}

// Constant columns over many row counts and values, most of which do not come
// back exactly from their means, and ones whose values differ in the last bit:
// each is constant, with scale 1.0 and exact zeros in the design, whether or
// not the columns are rescaled.
TEST(Normalizer, ColumnsConstantToRoundingNormalizeToExactZeros) {
  const std::vector<double> values{7.77,    123.456, 0.1,       -3.3,      3.14159e-5, 1e8 / 3.0,
                                   6.02e23, -2.5e-7, 7.77e-300, 1.234e300, 3e-310,     1.0 / 3.0};
  for (const std::int64_t rows : {1, 2, 3, 5, 7, 13, 37, 101, 1000, 10007}) {
    for (const double value : values) {
      for (const bool last_bits : {false, true}) {
        n_array<double, 2> x{rows, 2};
        for (std::int64_t i = 0; i < rows; ++i) {
          // Column 0 cycles through 0 to 4 and is never constant once there are two rows.
          x(i, 0) = static_cast<double>(i % 5);
          // (7i mod 3) - 1 runs -1, 0, +1 for i = 0, 1, 2, so with last_bits the value steps one
          // unit in the last place down, stays, then steps up, in turn.
          const int step = last_bits ? static_cast<int>(i * 7 % 3) - 1 : 0;
          x(i, 1) = step == 0 ? value : std::nextafter(value, step * HUGE_VAL);
        }
        n_array<double, 1> y{rows};
        for (std::int64_t i = 0; i < rows; ++i) y[i] = static_cast<double>(i);
        for (const bool rescale : {true, false}) {
          SCOPED_TRACE(::testing::Message() << rows << " rows of " << value << " last bits "
                                            << last_bits << " rescaled " << rescale);
          normalization_options flags;
          flags.rescale_features = rescale;
          const normalizer norm{flags, y, x};
          EXPECT_EQ(1.0, norm.column_scales[1]);
          // With one row, column 0 is constant as well, so the check only asks that column 1 come
          // last in the list.
          ASSERT_GE(norm.constant_columns.size(), 1);
          EXPECT_EQ(1, norm.constant_columns[norm.constant_columns.size() - 1]);
          const n_array<double, 2> design = normalized_design(norm, x);
          // Stops at the first non-zero row so that a failing case does not flood the log.
          for (std::int64_t i = 0; i < rows; ++i) ASSERT_EQ(0.0, design(i, 1)) << "row " << i;
        }
      }
    }
  }
}

// Variation of 1e-13 of the magnitude (hundreds of units of rounding) is real:
// the column gets its own scale, at any magnitude and row count.
TEST(Normalizer, TinyRelativeVariationAboveRoundingIsKept) {
  // Runs from near the bottom of the normal double range to near the top.
  for (const double magnitude : {1e6, 1.0, 1e-300, 1e300}) {
    for (const std::int64_t rows : {3, 40, 10000}) {
      SCOPED_TRACE(::testing::Message() << rows << " rows at " << magnitude);
      n_array<double, 2> x{rows, 1};
      for (std::int64_t i = 0; i < rows; ++i) {
        // The sine keeps each deviation within 1e-13 of the magnitude and varies it from row to
        // row.
        x(i, 0) = magnitude * (1.0 + 1e-13 * std::sin(1.7 * static_cast<double>(i) + 0.3));
      }
      const n_array<double, 1> y{rows};
      const normalizer norm{{}, y, x};
      EXPECT_TRUE(norm.constant_columns.empty());
      // The values carry three digits of their variation: a mean one unit of
      // rounding off moves the norm in its sixth digit.
      const reference_statistics expected = reference({}, y, x);
      expect_relatively_near(expected.scales[0], norm.column_scales[0], 1e-4);
      const n_array<double, 2> design = normalized_design(norm, x);
      long double squares = 0;
      for (std::int64_t i = 0; i < rows; ++i) squares += design(i, 0) * design(i, 0);
      EXPECT_NEAR(1.0, static_cast<double>(squares), 1e-9);
    }
  }
}

// A change of units of a column or of the target scales its statistics by the
// same factor and leaves the normalized data as it was, to rounding, however
// far the squares of the new values would leave the double range.
TEST_F(NormalizerRandomData, ExtremeUnitsGiveTheSameNormalizedData) {
  // plain holds the statistics in the original units; each unit then multiplies column 1 and the
  // target.
  const normalizer plain{{true, true, true, true, true}, y, x};
  const n_array<double, 2> plain_design = normalized_design(plain, x);
  const n_array<double, 1> plain_target = normalized_target(plain, y);
  // 1e160 squared is 1e320, and 1e300 squared is 1e600, both past the double maximum near 1.8e308;
  // squares of 1e-200 and 1e-300 underflow.
  for (const double unit : {1e160, 1e-200, 1e300, 1e-300}) {
    SCOPED_TRACE(::testing::Message() << "unit " << unit);
    n_array<double, 2> scaled_x{rows, cols};
    n_array<double, 1> scaled_y{rows};
    for (std::int64_t i = 0; i < rows; ++i) {
      for (std::int64_t j = 0; j < cols; ++j) scaled_x(i, j) = x(i, j) * (j == 1 ? unit : 1.0);
      scaled_y[i] = y[i] * unit;
    }
    const normalizer norm{{true, true, true, true, true}, scaled_y, scaled_x};
    EXPECT_TRUE(norm.constant_columns.empty());
    expect_relatively_near(plain.column_scales[1] * unit, norm.column_scales[1], 1e-14 * unit);
    expect_relatively_near(plain.target_scale * unit, norm.target_scale, 1e-14 * unit);
    const n_array<double, 2> design = normalized_design(norm, scaled_x);
    for (std::int64_t k = 0; k < design.size(); ++k) {
      // Normalized entries are of order one, so an absolute 1e-14 serves for every unit.
      EXPECT_NEAR(plain_design.data()[k], design.data()[k], 1e-14);
    }
    const n_array<double, 1> target = normalized_target(norm, scaled_y);
    for (std::int64_t i = 0; i < rows; ++i) EXPECT_NEAR(plain_target[i], target[i], 1e-14);
  }
}

// A column whose norm passes the largest double keeps its scale in a unit of a
// power of two, and normalizes, bit for bit, as the same column in ordinary
// units: with 400 rows at 2^1022, and with deviations from its mean that pass
// the largest double themselves.
TEST(Normalizer, ColumnWhoseNormPassesTheLargestDoubleNormalizesAsInOrdinaryUnits) {
  constexpr std::int64_t rows = 400;
  constexpr double max = std::numeric_limits<double>::max();
  n_array<double, 2> ordinary{rows, 3};
  std::mt19937 generator{5};
  std::normal_distribution<double> normal;
  for (std::int64_t i = 0; i < rows; ++i) {
    ordinary(i, 0) = 1.0 + normal(generator);
    // ldexp(max, -1023) is 2 - 2^-52, so multiplying it by 2^1023 returns exactly max. The signs
    // run +, -, - over rows, so the column varies and its mean is about a third of max, negative.
    ordinary(i, 1) = (i % 3 == 0 ? 1.0 : -1.0) * std::ldexp(max, -1023);
    ordinary(i, 2) = 3.0 + normal(generator);
  }
  const n_array<double, 1> y{rows};
  // Columns 0 and 1 times these powers of two: column 1 holds the largest
  // double and its negative.
  const double up[] = {0x1p1021, 0x1p1023};
  n_array<double, 2> huge{rows, 3};
  for (std::int64_t i = 0; i < rows; ++i) {
    for (std::int64_t j = 0; j < 3; ++j) huge(i, j) = ordinary(i, j) * (j < 2 ? up[j] : 1.0);
  }
  for (const bool centred : {true, false}) {
    SCOPED_TRACE(centred ? "centred" : "not centred");
    normalization_options flags;
    flags.center_features = centred;
    flags.with_bias = true;
    const normalizer plain{flags, y, ordinary};
    const normalizer norm{flags, y, huge};
    // For both huge columns, the unit is a power of two (frexp returns exactly 0.5), the product
    // of scale and unit passes max, and the mean is the ordinary mean times the same power.
    for (std::int64_t j = 0; j < 2; ++j) {
      int exponent = 0;
      EXPECT_EQ(0.5, std::frexp(norm.column_units[j], &exponent)) << j;
      EXPECT_GT(norm.column_scales[j] * norm.column_units[j], max) << j;
      EXPECT_EQ(plain.column_means[j] * up[j], norm.column_means[j]) << j;
    }
    // Column 2 and the bias column stay in unit 1.
    EXPECT_EQ(1.0, norm.column_units[2]);
    EXPECT_EQ(1.0, norm.column_units[3]);
    EXPECT_TRUE(norm.constant_columns.empty());
    const n_array<double, 2> plain_design = normalized_design(plain, ordinary);
    const n_array<double, 2> design = normalized_design(norm, huge);
    // Scaling by a power of two is exact, so the huge and ordinary runs can match bit for bit.
    for (std::int64_t k = 0; k < design.size(); ++k) {
      EXPECT_EQ(plain_design.data()[k], design.data()[k]) << k;
    }
  }
}

// Without centring, a constant column keeps its norm. Four entries of -2.5 give sqrt(4 * 6.25) =
// 5, each normalized entry is -2.5 / 5 = -0.5, and the column is not listed as constant.
TEST(Normalizer, ConstantColumnWithoutCentringIsDividedByItsNorm) {
  const double c = -2.5;
  const auto x = make_matrix(4, 1, {c, c, c, c});
  const auto y = to_n_array({1, 2, 3, 4});
  normalization_options flags;
  flags.center_features = false;
  const normalizer norm{flags, y, x};
  EXPECT_EQ(0.0, norm.column_means[0]);
  EXPECT_DOUBLE_EQ(std::abs(c) * 2.0, norm.column_scales[0]);
  const n_array<double, 2> design = normalized_design(norm, x);
  for (std::int64_t i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(-0.5, design(i, 0));
  EXPECT_TRUE(norm.constant_columns.empty());
}

// With default options, a constant target of 3 gets mean 3 and scale 1 in place of norm 0. Without
// centring, the norm is sqrt(4 * 9) = 6, and the normalizer stores the same pair as
// compute_target_normalization.
TEST(Normalizer, ConstantTargetScales) {
  const auto x = make_matrix(4, 1, {1, 2, 3, 4});
  const auto y = to_n_array({3, 3, 3, 3});
  {
    const normalizer norm{{}, y, x};
    EXPECT_EQ(3.0, norm.target_mean);
    EXPECT_EQ(1.0, norm.target_scale);
    for (const double t : normalized_target(norm, y)) EXPECT_EQ(0.0, t);
  }
  normalization_options flags;
  flags.center_target = false;
  // The NaN starting values show that both outputs are written.
  double mean = nan;
  double scale = nan;
  quarn::model::compute_target_normalization(flags, y, mean, scale);
  EXPECT_EQ(0.0, mean);
  EXPECT_EQ(6.0, scale);
  const normalizer norm{flags, y, x};
  EXPECT_EQ(mean, norm.target_mean);
  EXPECT_EQ(scale, norm.target_scale);
}

// With no feature columns, the design is the bias column alone: scale sqrt(9) = 3 and entries 1/3.
TEST(Normalizer, BiasAloneIsOneColumnOfInverseRootN) {
  const n_array<double, 2> x{9, 0};
  const auto y = to_n_array({1, 2, 3, 4, 5, 6, 7, 8, 9});
  normalization_options flags;
  flags.with_bias = true;
  const normalizer norm{flags, y, x};
  ASSERT_EQ(1, norm.num_columns);
  EXPECT_EQ(0.0, norm.column_means[0]);
  EXPECT_EQ(3.0, norm.column_scales[0]);
  const n_array<double, 2> design = normalized_design(norm, x);
  for (std::int64_t i = 0; i < 9; ++i) EXPECT_DOUBLE_EQ(1.0 / 3.0, design(i, 0));
}

// With every option off, means are 0 and scales 1, so both transforms reproduce the input exactly.
TEST(Normalizer, NoFlagsCopiesTheData) {
  const auto x = make_matrix(3, 2, {1.5, -2, 7, 0.25, 9, -4});
  const auto y = to_n_array({-1, 0.5, 8});
  const normalizer norm{{false, false, false, false, false}, y, x};
  ASSERT_EQ(2, norm.num_columns);
  for (std::int64_t j = 0; j < 2; ++j) {
    EXPECT_EQ(0.0, norm.column_means[j]);
    EXPECT_EQ(1.0, norm.column_scales[j]);
  }
  EXPECT_EQ(0.0, norm.target_mean);
  EXPECT_EQ(1.0, norm.target_scale);
  const n_array<double, 2> design = normalized_design(norm, x);
  for (std::int64_t k = 0; k < x.size(); ++k) EXPECT_EQ(x.data()[k], design.data()[k]);
  const n_array<double, 1> target = normalized_target(norm, y);
  for (std::int64_t i = 0; i < 3; ++i) EXPECT_EQ(y[i], target[i]);
}

// Column 0 holds 1, NaN, 2, so its mean and scale are NaN. Column 1 holds 4, 5, 9, with mean 6,
// deviations -2, -1, 3 and norm sqrt(14). Without centring, column 0's mean is exactly 0 but its
// scale is still NaN.
TEST(Normalizer, NotANumberEntrySpoilsOnlyItsOwnColumn) {
  const auto x = make_matrix(3, 2, {1, nan, 2, 4, 5, 9});
  const auto y = to_n_array({1, 2, 4});
  {
    const normalizer norm{{}, y, x};
    EXPECT_TRUE(std::isnan(norm.column_means[0]));
    EXPECT_TRUE(std::isnan(norm.column_scales[0]));
    EXPECT_EQ(6.0, norm.column_means[1]);
    EXPECT_DOUBLE_EQ(std::sqrt(14.0), norm.column_scales[1]);
  }
  normalization_options flags;
  flags.center_features = false;
  const normalizer norm{flags, y, x};
  EXPECT_EQ(0.0, norm.column_means[0]);
  EXPECT_TRUE(std::isnan(norm.column_scales[0]));
}

// With or without centring, an infinite entry leaves the scale non-finite instead of being taken
// for a zero deviation.
TEST(Normalizer, InfiniteEntryIsNeverAConstantColumn) {
  const auto x = make_matrix(3, 1, {1, HUGE_VAL, 2});
  const auto y = to_n_array({1, 2, 4});
  for (const bool centred : {true, false}) {
    normalization_options flags;
    flags.center_features = centred;
    const normalizer norm{flags, y, x};
    EXPECT_TRUE(norm.constant_columns.empty()) << centred;
    EXPECT_FALSE(quarn::is_finite(norm.column_scales[0])) << centred;
  }
}

// A NaN in y keeps the target scale NaN instead of the 1.0 that replaces a zero norm.
TEST(Normalizer, NotANumberTargetEntryIsNotReplacedByOne) {
  const auto x = make_matrix(3, 1, {1, 2, 3});
  const auto y = to_n_array({1, nan, 4});
  const normalizer norm{{}, y, x};
  EXPECT_TRUE(std::isnan(norm.target_mean));
  EXPECT_TRUE(std::isnan(norm.target_scale));
}

// With zero rows, centred means are 0 / 0 (NaN), feature scales fall back to 1, and the bias
// column gets mean 0 and scale sqrt(0) = 0. The target gets a NaN mean and scale 1. The second set
// of options leaves every statistic at its neutral 0 or 1.
TEST(Normalizer, NoRows) {
  const n_array<double, 2> x{0, 2};
  const n_array<double, 1> y{std::int64_t{0}};
  {
    const normalizer norm{{true, true, true, true, true}, y, x};
    ASSERT_EQ(3, norm.num_columns);
    EXPECT_TRUE(std::isnan(norm.column_means[0]));
    EXPECT_TRUE(std::isnan(norm.column_means[1]));
    EXPECT_EQ(1.0, norm.column_scales[0]);
    EXPECT_EQ(1.0, norm.column_scales[1]);
    EXPECT_EQ(0.0, norm.column_means[2]);
    EXPECT_EQ(0.0, norm.column_scales[2]);
    EXPECT_TRUE(std::isnan(norm.target_mean));
    EXPECT_EQ(1.0, norm.target_scale);
  }
  const normalizer norm{{false, false, false, true, true}, y, x};
  EXPECT_EQ(0.0, norm.column_means[0]);
  EXPECT_EQ(1.0, norm.column_scales[0]);
  EXPECT_EQ(0.0, norm.target_mean);
  EXPECT_EQ(1.0, norm.target_scale);
}

// column_scales takes the means from the caller and writes a scale and a unit for each column of
// x. Entries past x's columns are left alone, and it returns the indices of columns with zero
// deviation. Column 0 deviates from the given 1 by 0, 1, 2, giving sqrt(5).
TEST(ColumnScales, UseTheGivenMeansAndLeaveLaterEntriesAlone) {
  const auto x = make_matrix(3, 2, {1, 2, 3, 5, 5, 5});
  const auto means = to_n_array({1, 5});
  auto scales = to_n_array({-1, -1, -7});
  auto units = to_n_array({-1, -1, -7});
  const auto constant_columns = quarn::column_scales(means, scales, units, x);
  EXPECT_DOUBLE_EQ(std::sqrt(5.0), scales[0]);  // around 1, not around the mean 2
  EXPECT_EQ(1.0, units[0]);
  EXPECT_EQ(1.0, scales[1]);  // exactly zero deviation
  EXPECT_EQ(1.0, units[1]);
  EXPECT_EQ(-7.0, scales[2]);
  EXPECT_EQ(-7.0, units[2]);
  ASSERT_EQ(1, constant_columns.size());
  EXPECT_EQ(1, constant_columns[0]);
}

}  // namespace

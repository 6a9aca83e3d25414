/*
 * Tests the data preprocessor of linear linked regression. Construction reads the targets, keeps
 * their sorted distinct labels and rejects unusable targets, then computes a mean and a scale for
 * each feature column plus an optional bias column. transform_target codes two-class targets as -1
 * and +1, and transform_features writes the normalized design (x - mean) / scale into a caller's
 * buffer or into scratch memory. The tests compare statistics and design with a long double
 * reference for every flag combination. They also cover constant and nearly constant columns,
 * compensated means, unchecked features and the agreement of the two output forms.
 */
#include "model/linear_linked_regression/detail/data_preprocessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <vector>

#include "common/scoped_allocator.h"
#include "model/linear_linked_regression/invalid_target_error.h"
#include "test_support/vector_views.h"

namespace {

using quarn::model::invalid_target_error;
using quarn::model::linear_linked_regression_detail::data_preprocessor;
using quarn::test_support::view_of;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

// The head of the model options that the preparation reads.
struct preparation_options {
  bool center_features = true;
  bool rescale_features = true;
  bool with_bias = true;
  std::int64_t num_classes = 2;
};

// A column-major matrix of doubles, with entry (i, j) at i + j * rows.
struct column_major {
  std::int64_t rows;
  std::int64_t cols;
  std::vector<double> entries;

  quarn::n_array_view<const double, 2> view() const { return {entries.data(), rows, cols}; }
  double operator()(std::int64_t i, std::int64_t j) const { return entries[i + j * rows]; }
};

std::vector<double> coded(const data_preprocessor& preparation, const std::vector<double>& y) {
  // Starts filled with NaN, so any entry the transform skips shows up in the comparison.
  std::vector<double> out(y.size(), nan);
  preparation.transform_target(view_of(y), {out.data(), static_cast<std::int64_t>(out.size())});
  return out;
}

// Seven rows, three columns of different shapes and offsets.
const column_major features{7, 3, {1.5,   -0.25, 3.0,  2.0,   0.75, -1.0, 4.5,  //
                                   10.0,  12.5,  9.0,  11.0,  10.5, 13.0, 8.0,  //
                                   -3e-3, 2e-3,  5e-3, -1e-3, 0.0,  4e-3, -6e-3}};
const std::vector<double> two_labels{0.0, 1.0, 1.0, 0.0, 1.0, 0.0, 0.0};

TEST(DataPreprocessor, MapsTheSmallerLabelToMinusOne) {
  // Labels come back sorted, with the smaller coded -1 and the larger +1; -0.0 and 0.0 compare
  // equal and so form one label.
  const struct {
    std::vector<double> targets;
    std::vector<double> labels;
    std::vector<double> coded;
  } cases[] = {
      {{0.0, 1.0, 1.0, 0.0}, {0.0, 1.0}, {-1.0, 1.0, 1.0, -1.0}},
      {{5.0, -3.0}, {-3.0, 5.0}, {1.0, -1.0}},
      {{-0.0, 0.0, 1.0}, {0.0, 1.0}, {-1.0, -1.0, 1.0}},
      {{7.0, 2.5, 7.0, 7.0}, {2.5, 7.0}, {1.0, -1.0, 1.0, 1.0}},
  };
  for (const auto& c : cases) {
    // A design with zero feature columns, so only the targets matter.
    const column_major X{static_cast<std::int64_t>(c.targets.size()), 0, {}};
    const data_preprocessor preparation{preparation_options{}, view_of(c.targets), X.view()};
    EXPECT_EQ(preparation.labels, c.labels);
    EXPECT_EQ(coded(preparation, c.targets), c.coded);
  }
}

TEST(DataPreprocessor, RejectsUnusableTargets) {
  // One label, three labels for two classes, no targets, a NaN, either infinity and only NaNs:
  // each must throw.
  const std::vector<std::vector<double>> cases{
      {1.0, 1.0, 1.0}, {0.0, 1.0, 2.0},      {},
      {0.0, 1.0, nan}, {0.0, infinity, 1.0}, {-infinity, 0.0, 1.0, 0.0},
      {nan, nan},
  };
  for (const auto& targets : cases) {
    const column_major X{static_cast<std::int64_t>(targets.size()), 0, {}};
    EXPECT_THROW((data_preprocessor{preparation_options{}, view_of(targets), X.view()}),
                 invalid_target_error)
        << "targets of size " << targets.size();
    // Before any work per column: these columns have no storage, and their
    // statistics would not fit in memory.
    const quarn::n_array_view<const double, 2> unreadable{nullptr, X.rows, std::int64_t{1} << 40};
    EXPECT_THROW((data_preprocessor{preparation_options{}, view_of(targets), unreadable}),
                 invalid_target_error)
        << "targets of size " << targets.size();
  }
  // The error's what() is its own type name.
  try {
    const std::vector<double> one_label{4.0, 4.0};
    data_preprocessor{preparation_options{}, view_of(one_label), column_major{2, 0, {}}.view()};
    FAIL() << "one label accepted";
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "invalid_target_error");
  }
}

TEST(DataPreprocessor, RequiresExactlyTheConfiguredNumberOfClasses) {
  // With num_classes 3, three distinct labels are accepted, and only two labels throw.
  preparation_options three_classes;
  three_classes.num_classes = 3;
  const std::vector<double> three{2.0, 0.0, 1.0};
  const column_major X{3, 0, {}};
  const data_preprocessor preparation{three_classes, view_of(three), X.view()};
  EXPECT_EQ(preparation.labels, (std::vector<double>{0.0, 1.0, 2.0}));
  const std::vector<double> two{0.0, 1.0, 1.0};
  EXPECT_THROW((data_preprocessor{three_classes, view_of(two), X.view()}), invalid_target_error);
}

// Means, scales and the normalized design against a long double computation,
// for every combination of the flags.
TEST(DataPreprocessor, StatisticsAndDesignForEveryFlagCombination) {
  const std::int64_t n = features.rows;
  const std::int64_t p = features.cols;
  for (const bool center : {false, true}) {
    for (const bool rescale : {false, true}) {
      for (const bool bias : {false, true}) {
        SCOPED_TRACE(::testing::Message()
                     << "center " << center << " rescale " << rescale << " bias " << bias);
        // Field order: center, rescale, bias, then two classes.
        const preparation_options options{center, rescale, bias, 2};
        const data_preprocessor preparation{options, view_of(two_labels), features.view()};
        const std::int64_t cols = p + (bias ? 1 : 0);
        ASSERT_EQ(preparation.num_variables, cols);
        // Means and scales have one entry per design column, bias included.
        ASSERT_EQ(preparation.column_means.size(), cols);
        ASSERT_EQ(preparation.column_scales.size(), cols);
        EXPECT_EQ(preparation.center_features, center);
        EXPECT_EQ(preparation.rescale_features, rescale);
        EXPECT_EQ(preparation.with_bias, bias);
        EXPECT_EQ(preparation.num_classes, 2);

        // Filled with NaN, so any cell the transform leaves unwritten fails the checks.
        std::vector<double> design(static_cast<std::size_t>(n * cols), nan);
        const auto out = preparation.transform_features(features.view(), {design.data(), n, cols});
        // The returned view points into the caller's buffer rather than new memory.
        EXPECT_EQ(out.data(), design.data());
        for (std::int64_t j = 0; j < p; ++j) {
          // The reference mean is 0 when centring is off, so the scale becomes the raw root sum of
          // squares.
          long double mean = 0.0L;
          if (center) {
            for (std::int64_t i = 0; i < n; ++i) mean += features(i, j);
            mean /= n;
          }
          long double squares = 0.0L;
          for (std::int64_t i = 0; i < n; ++i)
            squares += (features(i, j) - mean) * (features(i, j) - mean);
          // The scale is the root sum of squares about the mean, not a standard deviation, so each
          // rescaled column has unit norm.
          const long double scale = rescale ? std::sqrt(squares) : 1.0L;
          EXPECT_NEAR(preparation.column_means[j], mean, 1e-15 * (1 + std::fabs(mean)));
          EXPECT_NEAR(preparation.column_scales[j], scale, 1e-14 * scale);
          for (std::int64_t i = 0; i < n; ++i) {
            const long double expected = (features(i, j) - mean) / scale;
            EXPECT_NEAR(out(i, j), expected, 1e-14 * (1 + std::fabs(expected)));
          }
        }
        if (bias) {
          EXPECT_EQ(preparation.column_means[p], 0.0);
          // The bias column is never centred and ignores the rescale flag: its scale is sqrt(7)
          // for seven rows, so each entry is 1/sqrt(7).
          EXPECT_DOUBLE_EQ(preparation.column_scales[p], std::sqrt(7.0));
          for (std::int64_t i = 0; i < n; ++i) EXPECT_DOUBLE_EQ(out(i, p), 1.0 / std::sqrt(7.0));
        }
      }
    }
  }
}

TEST(DataPreprocessor, NormalizedColumnsHaveZeroMeanAndUnitNorm) {
  const data_preprocessor preparation{preparation_options{}, view_of(two_labels), features.view()};
  std::vector<double> design(7 * 4);
  const auto out = preparation.transform_features(features.view(), {design.data(), 7, 4});
  for (std::int64_t j = 0; j < 4; ++j) {
    double sum = 0.0;
    double squares = 0.0;
    for (std::int64_t i = 0; i < 7; ++i) {
      sum += out(i, j);
      squares += out(i, j) * out(i, j);
    }
    if (j < 3) {
      // The bias column is not centred, so only the three feature columns must sum to zero.
      EXPECT_NEAR(sum, 0.0, 1e-14) << j;
    }
    // All four columns have unit norm, the bias included: seven entries of 1/sqrt(7).
    EXPECT_NEAR(squares, 1.0, 1e-14) << j;
  }
}

TEST(DataPreprocessor, BiasColumnOfFourRows) {
  const std::vector<double> y{0.0, 1.0, 0.0, 1.0};
  const column_major X{4, 1, {1.0, 2.0, 3.0, 4.0}};
  const data_preprocessor preparation{preparation_options{}, view_of(y), X.view()};
  EXPECT_EQ(preparation.column_means[1], 0.0);
  // sqrt(4) = 2 for four rows, so each bias entry is 0.5.
  EXPECT_EQ(preparation.column_scales[1], 2.0);
  std::vector<double> design(8);
  const auto out = preparation.transform_features(X.view(), {design.data(), 4, 2});
  for (std::int64_t i = 0; i < 4; ++i) EXPECT_EQ(out(i, 1), 0.5);
}

TEST(DataPreprocessor, ConstantColumns) {
  const std::vector<double> y{0.0, 1.0, 0.0, 1.0};
  const column_major X{4, 1, {-3.0, -3.0, -3.0, -3.0}};
  preparation_options options;
  options.with_bias = false;
  const data_preprocessor centred{options, view_of(y), X.view()};
  EXPECT_EQ(centred.column_means[0], -3.0);
  // A column with no spread keeps scale 1 instead of 0, so the centred design is exact zeros
  // rather than a division by zero.
  EXPECT_EQ(centred.column_scales[0], 1.0);
  std::vector<double> design(4, nan);
  centred.transform_features(X.view(), {design.data(), 4, 1});
  EXPECT_EQ(design, (std::vector<double>(4, 0.0)));

  options.center_features = false;
  const data_preprocessor uncentred{options, view_of(y), X.view()};
  EXPECT_EQ(uncentred.column_means[0], 0.0);
  EXPECT_EQ(uncentred.column_scales[0], 6.0);  // |c| sqrt(n)
  uncentred.transform_features(X.view(), {design.data(), 4, 1});
  // -3 / 6 = -0.5 in every row.
  EXPECT_EQ(design, (std::vector<double>(4, -0.5)));
}

// 7.77 over 37 rows does not come back exactly from its mean: the centred
// column is rounding noise, and the logistic design holds exact zeros there.
TEST(DataPreprocessor, ColumnConstantToRoundingIsZeroInTheDesign) {
  constexpr std::int64_t rows = 37;
  column_major X{rows, 2, std::vector<double>(2 * rows, 7.77)};
  std::vector<double> y(rows, 0.0);
  for (std::int64_t i = 0; i < rows; ++i) {
    // Column 0 varies, while column 1 stays at 7.77.
    X.entries[i] = 0.1 * static_cast<double>(i);
    y[i] = static_cast<double>(i % 2);
  }
  for (const bool rescale : {true, false}) {
    preparation_options options;
    options.rescale_features = rescale;
    const data_preprocessor preparation{options, view_of(y), X.view()};
    // The scale is 1 whether or not rescaling is on, because the column is listed as constant
    // despite its nonzero rounding residue.
    EXPECT_EQ(preparation.column_scales[1], 1.0);
    ASSERT_EQ(preparation.constant_columns.size(), 1);
    EXPECT_EQ(preparation.constant_columns[0], 1);
    std::vector<double> design(3 * rows, nan);
    preparation.transform_features(X.view(), {design.data(), rows, 3});
    // Design column 1 starts at offset rows in column-major order; column 2 is the bias.
    for (std::int64_t i = 0; i < rows; ++i) EXPECT_EQ(design[i + rows], 0.0) << i << rescale;
  }
}

// The column mean is a compensated sum: a plain one loses the 1 entirely.
TEST(DataPreprocessor, MeansAreCompensated) {
  const std::vector<double> y{0.0, 1.0, 0.0, 1.0};
  // In plain double, 1e16 + 1 rounds back to 1e16 and the 1 is lost; a compensated sum recovers
  // it, giving 1/4 = 0.25.
  const column_major X{4, 1, {1e16, 1.0, -1e16, 0.0}};
  const data_preprocessor preparation{preparation_options{}, view_of(y), X.view()};
  EXPECT_EQ(preparation.column_means[0], 0.25);
}

TEST(DataPreprocessor, FeaturesAreNotChecked) {
  const std::vector<double> y{0.0, 1.0, 0.0};
  // The NaN in column 0 raises no error; it spreads to that column's mean and scale only.
  const column_major X{3, 2, {1.0, nan, 2.0, 1.0, 2.0, 4.0}};
  const data_preprocessor preparation{preparation_options{}, view_of(y), X.view()};
  EXPECT_TRUE(std::isnan(preparation.column_means[0]));
  EXPECT_TRUE(std::isnan(preparation.column_scales[0]));
  EXPECT_FALSE(std::isnan(preparation.column_scales[1]));
}

TEST(DataPreprocessor, AllocatingFormsMatch) {
  const data_preprocessor preparation{preparation_options{}, view_of(two_labels), features.view()};
  std::vector<double> design(7 * 4);
  preparation.transform_features(features.view(), {design.data(), 7, 4});
  const std::vector<double> targets = coded(preparation, two_labels);

  quarn::scoped_allocator scratch;
  // The scratch forms allocate from scoped_allocator and must give the same numbers as the buffer
  // forms.
  const auto scratch_design = preparation.transform_features(scratch, features.view());
  ASSERT_EQ(scratch_design.rows(), 7);
  ASSERT_EQ(scratch_design.cols(), 4);
  EXPECT_EQ(std::vector<double>(scratch_design.data(), scratch_design.data() + 28), design);
  const auto scratch_targets = preparation.transform_target(scratch, view_of(two_labels));
  ASSERT_EQ(scratch_targets.size(), 7);
  EXPECT_EQ(std::vector<double>(scratch_targets.begin(), scratch_targets.end()), targets);
}

}  // namespace

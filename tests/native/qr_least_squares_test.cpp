/*
 * Tests least-squares helpers built on a Householder QR factorization. A fixture runs LAPACK geqrf
 * on a copy of a random matrix and exposes the packed result as a householder_q record and an R
 * view. The tests check applying Q^T and Q, the solution and residual variance against normal
 * equations from dense reference code, prediction variances, a copying triangular solve, and how
 * numerical_rank's tolerance scales. They also check that unsupported Q records terminate the
 * process with a message.
 */
#include "common/qr_least_squares.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/lapack.h"
#include "common/scoped_allocator.h"
#include "n_array/n_array.h"
#include "test_support/dense_reference.h"
#include "test_support/random_arrays.h"

namespace {

using quarn::n_array;
using quarn::test_support::random_normal_matrix;
using quarn::test_support::random_normal_vector;
using test_support::dense_matrix;
using test_support::dense_vector;

// geqrf of a copy of the matrix, with the records that describe the result.
struct factorization {
  // geqrf leaves R on and above the diagonal and the Householder vectors below it; tau holds one
  // scalar factor per column.
  n_array<double, 2> factored;
  n_array<double, 1> tau;
  quarn::householder_q q;
  quarn::strided_matrix_view r;

  explicit factorization(const n_array<double, 2>& x) : factored{x}, tau{x.cols()} {
    const std::int64_t m = x.rows();
    const std::int64_t k = x.cols();
    // The matrix is column-major with leading dimension m. A non-zero info only fails the
    // expectation; the fixture still builds q and r.
    EXPECT_EQ(quarn::lapack::geqrf(static_cast<int>(m), static_cast<int>(k), factored.data(),
                                   static_cast<int>(m), tau.data()),
              0);
    // Q is described by the packed reflectors over all m x k of factored, together with tau.
    q = {quarn::householder_q::compact_mode, 0, {factored.data(), m, k, 1, m}, tau};
    // R is the leading k x k block with leading dimension m. Its strictly lower part still holds
    // reflector entries, so callers must read r only with i <= j.
    r = {factored.data(), k, k, 1, m};
  }
};

TEST(QrLeastSquaresTest, QTransposeAgreesWithTheNormalEquationsAndQUndoesIt) {
  const n_array<double, 2> x = random_normal_matrix(9, 4, 1);
  const n_array<double, 1> y = random_normal_vector(9, 2);
  factorization qr{x};
  quarn::scoped_allocator allocator;
  const auto rotated = quarn::apply_qr_q_transpose(allocator, qr.q, y);
  // X^T y = R^T (Q^T y)_{0..k-1}: check it against X^T y formed directly.
  for (std::int64_t j = 0; j < 4; ++j) {
    long double direct = 0.0L;
    for (std::int64_t i = 0; i < 9; ++i) direct += static_cast<long double>(x(i, j)) * y(i);
    long double through_r = 0.0L;
    // The sum stops at i = j because R is upper triangular: row j of R^T has entries only at i <=
    // j.
    for (std::int64_t i = 0; i <= j; ++i) through_r += qr.r(i, j) * rotated[i];
    EXPECT_NEAR(static_cast<double>(through_r), static_cast<double>(direct), 1e-12);
  }
  // Setting transposed on a copy makes the same call apply Q rather than Q^T, which should map
  // rotated back to y.
  quarn::householder_q q = qr.q;
  q.transposed = 1;
  const auto restored = quarn::apply_qr_q_transpose(allocator, q, rotated);
  for (std::int64_t i = 0; i < 9; ++i) EXPECT_NEAR(restored[i], y(i), 1e-13);
  // A fresh vector from the same arguments serves as the reference for y's original first element.
  EXPECT_EQ(y(0), random_normal_vector(9, 2)(0)) << "y must be left unchanged";
}

TEST(QrLeastSquaresTest, SolutionAndVarianceMatchTheNormalEquations) {
  const n_array<double, 2> x = random_normal_matrix(12, 3, 3);
  const n_array<double, 1> y = random_normal_vector(12, 4);
  factorization qr{x};
  n_array<double, 1> solution{3};
  double variance = 0.0;
  // The solution is written into the caller's vector, and the variance goes through the pointer.
  quarn::qr_least_squares(qr.q, y, solution, &variance, qr.r);

  const dense_matrix dx{x.view()};
  const dense_vector dy = test_support::to_dense(y);
  const dense_vector expected =
      test_support::solve(test_support::multiply(test_support::transpose(dx), dx),
                          test_support::multiply(test_support::transpose(dx), dy));
  for (std::int64_t j = 0; j < 3; ++j) {
    EXPECT_NEAR(solution(j), static_cast<double>(expected[j]), 1e-12);
  }
  const dense_vector fitted = test_support::multiply(dx, expected);
  long double residual = 0.0L;
  for (std::int64_t i = 0; i < 12; ++i) residual += (dy[i] - fitted[i]) * (dy[i] - fitted[i]);
  // The residual sum of squares is divided by n - k degrees of freedom: 12 - 3 = 9.
  EXPECT_NEAR(variance, static_cast<double>(residual / 9.0L), 1e-13);
}

TEST(QrLeastSquaresTest, SquareFactorizationHasNoResidualVariance) {
  const n_array<double, 2> x = random_normal_matrix(3, 3, 5);
  factorization qr{x};
  n_array<double, 1> solution{3};
  double variance = 0.0;
  quarn::qr_least_squares(qr.q, random_normal_vector(3, 6), solution, &variance, qr.r);
  // With 3 rows and 3 columns there are 3 - 3 = 0 degrees of freedom, so the variance is reported
  // as NaN.
  EXPECT_TRUE(std::isnan(variance));
}

TEST(QrLeastSquaresTest, PredictionVariancesMatchTheDirectFormula) {
  const n_array<double, 2> x = random_normal_matrix(15, 3, 7);
  n_array<double, 2> rows = random_normal_matrix(4, 3, 8);
  for (std::int64_t j = 0; j < 3; ++j) rows(2, j) = 0.0;  // a zero row predicts only noise
  factorization qr{x};
  n_array<double, 2> l{3, 3};
  for (std::int64_t j = 0; j < 3; ++j) {
    // l is R^T, so l is lower triangular and l l^T = X^T X. Only the upper triangle of r is read.
    for (std::int64_t i = 0; i < 3; ++i) l(i, j) = i >= j ? qr.r(j, i) : 0.0;
  }
  const n_array<double, 1> w = random_normal_vector(3, 9);
  const double noise_variance = 0.37;
  n_array<double, 1> means{4};
  n_array<double, 1> variances{4};
  quarn::prediction_variances(w, means, variances, noise_variance, l, rows);

  const dense_matrix dx{x.view()};
  const dense_matrix gram_inverse =
      test_support::inverse(test_support::multiply(test_support::transpose(dx), dx));
  // The direct formula gives the mean as row · w and the variance as noise * (1 + row (X^T X)^-1
  // row^T).
  for (std::int64_t i = 0; i < 4; ++i) {
    long double quadratic = 0.0L;
    long double mean = 0.0L;
    for (std::int64_t a = 0; a < 3; ++a) {
      mean += static_cast<long double>(rows(i, a)) * w(a);
      for (std::int64_t b = 0; b < 3; ++b)
        quadratic += rows(i, a) * gram_inverse(a, b) * rows(i, b);
    }
    EXPECT_NEAR(means(i), static_cast<double>(mean), 1e-13);
    EXPECT_NEAR(variances(i), static_cast<double>(noise_variance * (1.0L + quadratic)), 1e-13);
  }
  EXPECT_EQ(means(2), 0.0);
  // For the zero row the quadratic term vanishes, so the mean is exactly 0 and the variance
  // exactly the noise variance.
  EXPECT_EQ(variances(2), noise_variance);
}

TEST(QrLeastSquaresTest, PredictionWithoutRegressorsIsPureNoise) {
  n_array<double, 1> means{3};
  n_array<double, 1> variances{3};
  // Means start as NaN, so the test sees whether the function overwrites them with 0.
  for (double& e : means) e = std::numeric_limits<double>::quiet_NaN();
  quarn::prediction_variances(n_array<double, 1>{}, means, variances, 2.5, n_array<double, 2>{},
                              n_array<double, 2>{3, 0});
  for (std::int64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(means(i), 0.0);
    EXPECT_EQ(variances(i), 2.5);
  }
}

TEST(QrLeastSquaresTest, CopyAndTriangularSolveScalesBTimesTheInverseTranspose) {
  n_array<double, 2> l = random_normal_matrix(3, 3, 10);
  for (std::int64_t j = 0; j < 3; ++j) {
    // A diagonal of at least 2 keeps the solve well conditioned, and the 99s above it would show
    // up if read.
    l(j, j) = 2.0 + std::abs(l(j, j));
    for (std::int64_t i = 0; i < j; ++i) l(i, j) = 99.0;  // the upper triangle must not be read
  }
  const n_array<double, 2> b = random_normal_matrix(5, 3, 11);
  quarn::scoped_allocator allocator;
  const auto solved = quarn::copy_and_triangular_solve(allocator, l, b, -1.5);
  // solved L^T = alpha B
  for (std::int64_t i = 0; i < 5; ++i) {
    for (std::int64_t j = 0; j < 3; ++j) {
      double product = 0.0;
      // Only t <= j is summed because l is lower triangular, which makes the sum (solved l^T)(i,
      // j).
      for (std::int64_t t = 0; t <= j; ++t) product += solved(i, t) * l(j, t);
      EXPECT_NEAR(product, -1.5 * b(i, j), 1e-13);
    }
  }
  // The result lives in new storage and b is not overwritten.
  EXPECT_NE(solved.data(), b.data());
}

// R's second column has the unexplained part t next to a unit part along the
// first: it counts when t exceeds 10 max(rows, 2) eps = 2.22e-13 for 100
// rows, whatever the scale of either column.
TEST(NumericalRankTest, ColumnCountsWhenItsUnexplainedPartExceedsTheTolerance) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* name;
    double first;
    double above_diagonal;
    double diagonal;
    std::int64_t rank;
  } cases[] = {
      {"above the tolerance", 1.0, 1.0, 3e-13, 2},
      {"below the tolerance", 1.0, 1.0, 1.5e-13, 1},
      {"above, both columns tiny", 1e-300, 1e-300, 3e-313, 2},
      {"below, second column huge", 1.0, 1e300, 1.5e287, 1},
      {"above, second column huge", 1.0, 1e300, 3e287, 2},
      {"the first column zero", 0.0, 1.0, 1.0, 1},
      {"the second column zero", 1.0, 0.0, 0.0, 1},
      {"NaN on the diagonal", 1.0, 1.0, nan, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Column-major 2 x 2 R: r(0,0) = first, r(1,0) = 0, r(0,1) = above_diagonal, r(1,1) =
    // diagonal. For the huge case, 1.5e287 / 1e300 = 1.5e-13 is below 2.22e-13 and 3e287 / 1e300 =
    // 3e-13 is above it. For the tiny case, 3e-313 / 1e-300 = 3e-13 (a subnormal diagonal) still
    // counts.
    double r[] = {c.first, 0.0, c.above_diagonal, c.diagonal};
    EXPECT_EQ(quarn::numerical_rank({r, 2, 2, 1, 2}, 100), c.rank);
  }
}

TEST(NumericalRankTest, TheToleranceGrowsWithTheLargerDimension) {
  double r[] = {1.0, 0.0, 1.0, 3e-13};
  EXPECT_EQ(quarn::numerical_rank({r, 2, 2, 1, 2}, 100), 2);
  // With 200 rows the tolerance doubles to about 4.44e-13, so 3e-13 no longer counts.
  EXPECT_EQ(quarn::numerical_rank({r, 2, 2, 1, 2}, 200), 1);
  // An empty R has rank 0.
  EXPECT_EQ(quarn::numerical_rank({r, 0, 0, 1, 0}, 5), 0);
}

struct unsupported_case {
  const char* name;
  std::int32_t mode;
  std::int32_t transposed;
  const char* message;
};

class QrLeastSquaresDeathTest : public testing::TestWithParam<unsupported_case> {};

TEST_P(QrLeastSquaresDeathTest, UnsupportedQIsFatal) {
  // The threadsafe style re-runs the test binary for the child process, which makes the death
  // check work even if threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const n_array<double, 2> x = random_normal_matrix(4, 2, 12);
  factorization qr{x};
  quarn::householder_q q = qr.q;
  // Overriding mode and transposed on a copy yields a record that the apply call must refuse. The
  // message is matched as a regular expression against the child's output.
  q.mode = GetParam().mode;
  q.transposed = GetParam().transposed;
  const n_array<double, 1> y = random_normal_vector(4, 13);
  EXPECT_DEATH(
      {
        quarn::scoped_allocator allocator;
        quarn::apply_qr_q_transpose(allocator, q, y);
      },
      GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Records, QrLeastSquaresDeathTest,
                         testing::Values(unsupported_case{"transpose_value", 0, 2,
                                                          "can't tranpose\n"},
                                         unsupported_case{"mode", 1, 1, "not supported yet\n"}),
                         [](const testing::TestParamInfo<unsupported_case>& info) {
                           return std::string{info.param.name};
                         });

}  // namespace

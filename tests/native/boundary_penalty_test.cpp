/*
 * Tests a three-band boundary penalty. boundary_penalty_function is zero up to start, cubic from
 * start to end and quadratic past end. The tanh warper's penalty applies it to the magnitudes of
 * the first two parameters of each triple and leaves the third alone. The function is checked
 * against hand values, for continuity at both band edges and against central differences. The base
 * boundary_penalty must leave every accumulator untouched. The warper's penalty is checked for its
 * added value, its signed gradient and its diagonal-only Hessian, including a column-major Hessian
 * whose leading dimension exceeds the parameter count.
 */
#include "model/boundary_penalty.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "model/tanh_boundary_penalty.h"

namespace {

using quarn::boundary_penalty_function;

// One hand-computed point: the penalty and its first two derivatives at x.
struct penalty_sample {
  double x;
  double value;
  double derivative;
  double second_derivative;
};

// The tanh family's penalty: weight 1, start 1000, end 1010.
boundary_penalty_function tanh_function() { return {1.0, 1000.0, 1010.0}; }

TEST(BoundaryPenaltyFunction, KnownValuesInEachBand) {
  const boundary_penalty_function p = tanh_function();
  // With weight 1 and width 10, the cubic band fits weight (x-start)^3 / (3 width): at 1005 that
  // is 125/30, with slope 25/10 = 2.5 and curvature 1. Past end, at 1020, the value is 10^2 +
  // 10*10 + 100/3, with slope 2*10 + 10 = 30.
  const penalty_sample samples[] = {
      {-5000.0, 0.0, 0.0, 0.0},         {999.9, 0.0, 0.0, 0.0},
      {1000.0, 0.0, 0.0, 0.0},          {1005.0, 125.0 / 30.0, 2.5, 1.0},
      {1010.0, 100.0 / 3.0, 10.0, 2.0}, {1020.0, 10.0 * 20.0 + 100.0 / 3.0, 30.0, 2.0},
  };
  for (const penalty_sample& s : samples) {
    SCOPED_TRACE(s.x);
    // Value and slope tolerances are relative to the expected size; the curvature is at most 2, so
    // its bound stays absolute.
    EXPECT_NEAR(p.value(s.x), s.value, 1e-12 * (1.0 + s.value));
    EXPECT_NEAR(p.derivative(s.x), s.derivative, 1e-12 * (1.0 + s.derivative));
    EXPECT_NEAR(p.second_derivative(s.x), s.second_derivative, 1e-12);
  }
}

// Value and first two derivatives agree from both sides of each band edge, for
// a penalty whose constants differ from the tanh family's.
TEST(BoundaryPenaltyFunction, ContinuousAcrossBandEdges) {
  const boundary_penalty_function functions[] = {
      tanh_function(), {2.5, -1.0, 3.0}, {0.1, 4.0, 4.5}};
  for (const boundary_penalty_function& p : functions) {
    for (const double edge : {p.start, p.end}) {
      SCOPED_TRACE(edge);
      // The largest double below the edge, so the left-hand piece is evaluated as close to the
      // edge as doubles allow.
      const double below = std::nextafter(edge, -std::numeric_limits<double>::infinity());
      const double scale = 1.0 + std::abs(edge);
      // The value grows with the square of the position, so its bound uses the scale squared.
      EXPECT_NEAR(p.value(below), p.value(edge), 1e-12 * scale * scale);
      EXPECT_NEAR(p.derivative(below), p.derivative(edge), 1e-12 * scale);
      EXPECT_NEAR(p.second_derivative(below), p.second_derivative(edge), 1e-12 * scale);
    }
    // The cubic piece's limits at `end` are those of the quadratic piece.
    EXPECT_DOUBLE_EQ(p.value(p.end), p.weight * p.width * p.width / 3.0);
    EXPECT_DOUBLE_EQ(p.derivative(p.end), p.weight * p.width);
    EXPECT_DOUBLE_EQ(p.second_derivative(p.end), 2.0 * p.weight);
  }
}

TEST(BoundaryPenaltyFunction, DerivativesMatchFiniteDifferencesInsideEachBand) {
  const boundary_penalty_function functions[] = {tanh_function(), {2.5, -1.0, 3.0}};
  for (const boundary_penalty_function& p : functions) {
    const double w = p.end - p.start;
    // Points well inside the flat, cubic and quadratic bands.
    const double points[] = {p.start - 0.5 * w, p.start + 0.2 * w, p.start + 0.7 * w,
                             p.end + 0.3 * w, p.end + 5.0 * w};
    // A step relative to the band width keeps x ± h inside one band for every chosen point, so
    // central differences, whose error is O(h^2), meet a 1e-6 tolerance.
    const double h = 1e-4 * w;
    for (const double x : points) {
      SCOPED_TRACE(x);
      const double fd_first = (p.value(x + h) - p.value(x - h)) / (2.0 * h);
      const double fd_second = (p.derivative(x + h) - p.derivative(x - h)) / (2.0 * h);
      EXPECT_NEAR(p.derivative(x), fd_first, 1e-6 * (1.0 + std::abs(fd_first)));
      EXPECT_NEAR(p.second_derivative(x), fd_second, 1e-6 * (1.0 + std::abs(fd_second)));
    }
  }
}

// The default boundary_penalty adds nothing: parameters far beyond any band leave the value, the
// gradient and the 3 by 3 Hessian exactly as seeded.
TEST(BoundaryPenaltyInterface, BaseOperationsChangeNothing) {
  const quarn::boundary_penalty none;
  const double parameters[] = {5000.0, -5000.0, 5000.0};
  double value = 1.5;
  double gradient[] = {1.0, 2.0, 3.0};
  double hessian[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  none.add_value(parameters, 3, &value);
  none.add_gradient(parameters, 3, gradient);
  none.add_hessian(parameters, 3, {hessian, 3, 3});
  EXPECT_EQ(value, 1.5);
  EXPECT_EQ(gradient[0], 1.0);
  EXPECT_EQ(gradient[1], 2.0);
  EXPECT_EQ(gradient[2], 3.0);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(hessian[i], i + 1.0);
}

class TanhBoundaryPenalty : public ::testing::Test {
 protected:
  // Built with the same weight, start and end as tanh_function, so the per-parameter numbers of
  // the function tests apply here.
  const quarn::model::tanh_warper_detail::boundary_penalty penalty{1.0, 1000.0, 1010.0};
  const boundary_penalty_function function = tanh_function();
};

TEST_F(TanhBoundaryPenalty, PenalizesMagnitudesOfScalesButNotShifts) {
  // Step 0: a in the cubic band, b negative in the quadratic band, c huge.
  // Step 1: nothing above the start.  Step 2: a negative cubic, b exactly 1010.
  const std::vector<double> theta = {1005.0,  -1020.0, 5000.0, 999.9, 0.5,
                                     -7000.0, -1005.0, 1010.0, 1e6};
  const std::int64_t k = static_cast<std::int64_t>(theta.size());

  double value = 2.0;
  penalty.add_value(theta.data(), k, &value);
  // Seeded at 2. Steps 0 and 2 each add 125/30 for |1005|, -1020 adds 200 + 100/3 and 1010 adds
  // 100/3; 999.9, 0.5 and every third entry add nothing.
  EXPECT_NEAR(value, 2.0 + 2.0 * 125.0 / 30.0 + (200.0 + 100.0 / 3.0) + 100.0 / 3.0, 1e-10);

  std::vector<double> gradient(theta.size(), 1.0);
  penalty.add_gradient(theta.data(), k, gradient.data());
  // Slopes carry the parameter's sign: +2.5 at 1005, -30 at -1020, -2.5 at -1005 and +10 at 1010.
  // Shift entries and inactive ones stay at the seed 1.
  const std::vector<double> expected_gradient = {1.0 + 2.5, 1.0 - 30.0, 1.0,  1.0, 1.0,
                                                 1.0,       1.0 - 2.5,  11.0, 1.0};
  for (std::int64_t i = 0; i < k; ++i) EXPECT_NEAR(gradient[i], expected_gradient[i], 1e-12) << i;

  // A leading dimension above the count: only diagonal entries move.
  const std::int64_t ld = k + 2;
  // Each column holds ld entries, with entry (i, j) at i + j*ld; the two padding rows per column
  // must stay at the seed as well.
  std::vector<double> hessian(ld * k, 0.25);
  penalty.add_hessian(theta.data(), k, {hessian.data(), ld, k});
  // Curvature 1 in the cubic band at |1005| and 2 in the quadratic band, each added to 0.25.
  const std::vector<double> expected_diagonal = {1.25, 2.25, 0.25, 0.25, 0.25,
                                                 0.25, 1.25, 2.25, 0.25};
  for (std::int64_t j = 0; j < k; ++j) {
    for (std::int64_t i = 0; i < ld; ++i) {
      const double expected = i == j ? expected_diagonal[j] : 0.25;
      EXPECT_NEAR(hessian[i + j * ld], expected, 1e-12) << i << "," << j;
    }
  }
}

TEST_F(TanhBoundaryPenalty, GradientAndHessianMatchFiniteDifferencesOfValue) {
  const std::vector<double> theta = {1003.0, -1012.5, 42.0, -1007.0, 1500.0, -3.0};
  const std::int64_t k = static_cast<std::int64_t>(theta.size());
  const auto value_at = [&](const std::vector<double>& x) {
    double v = 0.0;
    penalty.add_value(x.data(), k, &v);
    return v;
  };
  const auto gradient_at = [&](const std::vector<double>& x) {
    std::vector<double> g(x.size(), 0.0);
    penalty.add_gradient(x.data(), k, g.data());
    return g;
  };
  std::vector<double> gradient = gradient_at(theta);
  std::vector<double> hessian(k * k, 0.0);
  penalty.add_hessian(theta.data(), k, {hessian.data(), k, k});

  // h is tiny against each entry's distance from 1000 and 1010, so no difference straddles a band
  // edge.
  const double h = 1e-4;
  for (std::int64_t i = 0; i < k; ++i) {
    std::vector<double> up = theta, down = theta;
    up[i] += h;
    down[i] -= h;
    const double fd = (value_at(up) - value_at(down)) / (2.0 * h);
    EXPECT_NEAR(gradient[i], fd, 1e-5 * (1.0 + std::abs(fd))) << i;
    const std::vector<double> g_up = gradient_at(up), g_down = gradient_at(down);
    for (std::int64_t j = 0; j < k; ++j) {
      const double fd2 = (g_up[j] - g_down[j]) / (2.0 * h);
      // Column i of the Hessian is compared with the central difference of the whole gradient in
      // parameter i.
      EXPECT_NEAR(hessian[j + i * k], fd2, 1e-5 * (1.0 + std::abs(fd2))) << j << "," << i;
    }
  }
}

// The added slope at -0.0 must itself be -0.0, since -0.0 + -0.0 stays negative. At +0.0 the sum
// -0.0 + +0.0 rounds to +0.0 under IEEE arithmetic.
TEST_F(TanhBoundaryPenalty, NegativeZeroAddsNegativeZero) {
  const double theta[] = {-0.0, 0.0, 0.0};
  double gradient[] = {-0.0, -0.0, -0.0};
  penalty.add_gradient(theta, 3, gradient);
  EXPECT_TRUE(std::signbit(gradient[0]));
  EXPECT_FALSE(std::signbit(gradient[1]));
}

}  // namespace

#include "model/smoothing_polynomial.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

using quarn::model::smoothed_absolute_value;
using quarn::model::smoothing_polynomial;
using quarn::model::smoothing_polynomial_derivative;

using coefficient_vector = std::vector<double>;

coefficient_vector fit(const smoothing_polynomial& polynomial, const std::vector<double>& target) {
  coefficient_vector c(5, std::nan(""));
  polynomial.fit({target.data(), 5}, {c.data(), 5});
  return c;
}

double derivative(const coefficient_vector& c, double t, double w, int order) {
  return smoothing_polynomial_derivative({c.data(), 5}, t, w, order);
}

// The value and first four derivatives of r^p at r = t.
std::vector<double> power_target(double p, double t) {
  std::vector<double> target;
  double factor = 1.0;
  for (int m = 0; m < 5; ++m) {
    target.push_back(factor * std::pow(t, p - m));
    factor *= p - m;
  }
  return target;
}

TEST(SmoothingPolynomial, SharesOneFactorizationOfTheSystem) {
  const smoothing_polynomial first{0.01};
  const smoothing_polynomial second{3.5};
  EXPECT_EQ(first.threshold, 0.01);
  EXPECT_EQ(second.threshold, 3.5);
  EXPECT_EQ(first.factorization.factored_matrix.data, second.factorization.factored_matrix.data);
  EXPECT_EQ(first.factorization.tau.data(), second.factorization.tau.data());
  EXPECT_EQ(first.r_factor.data(), first.factorization.factored_matrix.data);
  EXPECT_EQ(first.factorization.mode, 0);
  EXPECT_EQ(first.factorization.transposed, 0);
  EXPECT_EQ(first.factorization.factored_matrix.rows, 5);
  EXPECT_EQ(first.factorization.factored_matrix.cols, 5);
  EXPECT_EQ(first.factorization.factored_matrix.row_stride, 1);
  EXPECT_EQ(first.factorization.factored_matrix.column_stride, 5);
  EXPECT_EQ(first.factorization.tau.size(), 5);
  EXPECT_EQ(first.r_factor.rows(), 5);
  EXPECT_EQ(first.r_factor.cols(), 5);

  // The matrix holds a QR factorization of A: R^T R = A^T A, computed here
  // from the derivatives of u^k at u = 1 on their own.
  const int exponents[5] = {2, 4, 5, 6, 7};
  double a[5][5];
  for (int j = 0; j < 5; ++j) {
    double falling = 1.0;
    for (int d = 0; d < 5; ++d) {
      a[d][j] = falling;
      falling *= exponents[j] - d;
    }
  }
  const auto r = [&](int i, int j) { return i <= j ? first.r_factor(i, j) : 0.0; };
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 5; ++j) {
      double rtr = 0.0;
      double ata = 0.0;
      for (int k = 0; k < 5; ++k) {
        rtr += r(k, i) * r(k, j);
        ata += a[k][i] * a[k][j];
      }
      EXPECT_NEAR(rtr, ata, 1e-12 * ata) << i << ", " << j;
    }
  }
  // A later construction leaves the factorization as it was.
  const double before = first.r_factor(0, 0);
  const smoothing_polynomial third{0.2};
  EXPECT_EQ(third.r_factor(0, 0), before);
}

TEST(SmoothingPolynomial, FitOfTheAbsoluteValue) {
  const smoothing_polynomial polynomial{0.01};
  const auto c = fit(polynomial, {0.01, 1.0, 0.0, 0.0, 0.0});
  const double expected[5] = {0.03, -0.1, 0.15, -0.09, 0.02};
  for (int k = 0; k < 5; ++k) EXPECT_NEAR(c[k], expected[k], 1e-12) << k;
}

// The fitted polynomial reproduces the target's value and four derivatives at
// the threshold, for several functions and thresholds.
TEST(SmoothingPolynomial, MatchesTheTargetDerivativesAtTheThreshold) {
  const struct {
    double threshold;
    std::vector<double> target;
  } cases[] = {
      {0.01, {0.01, 1.0, 0.0, 0.0, 0.0}},
      {0.01, power_target(2.6, 0.01)},
      {0.3, power_target(1.3, 0.3)},
      {2.0, power_target(4.5, 2.0)},
      {0.7, {std::exp(0.7), std::exp(0.7), std::exp(0.7), std::exp(0.7), std::exp(0.7)}},
      {1.5, {-2.0, 0.5, 3.0, -7.0, 11.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threshold);
    const smoothing_polynomial polynomial{c.threshold};
    const auto coefficients = fit(polynomial, c.target);
    // The system is solved in the scaled unknowns r_d = f^(d)(t) t^d, so the
    // error of order m is relative to their size over t^m.
    double scaled_size = 0.0;
    for (int d = 0; d < 5; ++d) {
      scaled_size = std::fmax(scaled_size, std::fabs(c.target[d] * std::pow(c.threshold, d)));
    }
    for (int m = 0; m < 5; ++m) {
      const double tolerance = 1e-11 * scaled_size / std::pow(c.threshold, m);
      EXPECT_NEAR(derivative(coefficients, c.threshold, c.threshold, m), c.target[m], tolerance)
          << "order " << m;
      // Even in w: the mirrored derivative flips with odd orders.
      const double mirrored = derivative(coefficients, c.threshold, -c.threshold, m);
      EXPECT_NEAR(mirrored, (m % 2 ? -1.0 : 1.0) * c.target[m], tolerance);
    }
    EXPECT_EQ(derivative(coefficients, c.threshold, 0.0, 0), 0.0);
    EXPECT_EQ(derivative(coefficients, c.threshold, 0.0, 1), 0.0);
  }
}

TEST(SmoothingPolynomial, FitIsLinearInTheTarget) {
  const smoothing_polynomial polynomial{0.05};
  const std::vector<double> x{1.0, -2.0, 0.5, 4.0, -3.0};
  const std::vector<double> y{0.2, 0.7, -1.1, 0.0, 6.0};
  std::vector<double> combined(5);
  for (int d = 0; d < 5; ++d) combined[d] = 2.5 * x[d] - 1.5 * y[d];
  const auto cx = fit(polynomial, x);
  const auto cy = fit(polynomial, y);
  const auto cc = fit(polynomial, combined);
  for (int k = 0; k < 5; ++k) {
    EXPECT_NEAR(cc[k], 2.5 * cx[k] - 1.5 * cy[k], 1e-12 * (1.0 + std::fabs(cc[k]))) << k;
  }
}

// Each order of the evaluation formulas is the derivative of the one below.
TEST(SmoothingPolynomial, DerivativesMatchFiniteDifferences) {
  const double t = 0.01;
  const smoothing_polynomial polynomial{t};
  const auto c = fit(polynomial, power_target(1.8, t));
  // The odd powers of |u| make the fourth derivative only continuous at 0,
  // where the difference of the third is exact to first order in the step.
  const double step = 1e-8;
  for (const double w : {0.003, -0.004, 0.0002, -0.0093, 0.0, 0.0099}) {
    for (int m = 1; m <= 4; ++m) {
      const double difference =
          (derivative(c, t, w + step, m - 1) - derivative(c, t, w - step, m - 1)) / (2 * step);
      const double analytic = derivative(c, t, w, m);
      EXPECT_NEAR(analytic, difference, 1e-5 * (std::fabs(analytic) + std::pow(t, 1.8 - m)))
          << "w " << w << " order " << m;
    }
  }
}

TEST(SmoothedAbsoluteValue, BelowAndAboveTheThreshold) {
  const smoothed_absolute_value s{0.01};
  EXPECT_EQ(s.threshold(), 0.01);
  const double eps = 1e-12;
  EXPECT_NEAR(s.derivative(0.01 - eps, 0), 0.01, 1e-11);
  EXPECT_NEAR(s.derivative(0.01 - eps, 1), 1.0, 1e-8);
  EXPECT_NEAR(s.derivative(-(0.01 - eps), 1), -1.0, 1e-8);
  EXPECT_NEAR(s.derivative(0.005, 0), 0.0046875, 1e-13);
  EXPECT_EQ(s.derivative(0.0, 0), 0.0);
  EXPECT_EQ(s.derivative(0.0, 1), 0.0);
  EXPECT_NEAR(s.derivative(0.0, 2), 600.0, 1e-9);
  for (const double w : {0.0003, 0.004, 0.0071}) {
    for (int m = 0; m <= 4; ++m) {
      const double sign = m % 2 ? -1.0 : 1.0;
      EXPECT_DOUBLE_EQ(s.derivative(-w, m), sign * s.derivative(w, m)) << w << " " << m;
    }
  }

  const struct {
    double w;
    double expected[4];
  } cases[] = {
      {0.003, {1.206486, 131.712, -1.6758e5, 5.376e7}},
      {-0.004, {-1.264384, -5.184, 1.0368e5, 6.912e7}},
  };
  for (const auto& c : cases) {
    for (int m = 1; m <= 4; ++m) {
      EXPECT_NEAR(s.derivative(c.w, m), c.expected[m - 1], 1e-9 * std::fabs(c.expected[m - 1]))
          << c.w << " order " << m;
    }
  }

  // At the threshold and above, and for NaN, the absolute value itself.
  for (const double w : {0.01, -0.01, 0.5, -3.0}) {
    EXPECT_EQ(s.below_threshold(w), false);
    EXPECT_EQ(s.derivative(w, 0), std::fabs(w));
    EXPECT_EQ(s.derivative(w, 1), w > 0 ? 1.0 : -1.0);
    for (int m = 2; m <= 4; ++m) EXPECT_EQ(s.derivative(w, m), 0.0);
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(s.below_threshold(nan));
  EXPECT_EQ(s.derivative(nan, 1), 1.0);
  EXPECT_EQ(s.derivative(-nan, 1), -1.0);
  EXPECT_EQ(s.derivative(nan, 2), 0.0);
}

TEST(SmoothedAbsoluteValue, ZeroThresholdIsThePlainAbsoluteValue) {
  const smoothed_absolute_value s{0.0};
  for (const double c : s.coefficients()) EXPECT_TRUE(std::isnan(c));
  EXPECT_FALSE(s.below_threshold(0.0));
  EXPECT_EQ(s.derivative(0.0, 1), 1.0);
  EXPECT_EQ(s.derivative(-0.0, 1), -1.0);
  EXPECT_EQ(s.derivative(0.0, 2), 0.0);
  EXPECT_EQ(s.derivative(-2.5, 0), 2.5);
}

}  // namespace

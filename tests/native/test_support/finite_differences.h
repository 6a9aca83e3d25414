/*
 * Checks an objective's analytic gradient and Hessian against central finite differences of its
 * value or of its gradient. The evaluation wrappers call the objective and fail the test whenever
 * it reports a point undefined. The difference routines change one or two coordinates at a time on
 * copies of the point, with steps scaled to each coordinate's size.
 * expect_derivatives_match_differences chains the checks: the gradient against value differences,
 * then the Hessian against gradient differences at the same tight tolerance and against value
 * second differences at a looser one.
 */
#pragma once

// Central finite differences of an objective, to check its analytic
// gradient and Hessian.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "n_array/n_array.h"
#include "optimization/objective.h"

namespace test_support {

// An undefined evaluation fails the test through EXPECT_TRUE, but the value is still returned,
// starting from 0.0, so the caller carries on.
inline double value_at(quarn::second_order_objective& objective, const std::vector<double>& x) {
  double value = 0.0;
  EXPECT_TRUE(objective.compute_value({x.data(), static_cast<std::int64_t>(x.size())}, &value));
  return value;
}

inline std::vector<double> gradient_at(quarn::second_order_objective& objective,
                                       const std::vector<double>& x) {
  std::vector<double> gradient(x.size());
  const std::int64_t k = static_cast<std::int64_t>(x.size());
  EXPECT_TRUE(objective.compute_gradient({x.data(), k}, {gradient.data(), k}));
  return gradient;
}

// The full symmetric Hessian, mirrored from the lower triangle the objective writes.
inline std::vector<double> hessian_at(quarn::second_order_objective& objective,
                                      const std::vector<double>& x) {
  const std::int64_t k = static_cast<std::int64_t>(x.size());
  // Column-major k by k storage: entry (i, j) sits at i + j * k.
  std::vector<double> hessian(k * k, 0.0);
  EXPECT_TRUE(objective.compute_hessian({x.data(), k}, {hessian.data(), k, k}));
  for (std::int64_t j = 0; j < k; ++j) {
    // For l < j the upper entry (l, j) is copied from the lower entry (j, l) that the objective
    // filled.
    for (std::int64_t l = 0; l < j; ++l) hessian[l + j * k] = hessian[j + l * k];
  }
  return hessian;
}

// The point is taken by value, so the caller's vector is never changed.
inline std::vector<double> shifted(std::vector<double> x, std::size_t j, double step) {
  x[j] += step;
  return x;
}

// The step is relative but never smaller than relative itself, so it does not vanish near zero: x
// = 250 with 1e-5 gives 2.5e-3, and x = 0.01 gives 1e-5.
inline double step_for(double x, double relative) { return relative * std::max(1.0, std::abs(x)); }

inline std::vector<double> gradient_by_differences(quarn::second_order_objective& objective,
                                                   const std::vector<double>& x) {
  std::vector<double> gradient(x.size());
  for (std::size_t j = 0; j < x.size(); ++j) {
    // The central difference has error of order h squared, which is why a relative step of 1e-5
    // suffices here.
    const double h = step_for(x[j], 1e-5);
    gradient[j] = (value_at(objective, shifted(x, j, h)) - value_at(objective, shifted(x, j, -h))) /
                  (2.0 * h);
  }
  return gradient;
}

// Second differences of the value, the cross terms from four points.
inline std::vector<double> hessian_by_value_differences(quarn::second_order_objective& objective,
                                                        const std::vector<double>& x) {
  const std::size_t k = x.size();
  std::vector<double> hessian(k * k);
  // The centre value is computed once and reused by every diagonal second difference.
  const double center = value_at(objective, x);
  for (std::size_t j = 0; j < k; ++j) {
    const double hj = step_for(x[j], 1e-4);
    // Only l >= j is computed; each entry is written to both (l, j) and (j, l).
    for (std::size_t l = j; l < k; ++l) {
      double entry;
      if (l == j) {
        entry = (value_at(objective, shifted(x, j, hj)) - 2.0 * center +
                 value_at(objective, shifted(x, j, -hj))) /
                (hj * hj);
      } else {
        const double hl = step_for(x[l], 1e-4);
        const auto at = [&](double sj, double sl) {
          return value_at(objective, shifted(shifted(x, j, sj * hj), l, sl * hl));
        };
        // The mixed partial from four corners (+,+), (+,-), (-,+), (-,-) of the two steps.
        entry = (at(1, 1) - at(1, -1) - at(-1, 1) + at(-1, -1)) / (4.0 * hj * hl);
      }
      hessian[l + j * k] = entry;
      hessian[j + l * k] = entry;
    }
  }
  return hessian;
}

// Central differences of the analytic gradient, column by column.
inline std::vector<double> hessian_by_gradient_differences(quarn::second_order_objective& objective,
                                                           const std::vector<double>& x) {
  const std::size_t k = x.size();
  std::vector<double> hessian(k * k);
  for (std::size_t j = 0; j < k; ++j) {
    // Differencing the gradient needs only first differences, so it keeps the smaller step and a
    // tighter tolerance than second differences of the value.
    const double h = step_for(x[j], 1e-5);
    const std::vector<double> up = gradient_at(objective, shifted(x, j, h));
    const std::vector<double> down = gradient_at(objective, shifted(x, j, -h));
    // Column j is the change of the whole gradient along x_j, so this matrix need not be exactly
    // symmetric.
    for (std::size_t i = 0; i < k; ++i) hessian[i + j * k] = (up[i] - down[i]) / (2.0 * h);
  }
  return hessian;
}

// Every entry within tolerance times the largest magnitude of the reference.
inline void expect_close(const std::vector<double>& actual, const std::vector<double>& expected,
                         double tolerance, const char* what) {
  ASSERT_EQ(actual.size(), expected.size());
  // The tolerance is relative to the largest reference entry; if every reference entry is zero,
  // the comparison demands exact equality.
  double scale = 0.0;
  for (const double e : expected) scale = std::max(scale, std::abs(e));
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_NEAR(actual[i], expected[i], tolerance * scale) << what << " entry " << i;
  }
}

inline void expect_derivatives_match_differences(quarn::second_order_objective& objective,
                                                 const std::vector<double>& x) {
  expect_close(gradient_at(objective, x), gradient_by_differences(objective, x), 1e-7,
               "gradient against value differences");
  const std::vector<double> hessian = hessian_at(objective, x);
  expect_close(hessian, hessian_by_gradient_differences(objective, x), 1e-7,
               "Hessian against gradient differences");
  // Second differences of the value lose more digits to rounding, hence 1e-5 instead of 1e-7.
  expect_close(hessian, hessian_by_value_differences(objective, x), 1e-5,
               "Hessian against value second differences");
}

}  // namespace test_support

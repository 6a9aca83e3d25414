#pragma once

// The polynomial q(|w| / t) = c0 u^2 + c1 u^4 + c2 u^5 + c3 u^6 + c4 u^7 that
// replaces a function f of |w| below a smoothing threshold t, matching f's
// value and first four derivatives at |w| = t. The smoothed function is even,
// four times continuously differentiable, and flat at 0.
//
// Fitting the coefficients means solving one fixed 5 x 5 system; its QR
// factorization is computed once per process and shared by every polynomial.

#include <cmath>

#include "common/householder_q.h"
#include "n_array/n_array.h"

namespace quarn::model {

struct smoothing_polynomial {
  // Stores t and makes sure the shared factorization exists.
  explicit smoothing_polynomial(double threshold);

  // The coefficients c0..c4 of the polynomial that matches the target
  // derivatives f(t), f'(t), ..., f''''(t); linear in the target.
  void fit(n_array_view<const double, 1> target, n_array_view<double, 1> coefficients) const;

  double threshold;
  householder_q factorization;             // Q of the shared factorization
  n_array_view<const double, 2> r_factor;  // the factored matrix; its upper triangle is R
};

// The derivative of the given order (0 to 4) in w of q(w / t) with the given
// coefficients, for |w| < t. The odd powers of |u| carry the sign of w, so the
// result is even in w for even orders and odd for odd ones.
inline double smoothing_polynomial_derivative(n_array_view<const double, 1> c, double t, double w,
                                              int order) noexcept {
  const double u = w / t;
  const double v = std::fabs(u);
  const double sign = std::signbit(w) ? -1.0 : 1.0;
  const double u2 = u * u;
  const double u4 = u2 * u2;
  switch (order) {
    case 0:
      return c[0] * u2 + c[1] * u4 + c[2] * v * u4 + c[3] * u4 * u2 + c[4] * v * u4 * u2;
    case 1:
      return (2 * c[0] * u + 4 * c[1] * u2 * u + 5 * c[2] * sign * u4 + 6 * c[3] * u4 * u +
              7 * c[4] * sign * u4 * u2) /
             t;
    case 2:
      return (2 * c[0] + 12 * c[1] * u2 + 20 * c[2] * v * u2 + 30 * c[3] * u4 +
              42 * c[4] * v * u4) /
             t / t;
    case 3:
      return (24 * c[1] * u + 60 * c[2] * sign * u2 + 120 * c[3] * u2 * u +
              210 * c[4] * sign * u4) /
             t / t / t;
    default:
      return (24 * c[1] + 120 * c[2] * v + 360 * c[3] * u2 + 840 * c[4] * v * u2) / t / t / t / t;
  }
}

// The absolute value smoothed below a threshold, s(w), and its derivatives:
// |w|, the sign of w (by its sign bit) and zeros at or above the threshold,
// the fitted polynomial below it.
class smoothed_absolute_value {
 public:
  // With t = 0 nothing lies below the threshold: no polynomial is fitted and
  // the coefficients are NaN, never read.
  explicit smoothed_absolute_value(double threshold);

  // The strict test |w| < t; a NaN weight lies at or above the threshold.
  bool below_threshold(double w) const noexcept { return polynomial_.threshold > std::fabs(w); }

  // s itself (order 0) or its derivative in w of order 1 to 4.
  double derivative(double w, int order) const noexcept;

  n_array_view<const double, 1> coefficients() const noexcept { return coefficients_; }
  double threshold() const noexcept { return polynomial_.threshold; }

 private:
  n_array<double, 1> coefficients_;
  smoothing_polynomial polynomial_;
};

}  // namespace quarn::model

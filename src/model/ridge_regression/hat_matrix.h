#pragma once

// The ridge fit seen through the rows of a design (the normalized design, or
// a rotation of it), from the factor L of A at x (see ridge_algebra.h).

#include <cmath>

#include "n_array/n_array.h"
#include "optimization/objective.h"

namespace quarn::model::ridge_regression_detail {

struct hat_matrix {
  n_array_view<double, 1> z;          // L^-1 D'^-1 b (m)
  n_array_view<double, 2> w;          // L^-1 D'^-1 X^T (m x rows); W^T W = X M^-1 X^T
  n_array_view<double, 1> fitted;     // W^T z = X w(x)
  n_array_view<double, 1> leverages;  // the diagonal of X M^-1 X^T
};

// The extra terms of the derivatives with respect to x: w(x) = D'^-1 v and
// (M^-1 X^T)(j, i) = W2(j, i) / x_j for j < k.
struct hat_matrix_derivatives {
  n_array_view<double, 1> v;   // L^-T z
  n_array_view<double, 2> w2;  // L^-T W = A^-1 D'^-1 X^T
};

// Fills the arrays of `hat`, sized by the caller. The fitted values use b,
// not the design, so a rotated design gives the rotation of the fit of X.
void compute_hat_matrix(point_view x, n_array_view<const double, 2> l,
                        n_array_view<const double, 1> b, n_array_view<const double, 2> design,
                        const hat_matrix& hat);

// Leverages h = c^T A^-1 c come from A formed and factored in rounding,
// whose diagonally equilibrated form S A S (S = diag(A)^-1/2) carries an
// error of about m eps per entry; to first order that moves h by at most
// m eps ||(S A S)^-1|| h, and a fitted value yhat by as much relative to
// |y| + |yhat|. Every criterion accepts errors of that size, but where
// 1 - h is far smaller than h the leave-one-out term (y - yhat) / (1 - h)
// multiplies them: at small penalties on a design with as many columns as
// rows, 1 - h and the residuals both shrink with the penalty while the
// rounding does not, and the term divides one rounding error by another.
//
// The factor f with error(h) <= f h, from the factor L of A at the point:
// m eps times LAPACK's estimate of ||(S A S)^-1||_1 (which bounds the
// 2-norm), or infinity when it cannot be estimated.
double leverage_error_factor(n_array_view<const double, 2> l);

// The rounding error that the division by 1 - h brings into a leave-one-out
// sum of weight * r^2, r = (y - yhat) / (1 - h), from the rows where the
// subtraction 1 - h cancels more than three digits (1 - h < 1e-3 h). The
// sum has lost its digits when that error exceeds a millionth of it: six
// digits are enough for the search and the reported score, and a stricter
// bound would also refuse the start point of designs in large units,
// whose values keep about that many. The criterion is undefined there. Rows whose
// leverage is not near 1 add nothing, so wherever no leverage is, the
// criterion is defined (or not, for NaN) as it always was.
class cancellation_error_bound {
 public:
  explicit cancellation_error_bound(double error_factor) : error_factor_{error_factor} {}

  // One row of a group whose rows share the leverage h.
  void add(double leverage, double target, double fitted, double weight) {
    const double complement = 1.0 - leverage;
    if (complement >= cancellation_limit * leverage) return;
    cancels_ = true;
    if (!(complement > 0.0)) {
      defined_ = false;
      return;
    }
    const double residual = std::abs((target - fitted) / complement);
    error_ += 2.0 * weight * residual * error_factor_ *
              (residual * leverage + std::abs(target) + std::abs(fitted)) / complement;
  }

  // Whether the sum `value` keeps its digits: always when no row cancels,
  // otherwise false also for NaN.
  bool keeps_digits(double value) const {
    return !cancels_ || (defined_ && error_ <= tolerance * value);
  }

 private:
  static constexpr double cancellation_limit = 1e-3;
  static constexpr double tolerance = 1e-6;

  double error_factor_;
  double error_ = 0.0;
  bool cancels_ = false;
  bool defined_ = true;
};

// v into `v` (m entries) and W2 in place of W: afterwards hat.w holds W2.
hat_matrix_derivatives compute_hat_matrix_derivatives_in_place(n_array_view<const double, 2> l,
                                                               const hat_matrix& hat,
                                                               n_array_view<double, 1> v);

}  // namespace quarn::model::ridge_regression_detail

#pragma once

// The ridge fit seen through the rows of a design (the normalized design, or
// a rotation of it), from the factor L of A at x (see ridge_algebra.h).

#include <cmath>

#include "common/numerics.h"
#include "common/scoped_allocator.h"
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

// Leverages and fitted values come from A formed and factored in rounding
// (and from R, whose R^T R rounds X^T X): each entry (j, l) of these
// products carries an error of a few eps sqrt(A_jj A_ll), that is a few eps
// per entry of the equilibrated S A S, S = diag(A)^-1/2. To first order that
// moves a row's leverage h = c^T A^-1 c by about eps ||g||^2 and its fitted
// value by about eps ||g|| ||S^-1 v||, where g = S^-1 A^-1 c is the row's
// own direction through the inverse and v = A^-1 D'^-1 b; summing h from
// the squares of a column of W adds eps h, and the fitted value as the
// product of that column with z adds eps sqrt(h) ||z||. In terms of M,
// which serves a criterion that does not factor A:
//   g = diag(M)^1/2 M^-1 x,  S^-1 v = diag(M)^1/2 w,  ||z||^2 = b^T M^-1 b.
// Every criterion accepts errors of that size, but where 1 - h is far
// smaller than h the leave-one-out term (y - yhat) / (1 - h) multiplies
// them: at small penalties on a design with about as many columns as rows,
// 1 - h and the residuals both shrink with the penalty while the rounding
// does not, and the term divides one rounding error by another. A bound on
// the whole of A^-1 instead of the row's direction overstates the error of
// most rows by the ratio of A's extreme eigenvalues.

// What the estimate takes from the fit besides each row's direction.
struct fit_magnitudes {
  double scaled_weights = 0.0;  // ||S^-1 v||
  double fit = 0.0;             // ||z||
};

// The estimated rounding errors of one row's leverage and fitted value.
struct row_rounding {
  double leverage = 0.0;
  double fitted = 0.0;
};

// From ||g||^2, the row's leverage and the fit's magnitudes. The errors
// measured on random saturated designs stay within one eps per unit of
// these terms; the estimate takes four.
inline row_rounding estimate_row_rounding(double direction, double leverage,
                                          const fit_magnitudes& fit) {
  constexpr double rounding = 4.0 * machine_epsilon;
  return {rounding * (direction + leverage),
          rounding * (std::sqrt(direction) * fit.scaled_weights + std::sqrt(leverage) * fit.fit)};
}

// The rounding estimate of rows of the hat matrix made from the factor L:
// a row's direction is g = S^-1 L^-T w for its column w of W, with S^-1
// from the norms of L's rows, whose squares are the diagonal of A.
class factor_rounding {
 public:
  // L and z of the fit; scratch comes from the caller's allocator.
  factor_rounding(scoped_allocator& allocator, n_array_view<const double, 2> l,
                  n_array_view<const double, 1> z);

  // The row whose column of W is `w_column`.
  row_rounding row(n_array_view<const double, 1> w_column, double leverage);

 private:
  n_array_view<const double, 2> l_;
  n_array_view<double, 1> scales_;  // sqrt(A_jj)
  n_array_view<double, 1> direction_;
  fit_magnitudes fit_;
};

// The rounding error that the division by 1 - h brings into a leave-one-out
// sum of weight * r^2, r = (y - yhat) / (1 - h), from the rows where the
// subtraction 1 - h cancels more than three digits (1 - h < 1e-3 h), each
// from its own estimate above. The sum has lost its digits when that error
// exceeds a millionth of it: six digits are enough for the search and the
// reported score. The criterion is undefined there. Rows whose leverage is
// not near 1 add nothing, so wherever no leverage is, the criterion is
// defined (or not, for NaN) as it always was.
class cancellation_error_bound {
 public:
  // Whether rows of leverage h are near 1, where they need an estimate
  // (NaN included).
  static bool cancels(double leverage) {
    return !(1.0 - leverage >= cancellation_limit * leverage);
  }

  // One row of a group whose rows share the leverage h, with the estimated
  // error of h (the group's) and of the row's fitted value.
  void add(double leverage, double leverage_error, double target, double fitted,
           double fitted_error, double weight) {
    if (!cancels(leverage)) return;
    cancels_ = true;
    const double complement = 1.0 - leverage;
    if (!(complement > 0.0)) {
      defined_ = false;
      return;
    }
    const double residual = std::abs((target - fitted) / complement);
    error_ += 2.0 * weight * residual * (residual * leverage_error + fitted_error) / complement;
  }

  // Whether the sum `value` keeps its digits: always when no row cancels,
  // otherwise false also for NaN.
  bool keeps_digits(double value) const {
    return !cancels_ || (defined_ && error_ <= tolerance * value);
  }

 private:
  static constexpr double cancellation_limit = 1e-3;
  static constexpr double tolerance = 1e-6;

  double error_ = 0.0;
  bool cancels_ = false;
  bool defined_ = true;
};

// v into `v` (m entries) and W2 in place of W: afterwards hat.w holds W2.
hat_matrix_derivatives compute_hat_matrix_derivatives_in_place(n_array_view<const double, 2> l,
                                                               const hat_matrix& hat,
                                                               n_array_view<double, 1> v);

}  // namespace quarn::model::ridge_regression_detail

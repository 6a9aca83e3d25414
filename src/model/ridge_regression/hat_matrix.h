#pragma once

// The ridge fit seen through the rows of a design (the normalized design, or
// a rotation of it), from the factor L of A at x (see ridge_algebra.h).

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/numerics.h"
#include "common/scoped_allocator.h"
#include "common/scratch_memory.h"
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
  double fitted_through_factor = 0.0;  // the part of `fitted` through A, eps ||g|| ||S^-1 v||
};

// The errors measured on random saturated designs stay within one eps per
// unit of the terms above; the estimate takes four.
inline constexpr double rounding_per_unit = 4.0 * machine_epsilon;

// From ||g||^2, the row's leverage and the fit's magnitudes.
inline row_rounding estimate_row_rounding(double direction, double leverage,
                                          const fit_magnitudes& fit) {
  const double through_factor = rounding_per_unit * std::sqrt(direction) * fit.scaled_weights;
  return {rounding_per_unit * (direction + leverage),
          through_factor + rounding_per_unit * std::sqrt(leverage) * fit.fit, through_factor};
}

// The rounding estimate of rows of the hat matrix made from the factor L:
// a row's direction is g = S^-1 L^-T w for its column w of W, with S^-1
// from the norms of L's rows, whose squares are the diagonal of A.
class factor_rounding {
 public:
  // L and z of the fit, the number k of penalized columns and the sum of
  // the leverages of a design whose Gram matrix is X^T X (the design or a
  // rotation of it); scratch comes from the caller's allocator.
  factor_rounding(scoped_allocator& allocator, n_array_view<const double, 2> l,
                  n_array_view<const double, 1> z, std::int64_t penalized, double leverage_sum);

  // The row whose column of W is `w_column`.
  row_rounding row(n_array_view<const double, 1> w_column, double leverage);
  // At least row() of every row of that leverage, for nothing per row:
  // ||g||^2 <= ||S^-1 L^-T||^2 ||w||^2, the norm taken as the Frobenius norm.
  // Of ||L^-1 S^-1||_F^2 = sum of A_jj (A^-1)_jj it first takes a bound
  // that costs no factorization: the rows' W W^T = I - L^-1 I_k L^-T, so the
  // (A^-1)_jj of the k penalized columns add up to m - trace(H), each
  // weighed at most by the largest of their A_jj. Exact where they share
  // one A_jj, as under one penalty on columns of one norm.
  row_rounding bound(double leverage) const {
    return estimate_row_rounding(inverse_norm_ * leverage, leverage, fit_);
  }
  // Replaces that bound by the norm from L's inverse where it is smaller
  // (once); whether it did.
  bool tighten(scoped_allocator& allocator);
  // A bound on |sum over rows r of a_r times the part of their fitted
  // values' rounding through A| (see own_term_rounding), from W a in
  // `w_times_a`, which it overwrites: eps ||S^-1 L^-T W a|| ||S^-1 v|| with
  // S^-1 L^-T W a = sum of a_r g_r.
  double shared_fitted_rounding(n_array_view<double, 1> w_times_a) const;

 private:
  n_array_view<const double, 2> l_;
  n_array_view<double, 1> scales_;  // sqrt(A_jj)
  n_array_view<double, 1> direction_;
  fit_magnitudes fit_;
  double inverse_norm_ = 0.0;  // at least ||L^-1 S^-1||_F^2
  bool tightened_ = false;
};

// The rounding error of one term weight * r^2 of a leave-one-out sum,
// r = (y - yhat) / (1 - h), where h and yhat carry the errors `rounding`:
// r is off by up to delta = (|r| dh + dyhat) / (1 - h), and r^2 by up to
// (2 |r| + delta) delta, which holds also where r has cancelled to about 0.
inline double term_rounding(double weight, double residual, double complement,
                            const row_rounding& rounding) {
  const double r = std::abs(residual);
  const double delta = (r * rounding.leverage + rounding.fitted) / complement;
  return weight * (2.0 * r + delta) * delta;
}

// The same but for the fitted value's rounding through A in its linear
// part, 2 weight |r| / (1 - h) times that. Every row's fitted value errs
// there through the one rounding of A, by -g^T (S dA S) S^-1 v, so over the
// rows of a sum that part is one bilinear form in S dA S, bounded for them
// all at once by factor_rounding::shared_fitted_rounding, and the errors of
// rows whose residuals the fit leaves orthogonal to the design cancel there.
inline double own_term_rounding(double weight, double residual, double complement,
                                const row_rounding& rounding) {
  const double r = std::abs(residual);
  const double delta = (r * rounding.leverage + rounding.fitted) / complement;
  const double own_fitted = rounding.fitted - rounding.fitted_through_factor;
  return weight * (2.0 * r * (r * rounding.leverage + own_fitted) / complement + delta * delta);
}

// The rounding error that the division by 1 - h brings into a leave-one-out
// sum of weight * r^2. Where h <= 1/2 it brings none: 1 - h is as accurate
// as h, and y - yhat = (1 - h) r is at least half of r, so neither
// subtraction cancels more than the leave-one-out residual does, and the
// rounding is the ordinary one of every criterion. Beyond 1/2 both cancel
// the digits the division then needs, and each group of rows there counts
// with the rounding of its terms. The sum has lost its digits, and the
// criterion is undefined, when that error exceeds a millionth of it: six
// digits are enough for the search and the reported score.
//
// Each group first counts with a bound that costs nothing per row; only
// where the bounds add up to more than the sum allows do groups take their
// own estimates, largest bounds first, until the total is within the
// tolerance or exceeds it on estimates alone.
class cancellation_error_bound {
 public:
  // Room for `groups` groups from the caller's allocator.
  cancellation_error_bound(scoped_allocator& allocator, std::int64_t groups);

  // Whether groups of leverage h count (NaN included).
  static bool cancels(double leverage) { return !(1.0 - leverage >= leverage); }

  // A group that cancels, with its 1 - h and a bound on its terms' rounding.
  void add(std::int64_t group, double complement, double bound);
  // The rounding of the sum that no one group carries.
  void add_shared(double error);

  // Whether the sum `value` keeps its digits on the bounds alone.
  bool keeps_digits_within_bounds(double value) const {
    return count_ == 0 || (defined_ && total_ <= tolerance * value);
  }
  // Forgets every group, to add them again with other bounds.
  void clear() {
    count_ = 0;
    shared_ = 0.0;
    total_ = 0.0;
    defined_ = true;
  }

  // Whether the sum `value` keeps its digits, with estimate(group) the
  // rounding of a group's terms from its own estimate: always when no group
  // cancels, otherwise false also for NaN.
  template <class Estimate>
  bool keeps_digits(double value, Estimate estimate);

 private:
  static constexpr double tolerance = 1e-6;

  struct listed_group {
    double bound;
    std::int64_t group;
  };

  n_array_view<listed_group, 1> listed_;
  std::int64_t count_ = 0;
  double shared_ = 0.0;
  double total_ = 0.0;
  bool defined_ = true;
};

inline cancellation_error_bound::cancellation_error_bound(scoped_allocator& allocator,
                                                          std::int64_t groups)
    : listed_{scratch_vector<listed_group>(allocator, groups)} {}

inline void cancellation_error_bound::add(std::int64_t group, double complement, double bound) {
  if (!(complement > 0.0) || std::isnan(bound)) defined_ = false;
  listed_[count_++] = {bound, group};
  total_ += bound;
}

inline void cancellation_error_bound::add_shared(double error) {
  if (std::isnan(error)) defined_ = false;
  shared_ += error;
  total_ += error;
}

template <class Estimate>
bool cancellation_error_bound::keeps_digits(double value, Estimate estimate) {
  if (keeps_digits_within_bounds(value)) return true;
  if (!defined_) return false;
  const double allowed = tolerance * value;
  const n_array_view<listed_group, 1> listed = listed_.subview(0, count_);
  std::sort(listed.begin(), listed.end(),
            [](const listed_group& a, const listed_group& b) { return a.bound > b.bound; });
  double estimated = shared_;
  double bounded = total_ - shared_;
  for (const listed_group& entry : listed) {
    estimated += estimate(entry.group);
    bounded = std::max(bounded - entry.bound, 0.0);
    if (!(estimated <= allowed)) return false;
    if (estimated + bounded <= allowed) return true;
  }
  return true;
}

// v into `v` (m entries) and W2 in place of W: afterwards hat.w holds W2.
hat_matrix_derivatives compute_hat_matrix_derivatives_in_place(n_array_view<const double, 2> l,
                                                               const hat_matrix& hat,
                                                               n_array_view<double, 1> v);

}  // namespace quarn::model::ridge_regression_detail

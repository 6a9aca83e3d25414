#pragma once

// A ridge criterion along one penalty t^2 shared by the first k of the m
// columns, the point x = (t, ..., t) of the per-column criterion, as an
// objective of t alone. Its value is the criterion's, its gradient and
// Hessian the sums of the per-column gradient and Hessian entries (the chain
// rule along the shared direction), so it stands for the grouped objective
// with every penalized column in one group.
//
// Along t the hat matrix is diagonal in a basis fixed once. With the design
// X = [X_p X_u] (k penalized columns, then the u = m - k unpenalized ones),
// the ridge fit projects exactly onto X_u and shrinks the rest: with
// X_u = P_u R_uu (P_u orthonormal), Z = (I - P_u P_u^T) X_p and the SVD
// Z = U S V^T,
//   X M(t)^-1 X^T = P_u P_u^T + Y diag(1 / (s_j^2 + t^2)) Y^T,  Y = Z V,
// so leverages, fitted values and their t-derivatives cost O(rows k) per
// point. Y and P_u are X E for an m x m matrix E that comes from R alone:
// R with its unpenalized columns first is retriangularized into
// [[R_uu, R_up], [0, R_pp]], and Z^T Z = R_pp^T R_pp gives S and V.

#include <cstdint>
#include <memory>
#include <optional>

#include "common/scoped_allocator.h"
#include "model/ridge_regression/hat_matrix.h"
#include "model/ridge_regression/ridge_regression_objective.h"
#include "n_array/n_array.h"
#include "optimization/objective.h"
#include "optimization/point_cache_key.h"

namespace quarn::model::ridge_regression_detail {

struct shared_penalty_basis {
  // E: X E holds Y in its first k columns and P_u in the last u.
  n_array<double, 2> transform;
  // s_j^2, one per column of Y.
  n_array<double, 1> squared_singular_values;
};

// From R (m x m, upper triangle) and 1 <= k <= m. Nothing when the
// unpenalized columns are not clearly of full rank, or a factorization
// fails or overflows: the fit along t is then left to the per-column
// criterion.
std::optional<shared_penalty_basis> make_shared_penalty_basis(n_array_view<const double, 2> r,
                                                              std::int64_t k);

// The criterion and its first two derivatives in t; not defined where some
// 1 - leverage has lost its digits (see hat_matrix.h).
struct criterion_along_penalty {
  double value = 0.0;
  double first = 0.0;
  double second = 0.0;
  bool defined = true;
};

// The leave-one-out terms of one row of a group of rows that share the
// leverage complement d = 1 - h (with the leverage's t-derivatives h1, h2),
// for the row's residual e = y - yhat and fitted-value derivatives f1, f2:
// with r = e / d, adds weight * (r^2, 2 r r', 2 (r'^2 + r r'')).
inline void add_leave_one_out_terms(double d, double h1, double h2, double e, double f1, double f2,
                                    double weight, criterion_along_penalty& sums) {
  const double r = e / d;
  const double r1 = (r * h1 - f1) / d;
  const double r2 = (r * h2 + 2.0 * r1 * h1 - f2) / d;
  sums.value += weight * (r * r);
  sums.first += weight * (2.0 * r * r1);
  sums.second += weight * (2.0 * (r1 * r1 + r * r2));
}

class shared_penalty_evaluation;

// The rounding estimate of the rows of an evaluation along t (see
// hat_matrix.h), from the basis: M^-1 = E diag(1/(s^2 + t^2), 1) E^T. The
// basis comes from an SVD of R as it is, not equilibrated, so its rounding
// is relative to the largest column of X rather than to each: in place of
// diag(M)^1/2 the direction takes the largest entry of diag(M)^1/2,
// g = max(diag(M))^1/2 E diag(1/(s^2 + t^2), 1) E^T x. That is never less
// than the per-column criterion's estimate, which therefore answers
// wherever this one gives up.
class basis_rounding {
 public:
  // At t, whose table of 1 / (s^2 + t^2) and its derivatives is
  // `coefficients`; scratch comes from the caller's allocator.
  basis_rounding(scoped_allocator& allocator, const shared_penalty_evaluation& evaluation, double t,
                 n_array_view<const double, 2> coefficients);

  // The row with E^T x = `projected` (m entries).
  row_rounding row(n_array_view<const double, 1> projected);
  // At least row() of every row of leverage h with ||diag(1/q, 1) E^T x||^2
  // at most `shrunk`, for nothing per row: ||g||^2 <= max(diag(M)) ||E||_2^2
  // times that.
  row_rounding bound(double shrunk, double leverage) const {
    return estimate_row_rounding(direction_scale_ * shrunk, leverage, fit_);
  }

 private:
  // ||g||^2 for the row with E^T x = p, leaving diag(1/q, 1) p in scaled_.
  double direction(n_array_view<const double, 1> projected);

  n_array_view<const double, 2> transform_;
  n_array_view<const double, 2> coefficients_;
  double largest_diagonal_ = 0.0;  // of M
  double direction_scale_ = 0.0;   // max(diag(M)) times at least ||E||_2^2
  n_array_view<double, 1> scaled_;
  n_array_view<double, 1> direction_;
  fit_magnitudes fit_;
};

// What a criterion lays out in the basis, and the criterion from it.
class shared_penalty_evaluation {
 public:
  virtual ~shared_penalty_evaluation() = default;

  // The criterion at t from two k x 3 tables: for each column j of Y,
  // 1 / (s_j^2 + t^2) and its first two t-derivatives, and the same times
  // (E^T b)_j.
  virtual criterion_along_penalty evaluate(double t, n_array_view<const double, 2> coefficients,
                                           n_array_view<const double, 2> weighted_coefficients) = 0;

  n_array_view<const double, 2> r_factor() const noexcept { return r_factor_; }
  n_array_view<const double, 1> squared_singular_values() const noexcept {
    return squared_singular_values_;
  }
  // E^T b: Y^T y, then P_u^T y, for the target y behind b = X^T y.
  n_array_view<const double, 1> projected_target() const noexcept { return projected_target_; }
  n_array_view<const double, 2> transform() const noexcept { return transform_; }
  // The diagonal of X^T X = R^T R.
  n_array_view<const double, 1> gram_diagonal() const noexcept { return gram_diagonal_; }
  // At least ||E||_2^2.
  double transform_squared_norm_bound() const noexcept { return transform_squared_norm_bound_; }

 protected:
  // R and b of the per-column criterion (copied) and the basis made from R,
  // which is taken over.
  shared_penalty_evaluation(n_array_view<const double, 2> r_factor,
                            n_array_view<const double, 1> xty, shared_penalty_basis& basis);

 private:
  n_array<double, 2> r_factor_;
  n_array<double, 1> squared_singular_values_;
  n_array<double, 2> transform_;
  n_array<double, 1> projected_target_;
  n_array<double, 1> gram_diagonal_;
  double transform_squared_norm_bound_ = 0.0;
};

// The objective of t over a criterion's evaluation along t. It is defined
// where the per-column criterion is: at each point it factors the
// criterion's regularized Gram matrix as the criterion does. Where the
// criterion's own arithmetic in t leaves the range of doubles (t = 0, tiny
// or huge |t|, NaN), or where its leave-one-out sum has lost its digits
// (see hat_matrix.h; its leverages round differently from the per-column
// ones), the grouped per-column criterion answers instead.
class shared_penalty_objective final : public second_order_objective {
 public:
  shared_penalty_objective(std::unique_ptr<shared_penalty_evaluation> evaluation,
                           std::unique_ptr<second_order_objective> grouped);

  bool compute_value(point_view x, double* value) override;
  bool compute_gradient(point_view x, gradient_view gradient) override;
  bool compute_hessian(point_view x, hessian_view hessian) override;

 private:
  bool covers(double t) const noexcept {
    return smallest_ <= std::abs(t) && std::abs(t) <= largest_;
  }
  // Which evaluation answers at a point.
  enum class answer { undefined, along_penalty, grouped };

  // Brings the kept results to x when they answer there.
  answer evaluate_at(point_view x);
  // At x, grouped() where the grouped criterion answers, else the kept
  // `result` written to `out`, defined when finite; false where neither is.
  template <class Grouped>
  bool answer_at(point_view x, Grouped grouped, double criterion_along_penalty::*result,
                 double& out);
  // Whether the criterion's Gram matrix can be factored at t.
  bool factor_gram(double t) const;
  // The two tables of shared_penalty_evaluation::evaluate at t.
  void tabulate_coefficients(double t);

  std::unique_ptr<shared_penalty_evaluation> evaluation_;
  std::unique_ptr<second_order_objective> grouped_;
  double smallest_;
  double largest_;
  n_array<double, 2> coefficients_;
  n_array<double, 2> weighted_coefficients_;
  point_cache_key point_{1};
  answer answer_ = answer::undefined;
  criterion_along_penalty results_;
};

// The objective of t for the first k columns of `objective`, or null when
// the criterion has no evaluation along t for its design.
std::unique_ptr<second_order_objective> make_shared_penalty_objective(
    std::shared_ptr<ridge_regression_objective> objective, std::int64_t k);

}  // namespace quarn::model::ridge_regression_detail

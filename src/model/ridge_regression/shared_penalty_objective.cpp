/*
 * Builds, once per design, the basis in which the ridge hat matrix along one shared penalty t is
 * diagonal, and evaluates a criterion of t in it, handing each point it cannot answer to the
 * grouped per-column criterion. make_shared_penalty_basis turns R into E and the squared singular
 * values; shared_penalty_evaluation takes them over and precomputes E^T b, diag(R^T R) and a bound
 * on ||E||_2^2, which basis_rounding combines with the tables for one t. shared_penalty_objective
 * keeps the answer for the last t, so value, gradient and Hessian at one point share one
 * factorization and one evaluation.
 */
#include "model/ridge_regression/shared_penalty_objective.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/blas.h"
#include "common/lapack.h"
#include "common/numerics.h"
#include "common/scoped_allocator.h"
#include "common/scratch_memory.h"
#include "model/ridge_regression/hat_matrix.h"
#include "model/ridge_regression/ridge_algebra.h"
#include "optimization/grouped_variable_objective.h"

namespace quarn::model::ridge_regression_detail {
namespace {

// An unpenalized column whose part outside the unpenalized columns before
// it is below this fraction of the largest diagonal entry of R counts as
// dependent: the projection onto those columns would lose half its digits.
const double rank_tolerance = std::sqrt(machine_epsilon);

// R with its u unpenalized (trailing) columns moved to the front and
// triangularized again: [[R_uu, R_up], [0, R_pp]] in `out` (m x m). False
// when the factorization fails or the unpenalized columns are dependent.
bool retriangularize_unpenalized_first(n_array_view<const double, 2> r, std::int64_t u,
                                       n_array_view<double, 2> out) {
  scoped_allocator allocator;
  const std::int64_t m = r.rows();
  const std::int64_t k = m - u;
  // Column j of the result is column source of R: the u trailing columns come first (k + j), then
  // the penalized ones shifted right (j - u); e.g. m = 3, u = 1 takes R's columns 2, 0, 1. Only
  // rows up to source are copied because R is upper triangular.
  for (std::int64_t j = 0; j < m; ++j) {
    const std::int64_t source = j < u ? k + j : j - u;
    for (std::int64_t i = 0; i < m; ++i) out(i, j) = i <= source ? r(i, source) : 0.0;
  }
  const n_array_view<double, 1> tau = scratch_vector<double>(allocator, m);
  // geqrf leaves the new triangle in the upper part of out and its reflectors below; the callers
  // read only the upper part.
  if (lapack::geqrf(out, tau) != 0) return false;
  // largest runs over all m new diagonal entries while only the first u, the unpenalized ones, are
  // tested; the negated comparison also rejects a NaN diagonal.
  double largest = 0.0;
  for (std::int64_t i = 0; i < m; ++i) largest = std::max(largest, std::abs(out(i, i)));
  for (std::int64_t i = 0; i < u; ++i) {
    if (!(std::abs(out(i, i)) > rank_tolerance * largest)) return false;
  }
  return true;
}

}  // namespace

std::optional<shared_penalty_basis> make_shared_penalty_basis(n_array_view<const double, 2> r,
                                                              std::int64_t k) {
  const std::int64_t m = r.rows();
  const std::int64_t u = m - k;
  // k < 1 leaves no shared penalty and u < 0 asks for more penalized columns than R has; both give
  // nothing.
  if (k < 1 || u < 0) return std::nullopt;
  scoped_allocator allocator;
  const n_array_view<double, 2> triangle = scratch_matrix<double>(allocator, m, m);
  if (!retriangularize_unpenalized_first(r, u, triangle)) return std::nullopt;

  // R_pp = U S V^T.
  const n_array_view<double, 2> r_pp = scratch_matrix<double>(allocator, k, k);
  // R_pp is the trailing k x k triangle, written with explicit zeros below it because geqrf's
  // reflectors sit there.
  for (std::int64_t j = 0; j < k; ++j) {
    for (std::int64_t i = 0; i < k; ++i) r_pp(i, j) = i <= j ? triangle(u + i, u + j) : 0.0;
  }
  shared_penalty_basis basis{n_array<double, 2>{m, m}, n_array<double, 1>{k}};
  const n_array_view<double, 2> left = scratch_matrix<double>(allocator, k, k);
  const n_array_view<double, 2> vt = scratch_matrix<double>(allocator, k, k);
  // U is not kept: the basis reaches Y through X E, so only V^T (in vt) and the singular values
  // are needed.
  if (lapack::gesdd(svd_job::all, r_pp, basis.squared_singular_values, left, vt) != 0) {
    return std::nullopt;
  }
  // Squared in place, as the evaluation needs only s_j^2; e.g. s = 3 becomes 9.
  for (double& s : basis.squared_singular_values) s *= s;

  // E = [[V, 0], [-R_uu^-1 R_up V, R_uu^-1]] in the design's column order:
  // rows k.. hold -R_up V and I first, then R_uu^-1 times both.
  const n_array_view<double, 2> e = basis.transform;
  std::fill(e.data(), e.data() + e.size(), 0.0);
  // Top-left block V from the transpose of vt; the top-right k x u block stays zero.
  for (std::int64_t j = 0; j < k; ++j) {
    for (std::int64_t i = 0; i < k; ++i) e(i, j) = vt(j, i);
  }
  if (u > 0) {
    const int order = library_size(m);
    const int penalized = library_size(k);
    const int unpenalized = library_size(u);
    // Rows k.. of the first k columns become -R_up V, with R_up the rows 0..u-1 and columns u.. of
    // triangle, leading dimension m.
    blas::gemm(transpose::none, transpose::transpose, unpenalized, penalized, penalized, -1.0,
               &triangle(0, u), order, vt.data(), penalized, 0.0, &e(k, 0), order);
    // Identity in rows and columns k.., so that the solve below turns it into R_uu^-1.
    for (std::int64_t l = 0; l < u; ++l) e(k + l, k + l) = 1.0;
    // One triangular solve with the leading u x u triangle R_uu applies R_uu^-1 to all m columns
    // of rows k.. at once, giving -R_uu^-1 R_up V and R_uu^-1 together.
    blas::trsm(side::left, fill_mode::upper, transpose::none, diagonal_fill::non_unit, unpenalized,
               order, 1.0, triangle.data(), order, &e(k, 0), order);
  }
  // An R_uu that passed the rank test can still be ill conditioned enough to overflow in the
  // solve; nothing is returned then, so t is left to the per-column criterion.
  if (!all_finite(basis.squared_singular_values) || !all_finite({e.data(), e.size()})) {
    return std::nullopt;
  }
  return basis;
}

shared_penalty_evaluation::shared_penalty_evaluation(n_array_view<const double, 2> r_factor,
                                                     n_array_view<const double, 1> xty,
                                                     shared_penalty_basis& basis)
    : r_factor_{r_factor.rows(), r_factor.cols()},
      squared_singular_values_{std::move(basis.squared_singular_values)},
      transform_{std::move(basis.transform)},
      projected_target_{xty.size()},
      gram_diagonal_{xty.size()} {
  std::copy(r_factor.data(), r_factor.data() + r_factor.size(), r_factor_.data());
  // Because X E = [Y, P_u], E^T (X^T y) is Y^T y followed by P_u^T y, obtained without touching X.
  blas::gemv(transpose::transpose, 1.0, transform_, xty, 0.0, projected_target_);
  // Column j of R is nonzero only in rows 0..j, so its squared norm over them is (R^T R)_jj, the
  // j-th diagonal entry of X^T X.
  for (std::int64_t j = 0; j < r_factor.cols(); ++j) {
    gram_diagonal_[j] = squared_norm(r_factor_.view().column(j).subview(0, j + 1));
  }
  // ||E||_2^2 through E = [[V, 0], [B, C]] (see make_shared_penalty_basis):
  // V is orthogonal, so ||E||_2^2 <= 1 + ||[B, C]||_F^2.
  const n_array_view<const double, 2> e = transform();
  const std::int64_t k = squared_singular_values_.size();
  double unpenalized_rows = 0.0;
  // Squares of rows k.. over all m columns give ||[B, C]||_F^2; rows 0..k-1 are [V, 0] and
  // contribute the 1.
  for (std::int64_t j = 0; j < e.cols(); ++j) {
    for (std::int64_t i = k; i < e.rows(); ++i) unpenalized_rows += e(i, j) * e(i, j);
  }
  transform_squared_norm_bound_ = 1.0 + unpenalized_rows;
}

basis_rounding::basis_rounding(scoped_allocator& allocator,
                               const shared_penalty_evaluation& evaluation, double t,
                               n_array_view<const double, 2> coefficients)
    : transform_{evaluation.transform()},
      coefficients_{coefficients},
      scaled_{scratch_vector<double>(allocator, transform_.rows())},
      direction_{scratch_vector<double>(allocator, transform_.rows())} {
  const n_array_view<const double, 1> diagonal = evaluation.gram_diagonal();
  const std::int64_t k = coefficients.rows();
  // Diagonal of M = X^T X plus t^2 on the first k columns; e.g. gram diagonal (4, 9), k = 1, t = 2
  // gives max(8, 9) = 9.
  for (std::int64_t j = 0; j < diagonal.size(); ++j) {
    largest_diagonal_ = std::max(largest_diagonal_, diagonal[j] + (j < k ? t * t : 0.0));
  }
  direction_scale_ = largest_diagonal_ * evaluation.transform_squared_norm_bound();
  // w = E diag(1/q, 1) E^T b and b^T M^-1 b.
  const n_array_view<const double, 1> projected = evaluation.projected_target();
  double fit = 0.0;
  // b^T M^-1 b = (E^T b)^T diag(1/q, 1) (E^T b), with coefficients(j, 0) = 1/q_j.
  for (std::int64_t j = 0; j < projected.size(); ++j) {
    fit += projected[j] * projected[j] * (j < k ? coefficients(j, 0) : 1.0);
  }
  // direction(projected) is max(diag(M)) ||M^-1 b||^2, the weights' squared norm scaled as g is;
  // the scaled_ it leaves is refilled by every row().
  fit_ = {std::sqrt(direction(projected)), std::sqrt(fit)};
}

row_rounding basis_rounding::row(n_array_view<const double, 1> projected) {
  // direction must run first: it leaves diag(1/q, 1) p in scaled_, which the leverage sum reads.
  const double direction = this->direction(projected);
  // The row's leverage x^T M^-1 x = p^T diag(1/q, 1) p.
  double leverage = 0.0;
  for (std::int64_t j = 0; j < scaled_.size(); ++j) leverage += projected[j] * scaled_[j];
  return estimate_row_rounding(direction, leverage, fit_);
}

double basis_rounding::direction(n_array_view<const double, 1> projected) {
  const std::int64_t k = coefficients_.rows();
  for (std::int64_t j = 0; j < scaled_.size(); ++j) {
    scaled_[j] = j < k ? projected[j] * coefficients_(j, 0) : projected[j];
  }
  // direction_ = E diag(1/q, 1) E^T x = M^-1 x; its squared norm times max(diag(M)) is ||g||^2.
  blas::gemv(transpose::none, 1.0, transform_, scaled_, 0.0, direction_);
  return largest_diagonal_ * squared_norm(direction_);
}

shared_penalty_objective::shared_penalty_objective(
    std::unique_ptr<shared_penalty_evaluation> evaluation,
    std::unique_ptr<second_order_objective> grouped)
    : evaluation_{std::move(evaluation)},
      grouped_{std::move(grouped)},
      coefficients_{evaluation_->squared_singular_values().size(), 3},
      weighted_coefficients_{evaluation_->squared_singular_values().size(), 3} {
  // Between these bounds neither this evaluation nor the per-column one
  // leaves the range of doubles: R / t, 1 / t^2 and 1 / (s^2 + t^2)^3 stay
  // far from overflow.
  const n_array_view<const double, 2> r = evaluation_->r_factor();
  // scale is at least 1, so smallest_ is at least 1e-50; e.g. entries of R up to 1e3 give
  // smallest_ = 1e-47 and R / t at most 1e50, while largest_ = 1e50 keeps t^6 at 1e300, under the
  // double maximum of about 1.8e308.
  double scale = 1.0;
  for (const double e : n_array_view<const double, 1>{r.data(), r.size()}) {
    scale = std::max(scale, std::abs(e));
  }
  smallest_ = 1e-50 * scale;
  largest_ = 1e50;
}

shared_penalty_objective::answer shared_penalty_objective::evaluate_at(point_view x) {
  const double t = x[0];
  // Outside the bounds, and for NaN where both comparisons in covers fail, the grouped criterion
  // answers and the kept point is left alone.
  if (!covers(t)) return answer::grouped;
  if (point_.matches(x)) return answer_;
  point_.clear();
  answer_ = answer::undefined;
  // A failed factorization leaves the answer undefined yet is still stored, so repeated calls at
  // the same x do not factor again.
  if (factor_gram(t)) {
    tabulate_coefficients(t);
    results_ = evaluation_->evaluate(t, coefficients_, weighted_coefficients_);
    answer_ = results_.defined ? answer::along_penalty : answer::grouped;
  }
  point_.store(x);
  return answer_;
}

bool shared_penalty_objective::factor_gram(double t) const {
  scoped_allocator allocator;
  const n_array_view<const double, 2> r = evaluation_->r_factor();
  const n_array_view<double, 1> per_column =
      scratch_vector<double>(allocator, coefficients_.rows());
  // Each of the k penalized columns gets the same t, the point (t, ..., t) of the per-column
  // criterion; only success matters and the factor in l is discarded.
  std::fill(per_column.begin(), per_column.end(), t);
  const n_array_view<double, 2> l = scratch_matrix<double>(allocator, r.rows(), r.rows());
  return factor_regularized_gram(per_column, r, l);
}

void shared_penalty_objective::tabulate_coefficients(double t) {
  // 1 / q, -2 t / q^2 and (6 t^2 - 2 s^2) / q^3 with q = s^2 + t^2.
  const n_array_view<const double, 1> squared = evaluation_->squared_singular_values();
  const n_array_view<const double, 1> projected = evaluation_->projected_target();
  for (std::int64_t j = 0; j < squared.size(); ++j) {
    const double s2 = squared[j];
    const double q = s2 + t * t;
    // With q = s2 + t^2, d/dt (1/q) = -2t/q^2 and d2/dt2 = (8t^2 - 2q)/q^3 = (6t^2 - 2s2)/q^3;
    // e.g. s2 = 3, t = 1 gives q = 4 and the row (0.25, -0.125, 0).
    coefficients_(j, 0) = 1.0 / q;
    coefficients_(j, 1) = -2.0 * t / (q * q);
    coefficients_(j, 2) = (6.0 * t * t - 2.0 * s2) / (q * q * q);
    for (std::int64_t c = 0; c < 3; ++c) {
      // projected[j] for j < k is (Y^T y)_j, the entries paired with the penalized columns.
      weighted_coefficients_(j, c) = projected[j] * coefficients_(j, c);
    }
  }
}

template <class Grouped>
bool shared_penalty_objective::answer_at(point_view x, Grouped grouped,
                                         double criterion_along_penalty::*result, double& out) {
  // Undefined means the Gram matrix could not be factored at x, where the per-column criterion
  // fails too, so no fallback is tried; a non-finite result along the penalty also gives false.
  switch (evaluate_at(x)) {
    case answer::grouped:
      return grouped();
    case answer::along_penalty:
      out = results_.*result;
      return is_finite(out);
    case answer::undefined:
      break;
  }
  return false;
}

bool shared_penalty_objective::compute_value(point_view x, double* value) {
  return answer_at(
      x, [&] { return grouped_->compute_value(x, value); }, &criterion_along_penalty::value,
      *value);
}

// One variable t, so the gradient and the Hessian each fill a single entry.
bool shared_penalty_objective::compute_gradient(point_view x, gradient_view gradient) {
  return answer_at(
      x, [&] { return grouped_->compute_gradient(x, gradient); }, &criterion_along_penalty::first,
      gradient[0]);
}

bool shared_penalty_objective::compute_hessian(point_view x, hessian_view hessian) {
  return answer_at(
      x, [&] { return grouped_->compute_hessian(x, hessian); }, &criterion_along_penalty::second,
      hessian(0, 0));
}

std::unique_ptr<second_order_objective> make_shared_penalty_objective(
    std::shared_ptr<ridge_regression_objective> objective, std::int64_t k) {
  std::unique_ptr<shared_penalty_evaluation> evaluation =
      objective->make_shared_penalty_evaluation(k);
  // Null passes the criterion's refusal on; no wrapper is made.
  if (!evaluation) return nullptr;
  // Group id 0 for each of the k penalized columns puts them all under the single variable t, so
  // the fallback answers at the same point; objective is moved only after its evaluation was made.
  n_array<std::int64_t, 1> one_group{k};
  std::fill(one_group.begin(), one_group.end(), 0);
  return std::make_unique<shared_penalty_objective>(
      std::move(evaluation),
      std::make_unique<grouped_variable_objective>(std::move(one_group), std::move(objective)));
}

}  // namespace quarn::model::ridge_regression_detail

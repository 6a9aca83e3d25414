/*
 * Scores ridge hyperparameters x with a risk estimate built from R and b = X^T y alone: |R w|^2 -
 * 2 w^T b + 2 sigma^2 trace(R M^-1 R^T). Its first two terms equal |y - X w|^2 - |y|^2. sigma^2 is
 * fixed once in the constructor from Q, the rank and the target. fit_at factors the regularized
 * Gram matrix at x and derives z, w, u and G; derivative_terms adds E and s for the gradient and
 * the Hessian. Each method refits at x in scratch memory local to the call, so nothing carries
 * over between calls.
 */
#include "model/ridge_regression/range_risk_objective.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "common/blas.h"
#include "common/lapack.h"
#include "common/numerics.h"
#include "common/qr_least_squares.h"
#include "common/scoped_allocator.h"
#include "common/scratch_memory.h"
#include "model/ridge_regression/ridge_algebra.h"

namespace quarn::model::ridge_regression_detail {
namespace {

n_array_view<double, 1> copy_of(scoped_allocator& allocator, n_array_view<const double, 1> v) {
  const n_array_view<double, 1> copy = scratch_vector<double>(allocator, v.size());
  std::copy(v.begin(), v.end(), copy.begin());
  return copy;
}

// The ridge fit at x expressed through R and b alone.
struct risk_fit {
  n_array_view<double, 2> l;  // the factor of A
  n_array_view<double, 1> z;  // L^-1 D'^-1 b, so |z|^2 = w^T b
  n_array_view<double, 1> w;  // the ridge weights
  n_array_view<double, 1> u;  // R w
  n_array_view<double, 2> g;  // R~ L^-T, so |G|_F^2 = trace(R M^-1 R^T)
};

bool fit_at(scoped_allocator& allocator, point_view x, n_array_view<const double, 2> r,
            n_array_view<const double, 1> b, risk_fit& fit) {
  const std::int64_t m = b.size();
  fit.l = scratch_matrix<double>(allocator, m, m);
  if (!factor_regularized_gram(x, r, fit.l)) return false;

  fit.z = copy_of(allocator, b);
  divide_by_hyperparameters(x, fit.z);
  blas::trsv(fill_mode::lower, transpose::none, diagonal_fill::non_unit, fit.l, fit.z);
  // Both solves work in place, so z is copied first (the value needs |z|^2), and v is kept apart
  // from w because u is formed from v.
  const n_array_view<double, 1> v = copy_of(allocator, fit.z);
  blas::trsv(fill_mode::lower, transpose::transpose, diagonal_fill::non_unit, fit.l, v);
  fit.w = copy_of(allocator, v);
  divide_by_hyperparameters(x, fit.w);

  fit.g = scratch_matrix<double>(allocator, m, m);
  // The trsm below reads all of G, so the strict lower triangle must hold the zeros of the
  // triangular R~.
  std::fill(fit.g.data(), fit.g.data() + fit.g.size(), 0.0);
  scale_r_factor(x, r, fit.g);
  fit.u = copy_of(allocator, v);  // R w = R~ v
  // u has to be taken while G still holds R~, because the trsm that follows overwrites G with R~
  // L^-T.
  blas::trmv(fill_mode::upper, transpose::none, diagonal_fill::non_unit, fit.g, fit.u);
  blas::trsm(side::right, fill_mode::lower, transpose::transpose, diagonal_fill::non_unit, 1.0,
             fit.l, fit.g);
  return true;
}

// E = R M^-1 and s = E^T R w = M^-1 X^T X w.
struct risk_derivative_terms {
  n_array_view<double, 2> e;
  n_array_view<double, 1> s;
};

risk_derivative_terms derivative_terms(scoped_allocator& allocator, point_view x,
                                       const risk_fit& fit) {
  const std::int64_t m = fit.w.size();
  risk_derivative_terms terms{scratch_matrix<double>(allocator, m, m),
                              scratch_vector<double>(allocator, m)};
  std::copy(fit.g.data(), fit.g.data() + fit.g.size(), terms.e.data());
  blas::trsm(side::right, fill_mode::lower, transpose::none, diagonal_fill::non_unit, 1.0, fit.l,
             terms.e);
  // Dividing column j by x_j finishes E = R M^-1, with M^-1 = D^-1 A^-1 D^-1 and D = diag(x); the
  // Hessian applies the same scaling to A^-1 entry by entry.
  for (std::int64_t j = 0; j < x.size(); ++j) {
    for (std::int64_t i = 0; i < m; ++i) terms.e(i, j) /= x[j];
  }
  blas::gemv(transpose::transpose, 1.0, terms.e, fit.u, 0.0, terms.s);
  return terms;
}

}  // namespace

range_risk_objective::range_risk_objective(n_array_view<const double, 1> target,
                                           n_array_view<const double, 2> design) {
  scoped_allocator allocator;
  const qr_factorization qr = qr_factor(allocator, design);
  r_factor_ = copy_upper_triangle(qr.r);
  const std::int64_t rank = numerical_rank(qr.r, design.rows());
  if (rank < design.cols()) throw std::runtime_error("feature_matrix has linear dependent columns");
  noise_variance_ = estimate_noise_variance(qr.q, rank, target);
  xty_ = design_transpose_target(design, target);
}

bool range_risk_objective::compute_value(point_view x, double* value) {
  scoped_allocator allocator;
  risk_fit fit;
  if (!fit_at(allocator, x, r_factor_, xty_, fit)) return false;
  // trace(R M^-1 R^T) is the squared Frobenius norm of G, read as one flat vector of m*m entries.
  const double trace = squared_norm({fit.g.data(), fit.g.size()});
  *value = (squared_norm(fit.u) - 2.0 * squared_norm(fit.z)) + 2.0 * noise_variance_ * trace;
  return is_finite(*value);
}

bool range_risk_objective::compute_gradient(point_view x, gradient_view gradient) {
  scoped_allocator allocator;
  risk_fit fit;
  if (!fit_at(allocator, x, r_factor_, xty_, fit)) return false;
  const risk_derivative_terms terms = derivative_terms(allocator, x, fit);
  for (std::int64_t j = 0; j < x.size(); ++j) {
    const double w = fit.w[j];
    // Example: x_j = 0.5, w_j = 1, s_j = 0.2, sigma^2 = 1 and a squared column norm of E of 0.1
    // give 4 * 0.5 * (1 - 0.2 - 0.1) = 1.4. On the first non-finite entry the method returns
    // false, leaving later entries unwritten.
    gradient[j] = 4.0 * x[j] * w * w - 4.0 * x[j] * w * terms.s[j] -
                  4.0 * x[j] * noise_variance_ * squared_norm(terms.e.column(j));
    if (!is_finite(gradient[j])) return false;
  }
  return true;
}

bool range_risk_objective::compute_hessian(point_view x, hessian_view hessian) {
  scoped_allocator allocator;
  risk_fit fit;
  if (!fit_at(allocator, x, r_factor_, xty_, fit)) return false;
  const risk_derivative_terms terms = derivative_terms(allocator, x, fit);
  const std::int64_t m = fit.w.size();
  const n_array_view<double, 2> s_matrix = scratch_matrix<double>(allocator, m, m);
  // S = E^T E, lower triangle only; its diagonal holds the same squared column norms of E that the
  // gradient uses.
  blas::syrk(fill_mode::lower, transpose::transpose, 1.0, terms.e, 0.0, s_matrix);
  // A^-1 in place of the factor, which is no longer needed.
  lapack::potri(fill_mode::lower, fit.l);
  const n_array_view<const double, 2> a_inverse = fit.l;
  const n_array_view<const double, 1> w = fit.w;
  const n_array_view<const double, 1> s = terms.s;
  const double sigma2 = noise_variance_;

  const std::int64_t k = x.size();
  // Only entries with l >= j are written, which matches the lower triangles that potri and syrk
  // leave in A^-1 and S.
  for (std::int64_t j = 0; j < k; ++j) {
    for (std::int64_t l = j; l < k; ++l) hessian(l, j) = 0.0;
  }
  for (std::int64_t j = 0; j < k; ++j) {
    for (std::int64_t l = j; l < k; ++l) {
      const double m_inverse = a_inverse(l, j) / (x[l] * x[j]);
      double entry = x[l] * x[j] *
                     (16.0 * sigma2 * m_inverse * s_matrix(l, j) - 16.0 * m_inverse * w[l] * w[j] +
                      8.0 * (m_inverse * w[l] * s[j] + w[j] * w[l] * s_matrix(l, j) +
                             m_inverse * s[l] * w[j]));
      // The diagonal also gets the derivative of the leading x_j factor, and this addition equals
      // gradient[j] / x_j.
      if (l == j) entry += 4.0 * w[j] * w[j] - 4.0 * w[j] * s[j] - 4.0 * sigma2 * s_matrix(j, j);
      hessian(l, j) = entry;
      // Returns at the first non-finite entry, and entries not yet reached keep the zeros written
      // above.
      if (!is_finite(entry)) return false;
    }
  }
  return true;
}

bool range_risk_objective::compute_weights(point_view x, n_array_view<double, 1> weights) {
  // The weights come straight from R and b, without building the risk fit.
  return solve_ridge_weights(x, xty_, weights, r_factor_);
}

}  // namespace quarn::model::ridge_regression_detail

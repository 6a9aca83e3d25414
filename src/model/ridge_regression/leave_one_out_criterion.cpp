#include "model/ridge_regression/leave_one_out_criterion.h"

#include <algorithm>

#include "common/lapack.h"
#include "common/numerics.h"
#include "common/scoped_allocator.h"
#include "common/scratch_memory.h"
#include "model/ridge_regression/hat_matrix.h"
#include "model/ridge_regression/ridge_algebra.h"

namespace quarn::model::ridge_regression_detail {
namespace {

// The groups of rows that share a leverage (see leave_one_out_problem).
struct row_groups {
  std::int64_t count;
  std::int64_t parts;
  n_array_view<const double, 1> weights;

  explicit row_groups(const leave_one_out_problem& problem)
      : count{problem.design.rows() / problem.parts},
        parts{problem.parts},
        weights{problem.group_weights} {}

  std::int64_t row(std::int64_t group, std::int64_t part) const { return group + part * count; }
  double weight(std::int64_t group) const { return weights.empty() ? 1.0 : weights[group]; }
};

// The ridge fit at x, with the derivative terms when they are asked for.
struct ridge_fit {
  n_array_view<double, 2> l;
  hat_matrix hat;
  hat_matrix_derivatives derivatives;
};

bool fit_ridge(scoped_allocator& allocator, const leave_one_out_problem& problem, point_view x,
               bool with_derivatives, ridge_fit& fit) {
  const std::int64_t m = problem.xty.size();
  fit.l = scratch_matrix<double>(allocator, m, m);
  if (!factor_regularized_gram(x, problem.r_factor, fit.l)) return false;
  fit.hat = compute_hat_matrix(allocator, x, fit.l, problem.xty, problem.design);
  if (with_derivatives) fit.derivatives = compute_hat_matrix_derivatives(allocator, fit.l, fit.hat);
  return true;
}

// 1 - the leverage of a group.
double leverage_complement(const ridge_fit& fit, const row_groups& groups, std::int64_t group) {
  double leverage = 0.0;
  for (std::int64_t p = 0; p < groups.parts; ++p) {
    leverage += fit.hat.leverages[groups.row(group, p)];
  }
  return 1.0 - leverage;
}

// The leave-one-out residuals of one group and their first derivatives in
// x_j, for j < k.
struct group_terms {
  double d = 0.0;                      // 1 - leverage
  n_array_view<double, 1> residuals;   // per part
  n_array_view<double, 1> dh;          // of the leverage
  n_array_view<double, 2> dfitted;     // k x parts
  n_array_view<double, 2> dresiduals;  // k x parts

  group_terms(scoped_allocator& allocator, std::int64_t k, std::int64_t parts)
      : residuals{scratch_vector<double>(allocator, parts)},
        dh{scratch_vector<double>(allocator, k)},
        dfitted{scratch_matrix<double>(allocator, k, parts)},
        dresiduals{scratch_matrix<double>(allocator, k, parts)} {}

  void compute(const leave_one_out_problem& problem, const ridge_fit& fit, const row_groups& groups,
               point_view x, std::int64_t group) {
    const n_array_view<const double, 2> w2 = fit.derivatives.w2;
    const n_array_view<const double, 1> v = fit.derivatives.v;
    const std::int64_t k = x.size();
    d = leverage_complement(fit, groups, group);
    for (std::int64_t j = 0; j < k; ++j) {
      double sum = 0.0;
      for (std::int64_t p = 0; p < groups.parts; ++p) {
        const double a = w2(j, groups.row(group, p));
        sum += -2.0 * a * a / x[j];
      }
      dh[j] = sum;
    }
    for (std::int64_t p = 0; p < groups.parts; ++p) {
      const std::int64_t r = groups.row(group, p);
      const double residual = (problem.target[r] - fit.hat.fitted[r]) / d;
      residuals[p] = residual;
      for (std::int64_t j = 0; j < k; ++j) {
        dfitted(j, p) = -2.0 * w2(j, r) * v[j] / x[j];
        dresiduals(j, p) = (residual * dh[j] - dfitted(j, p)) / d;
      }
    }
  }
};

bool all_finite(n_array_view<const double, 1> values) {
  return std::all_of(values.begin(), values.end(), [](double e) { return is_finite(e); });
}

}  // namespace

bool leave_one_out_objective::compute_value(point_view x, double* value) {
  const leave_one_out_problem problem = this->problem();
  scoped_allocator allocator;
  ridge_fit fit;
  if (!fit_ridge(allocator, problem, x, false, fit)) return false;
  const row_groups groups{problem};
  double total = 0.0;
  for (std::int64_t g = 0; g < groups.count; ++g) {
    const double d = leverage_complement(fit, groups, g);
    double sum = 0.0;
    for (std::int64_t p = 0; p < groups.parts; ++p) {
      const std::int64_t r = groups.row(g, p);
      const double residual = (problem.target[r] - fit.hat.fitted[r]) / d;
      sum += residual * residual;
    }
    total += groups.weight(g) * sum;
  }
  *value = total;
  return is_finite(total);
}

bool leave_one_out_objective::compute_gradient(point_view x, gradient_view gradient) {
  const leave_one_out_problem problem = this->problem();
  scoped_allocator allocator;
  ridge_fit fit;
  if (!fit_ridge(allocator, problem, x, true, fit)) return false;
  const row_groups groups{problem};
  const std::int64_t k = x.size();
  group_terms terms{allocator, k, groups.parts};
  std::fill(gradient.begin(), gradient.end(), 0.0);
  for (std::int64_t g = 0; g < groups.count; ++g) {
    terms.compute(problem, fit, groups, x, g);
    for (std::int64_t j = 0; j < k; ++j) {
      double sum = 0.0;
      for (std::int64_t p = 0; p < groups.parts; ++p) {
        sum += 2.0 * terms.residuals[p] * terms.dresiduals(j, p);
      }
      gradient[j] += groups.weight(g) * sum;
    }
  }
  return all_finite(gradient);
}

bool leave_one_out_objective::compute_hessian(point_view x, hessian_view hessian) {
  const leave_one_out_problem problem = this->problem();
  scoped_allocator allocator;
  ridge_fit fit;
  if (!fit_ridge(allocator, problem, x, true, fit)) return false;
  // The factor is no longer needed: A^-1 (lower triangle) takes its place.
  const std::int64_t m = fit.l.rows();
  lapack::potri(fill_mode::lower, static_cast<int>(m), fit.l.data(), static_cast<int>(m));
  const n_array_view<const double, 2> a_inverse = fit.l;
  const n_array_view<const double, 2> w2 = fit.derivatives.w2;
  const n_array_view<const double, 1> v = fit.derivatives.v;

  const row_groups groups{problem};
  const std::int64_t k = x.size();
  group_terms terms{allocator, k, groups.parts};
  for (std::int64_t j = 0; j < k; ++j) {
    for (std::int64_t l = j; l < k; ++l) hessian(l, j) = 0.0;
  }
  for (std::int64_t g = 0; g < groups.count; ++g) {
    terms.compute(problem, fit, groups, x, g);
    const double d = terms.d;
    for (std::int64_t j = 0; j < k; ++j) {
      for (std::int64_t l = j; l < k; ++l) {
        const double a = a_inverse(l, j) / (x[j] * x[l]);
        double d2h = 0.0;
        for (std::int64_t p = 0; p < groups.parts; ++p) {
          const std::int64_t r = groups.row(g, p);
          d2h += 8.0 * a * w2(j, r) * w2(l, r);
          if (l == j) d2h -= 2.0 * w2(j, r) * w2(j, r) / (x[j] * x[j]);
        }
        double sum = 0.0;
        for (std::int64_t p = 0; p < groups.parts; ++p) {
          const std::int64_t r = groups.row(g, p);
          const double residual = terms.residuals[p];
          const double t = residual / d;
          double d2fitted = 4.0 * a * (w2(j, r) * v[l] + w2(l, r) * v[j]);
          if (l == j) d2fitted -= 2.0 * w2(j, r) * v[j] / (x[j] * x[j]);
          const double d2residual =
              -d2fitted / d -
              (terms.dfitted(j, p) * terms.dh[l] + terms.dfitted(l, p) * terms.dh[j]) / (d * d) +
              t * d2h + 2.0 * t * terms.dh[j] * terms.dh[l] / d;
          sum += 2.0 * (terms.dresiduals(j, p) * terms.dresiduals(l, p) + residual * d2residual);
        }
        hessian(l, j) += groups.weight(g) * sum;
      }
    }
  }
  for (std::int64_t j = 0; j < k; ++j) {
    for (std::int64_t l = j; l < k; ++l) {
      if (!is_finite(hessian(l, j))) return false;
    }
  }
  return true;
}

bool leave_one_out_objective::compute_weights(point_view x, n_array_view<double, 1> weights) {
  const leave_one_out_problem problem = this->problem();
  return solve_ridge_weights(x, problem.xty, weights, problem.r_factor);
}

}  // namespace quarn::model::ridge_regression_detail

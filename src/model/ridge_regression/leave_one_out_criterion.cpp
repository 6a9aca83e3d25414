#include "model/ridge_regression/leave_one_out_criterion.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <optional>

#include "common/blas.h"
#include "common/lapack.h"
#include "common/large_matrix.h"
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

// The kept fit, seen through views.
struct ridge_fit {
  hat_matrix hat;
  hat_matrix_derivatives derivatives;
};

// The leverage of a group: the sum of its rows'.
double group_leverage(n_array_view<const double, 1> leverages, const row_groups& groups,
                      std::int64_t group) {
  double leverage = 0.0;
  for (std::int64_t p = 0; p < groups.parts; ++p) leverage += leverages[groups.row(group, p)];
  return leverage;
}

// 1 - the leverage of a group.
double leverage_complement(const ridge_fit& fit, const row_groups& groups, std::int64_t group) {
  return 1.0 - group_leverage(fit.hat.leverages, groups, group);
}

// The leave-one-out sum at the fit, and whether it keeps its digits (see
// hat_matrix.h).
struct leave_one_out_sum {
  double value = 0.0;
  bool keeps_digits = false;
};

// The rounding of the terms of group g, with 1 - h `complement`, from
// rounding_of(r, h_r) of each of its rows, but for the part of their
// fitted values' rounding through A (see own_term_rounding); `rows`
// holds one per part.
template <class RowEstimate>
double group_rounding(const leave_one_out_problem& problem, const hat_matrix& hat,
                      const row_groups& groups, std::int64_t g, double complement,
                      RowEstimate rounding_of, n_array_view<row_rounding, 1> rows) {
  double leverage_error = 0.0;
  for (std::int64_t p = 0; p < groups.parts; ++p) {
    const std::int64_t r = groups.row(g, p);
    rows[p] = rounding_of(r, hat.leverages[r]);
    leverage_error += rows[p].leverage;
  }
  double error = 0.0;
  for (std::int64_t p = 0; p < groups.parts; ++p) {
    const std::int64_t r = groups.row(g, p);
    const double residual = (problem.target[r] - hat.fitted[r]) / complement;
    row_rounding row = rows[p];
    row.leverage = leverage_error;  // the group's
    error += own_term_rounding(groups.weight(g), residual, complement, row);
  }
  return error;
}

// factor_rounding::shared_fitted_rounding of the sum: a_r = 2 weight r / (1 - h)
// for the rows of the groups that cancel, 0 for the others.
double shared_fitted_rounding(const leave_one_out_problem& problem, const hat_matrix& hat,
                              const row_groups& groups, const factor_rounding& rounding) {
  scoped_allocator allocator;
  const n_array_view<double, 1> coefficients = scratch_vector<double>(allocator, hat.w.cols());
  std::fill(coefficients.begin(), coefficients.end(), 0.0);
  for (std::int64_t g = 0; g < groups.count; ++g) {
    const double leverage = group_leverage(hat.leverages, groups, g);
    if (!cancellation_error_bound::cancels(leverage)) continue;
    const double d = 1.0 - leverage;
    for (std::int64_t p = 0; p < groups.parts; ++p) {
      const std::int64_t r = groups.row(g, p);
      coefficients[r] = 2.0 * groups.weight(g) * (problem.target[r] - hat.fitted[r]) / (d * d);
    }
  }
  const n_array_view<double, 1> combined = scratch_vector<double>(allocator, hat.w.rows());
  blas::gemv(transpose::none, 1.0, hat.w, coefficients, 0.0, combined);
  return rounding.shared_fitted_rounding(combined);
}

leave_one_out_sum sum_leave_one_out_terms(const leave_one_out_problem& problem,
                                          const hat_matrix& hat, n_array_view<const double, 2> l,
                                          std::int64_t penalized) {
  const row_groups groups{problem};
  double total = 0.0;
  bool cancels = false;
  for (std::int64_t g = 0; g < groups.count; ++g) {
    const double leverage = group_leverage(hat.leverages, groups, g);
    const double d = 1.0 - leverage;
    double sum = 0.0;
    for (std::int64_t p = 0; p < groups.parts; ++p) {
      const std::int64_t r = groups.row(g, p);
      const double residual = (problem.target[r] - hat.fitted[r]) / d;
      sum += residual * residual;
    }
    total += groups.weight(g) * sum;
    cancels = cancels || cancellation_error_bound::cancels(leverage);
  }
  if (!cancels) return {total, true};

  scoped_allocator allocator;
  const double leverage_sum = std::accumulate(hat.leverages.begin(), hat.leverages.end(), 0.0);
  factor_rounding rounding{allocator, l, hat.z, penalized, leverage_sum};
  const n_array_view<row_rounding, 1> rows = scratch_vector<row_rounding>(allocator, groups.parts);
  cancellation_error_bound error{allocator, groups.count};
  const auto add_bounds = [&] {
    const auto bound = [&](std::int64_t, double h) { return rounding.bound(h); };
    for (std::int64_t g = 0; g < groups.count; ++g) {
      const double leverage = group_leverage(hat.leverages, groups, g);
      if (!cancellation_error_bound::cancels(leverage)) continue;
      const double d = 1.0 - leverage;
      error.add(g, d, group_rounding(problem, hat, groups, g, d, bound, rows));
    }
    error.add_shared(shared_fitted_rounding(problem, hat, groups, rounding));
  };
  add_bounds();
  // The bound from L's inverse costs a factorization's worth of work: only
  // where the first bound does not settle the sum.
  if (!error.keeps_digits_within_bounds(total) && rounding.tighten(allocator)) {
    error.clear();
    add_bounds();
  }
  const auto estimate = [&](std::int64_t g) {
    const auto row = [&](std::int64_t r, double h) { return rounding.row(hat.w.column(r), h); };
    const double d = 1.0 - group_leverage(hat.leverages, groups, g);
    return group_rounding(problem, hat, groups, g, d, row, rows);
  };
  return {total, error.keeps_digits(total, estimate)};
}

// The leave-one-out residuals of a block of consecutive groups and their
// first derivatives in x_j, for j < k. Column i of the k-row matrices and
// entry i of the vectors belong to part p of the block's group q, with
// i = q + p * groups_in_block, so each part fills a contiguous run of
// columns; the k x groups matrix dh has one column per group.
struct block_terms {
  std::int64_t size = 0;              // groups in the block
  n_array_view<double, 1> d;          // 1 - leverage, per group
  n_array_view<double, 1> residuals;  // per column
  n_array_view<double, 2> w2;         // W2(j, row)
  n_array_view<double, 2> dh;         // of the leverage
  n_array_view<double, 2> dfitted;
  n_array_view<double, 2> dresiduals;

  block_terms(scoped_allocator& allocator, std::int64_t k, std::int64_t parts,
              std::int64_t capacity)
      : d{scratch_vector<double>(allocator, capacity)},
        residuals{scratch_vector<double>(allocator, capacity * parts)},
        w2{scratch_matrix<double>(allocator, k, capacity * parts)},
        dh{scratch_matrix<double>(allocator, k, capacity)},
        dfitted{scratch_matrix<double>(allocator, k, capacity * parts)},
        dresiduals{scratch_matrix<double>(allocator, k, capacity * parts)} {}

  std::int64_t column(std::int64_t group_in_block, std::int64_t part) const {
    return group_in_block + part * size;
  }
  std::int64_t columns(const row_groups& groups) const { return size * groups.parts; }

  void compute(const leave_one_out_problem& problem, const ridge_fit& fit, const row_groups& groups,
               point_view x, std::int64_t first, std::int64_t group_count) {
    const n_array_view<const double, 1> v = fit.derivatives.v;
    const std::int64_t k = x.size();
    size = group_count;
    for (std::int64_t q = 0; q < size; ++q) {
      d[q] = leverage_complement(fit, groups, first + q);
      for (std::int64_t j = 0; j < k; ++j) dh(j, q) = 0.0;
      for (std::int64_t p = 0; p < groups.parts; ++p) {
        const std::int64_t r = groups.row(first + q, p);
        const std::int64_t i = column(q, p);
        for (std::int64_t j = 0; j < k; ++j) {
          const double a = fit.derivatives.w2(j, r);
          w2(j, i) = a;
          dh(j, q) += -2.0 * a * a / x[j];
          dfitted(j, i) = -2.0 * a * v[j] / x[j];
        }
      }
      for (std::int64_t p = 0; p < groups.parts; ++p) {
        const std::int64_t r = groups.row(first + q, p);
        const std::int64_t i = column(q, p);
        const double residual = (problem.target[r] - fit.hat.fitted[r]) / d[q];
        residuals[i] = residual;
        for (std::int64_t j = 0; j < k; ++j) {
          dresiduals(j, i) = (residual * dh(j, q) - dfitted(j, i)) / d[q];
        }
      }
    }
  }
};

// Groups per block: about 1024 rows, enough for the products to run at
// BLAS-3 speed while the block's tables stay a few MiB.
std::int64_t block_capacity(const row_groups& groups) {
  constexpr std::int64_t block_rows = 1024;
  return std::clamp<std::int64_t>(block_rows / groups.parts, 1,
                                  std::max<std::int64_t>(groups.count, 1));
}

// y += A x over the first x.size() columns of the k-row block A, column by
// column. Too small a product to pay for the library's threads, which under
// load cost more to wake than the product itself.
void add_block_product(n_array_view<const double, 2> a, n_array_view<const double, 1> x,
                       n_array_view<double, 1> y) {
  const std::int64_t k = a.rows();
  for (std::int64_t i = 0; i < x.size(); ++i) {
    const double* column = a.data() + i * k;
    const double factor = x[i];
    for (std::int64_t j = 0; j < k; ++j) y[j] += column[j] * factor;
  }
}

// The lower triangle of C += A diag(c) A^T over the first c.size() columns
// of A; scratch receives A diag(sqrt(c)) for a rank-k update when every c_i
// is at least 0 (the case of every sum here, as 1 - leverage is), otherwise
// A diag(c) for a triangular product with A.
void accumulate_weighted_gram(n_array_view<const double, 2> a,
                              n_array_view<const double, 1> coefficients,
                              n_array_view<double, 2> scratch, n_array_view<double, 2> c) {
  const int ld = leading_dimension(a.rows());
  const int order = library_size(a.rows());
  const int columns = library_size(coefficients.size());
  if (std::all_of(coefficients.begin(), coefficients.end(), [](double e) { return e >= 0.0; })) {
    for (std::int64_t i = 0; i < coefficients.size(); ++i) {
      const double root = std::sqrt(coefficients[i]);
      for (std::int64_t j = 0; j < a.rows(); ++j) scratch(j, i) = a(j, i) * root;
    }
    blas::syrk(fill_mode::lower, transpose::none, order, columns, 1.0, scratch.data(), ld, 1.0,
               c.data(), ld);
    return;
  }
  for (std::int64_t i = 0; i < coefficients.size(); ++i) {
    for (std::int64_t j = 0; j < a.rows(); ++j) scratch(j, i) = a(j, i) * coefficients[i];
  }
  blas::gemmt(fill_mode::lower, transpose::none, transpose::transpose, order, columns, 1.0,
              scratch.data(), ld, a.data(), ld, 1.0, c.data(), ld);
}

// The sums over rows that the Hessian is assembled from. The Hessian is the
// sum over groups of weight * sum over parts of 2 (dr_j dr_l + r d2r_jl).
// Expanding d2r_jl splits it into sums over rows of weighted products of the
// first-derivative tables, each one product of a k-row block with its
// transpose:
//   quadratic(l, j) = sum 2 w dr_j dr_l + sum 4 w (sum_p r^2) / d^2 dh_j dh_l
//   cross(j, l)     = sum -2 w r / d^2 dfitted_j dh_l
//   gram(l, j)      = sum 2 w (sum_p r^2) / d W2_j W2_l
//   s_j             = sum -2 w r / d W2_j
// The A^-1 factors of the second derivatives multiply in at the end.
struct hessian_sums {
  n_array_view<double, 2> scaled;
  n_array_view<double, 2> weighted_dfitted;
  n_array_view<double, 1> dresidual_weights;
  n_array_view<double, 1> fitted_weights;
  n_array_view<double, 1> leverage_weights;
  n_array_view<double, 1> dh_weights;
  n_array_view<double, 2> quadratic;
  n_array_view<double, 2> cross;
  n_array_view<double, 2> gram;
  n_array_view<double, 1> s;

  hessian_sums(scoped_allocator& allocator, std::int64_t k, std::int64_t parts,
               std::int64_t capacity)
      : scaled{scratch_matrix<double>(allocator, k, capacity * parts)},
        weighted_dfitted{scratch_matrix<double>(allocator, k, capacity)},
        dresidual_weights{scratch_vector<double>(allocator, capacity * parts)},
        fitted_weights{scratch_vector<double>(allocator, capacity * parts)},
        leverage_weights{scratch_vector<double>(allocator, capacity * parts)},
        dh_weights{scratch_vector<double>(allocator, capacity)},
        quadratic{scratch_matrix<double>(allocator, k, k)},
        cross{scratch_matrix<double>(allocator, k, k)},
        gram{scratch_matrix<double>(allocator, k, k)},
        s{scratch_vector<double>(allocator, k)} {
    for (const auto& sum : {quadratic, cross, gram}) std::fill_n(sum.data(), sum.size(), 0.0);
    std::fill(s.begin(), s.end(), 0.0);
  }

  void add(const block_terms& terms, const row_groups& groups, std::int64_t first) {
    const std::int64_t k = s.size();
    const std::int64_t size = terms.size;
    for (std::int64_t q = 0; q < size; ++q) {
      const double weight = groups.weight(first + q);
      const double d = terms.d[q];
      double squared_residuals = 0.0;
      for (std::int64_t j = 0; j < k; ++j) weighted_dfitted(j, q) = 0.0;
      for (std::int64_t p = 0; p < groups.parts; ++p) {
        const std::int64_t i = terms.column(q, p);
        const double residual = terms.residuals[i];
        squared_residuals += residual * residual;
        dresidual_weights[i] = 2.0 * weight;
        fitted_weights[i] = -2.0 * weight * residual / d;
        for (std::int64_t j = 0; j < k; ++j) {
          weighted_dfitted(j, q) += fitted_weights[i] / d * terms.dfitted(j, i);
        }
      }
      for (std::int64_t p = 0; p < groups.parts; ++p) {
        leverage_weights[terms.column(q, p)] = 2.0 * weight * squared_residuals / d;
      }
      dh_weights[q] = 4.0 * weight * squared_residuals / (d * d);
    }
    const std::int64_t columns = terms.columns(groups);
    const int ld = leading_dimension(k);
    accumulate_weighted_gram(terms.dresiduals, dresidual_weights.subview(0, columns), scaled,
                             quadratic);
    accumulate_weighted_gram(terms.dh, dh_weights.subview(0, size), scaled, quadratic);
    accumulate_weighted_gram(terms.w2, leverage_weights.subview(0, columns), scaled, gram);
    blas::gemm(transpose::none, transpose::transpose, library_size(k), library_size(k),
               library_size(size), 1.0, weighted_dfitted.data(), ld, terms.dh.data(), ld, 1.0,
               cross.data(), ld);
    add_block_product(terms.w2, fitted_weights.subview(0, columns), s);
  }

  // The lower triangle; false at the first entry that is not finite.
  bool write(point_view x, n_array_view<const double, 2> a_inverse, n_array_view<const double, 1> v,
             hessian_view hessian) const {
    const std::int64_t k = x.size();
    for (std::int64_t j = 0; j < k; ++j) {
      for (std::int64_t l = j; l < k; ++l) {
        const double a = a_inverse(l, j) / (x[j] * x[l]);
        double value = quadratic(l, j) + cross(j, l) + cross(l, j) +
                       a * (4.0 * (s[j] * v[l] + s[l] * v[j]) + 8.0 * gram(l, j));
        if (l == j) value -= 2.0 * (s[j] * v[j] + gram(j, j)) / (x[j] * x[j]);
        if (!is_finite(value)) return false;
        hessian(l, j) = value;
      }
    }
    return true;
  }
};

// gradient += sum over the block's columns of 2 w r dr.
void add_gradient(const block_terms& terms, const row_groups& groups, std::int64_t first,
                  n_array_view<double, 1> coefficients, gradient_view gradient) {
  for (std::int64_t q = 0; q < terms.size; ++q) {
    const double weight = groups.weight(first + q);
    for (std::int64_t p = 0; p < groups.parts; ++p) {
      const std::int64_t i = terms.column(q, p);
      coefficients[i] = 2.0 * weight * terms.residuals[i];
    }
  }
  add_block_product(terms.dresiduals, coefficients.subview(0, terms.columns(groups)), gradient);
}

void reshape(n_array<double, 1>& a, std::int64_t size) {
  if (a.size() != size) a = n_array<double, 1>{size};
}

void reshape(n_array<double, 2>& a, std::int64_t rows, std::int64_t cols) {
  if (a.rows() != rows || a.cols() != cols) a = make_large_matrix(rows, cols);
}

}  // namespace

bool leave_one_out_objective::fit_to(point_view x, fit_stage stage) {
  const ridge_system system = this->system();
  if (!point_.matches(x)) {
    stage_ = fit_stage::none;
    if (point_.values().size() != x.size()) point_ = point_cache_key{x.size()};
    point_.store(x);
  }
  if (stage_ == fit_stage::undefined || stage_ == fit_stage::lost_digits) return false;
  if (stage_ == fit_stage::none) {
    const std::int64_t m = system.xty.size();
    reshape(factor_, m, m);
    if (!factor_regularized_gram(x, system.r_factor, factor_)) {
      stage_ = fit_stage::undefined;
      return false;
    }
    const leave_one_out_problem problem = this->problem();
    const std::int64_t rows = problem.design.rows();
    reshape(z_, m);
    reshape(w_, m, rows);
    reshape(fitted_, rows);
    reshape(leverages_, rows);
    const hat_matrix hat{z_, w_, fitted_, leverages_};
    compute_hat_matrix(x, factor_, system.xty, problem.design, hat);
    const leave_one_out_sum sum = sum_leave_one_out_terms(problem, hat, factor_, x.size());
    if (!sum.keeps_digits) {
      stage_ = fit_stage::lost_digits;
      return false;
    }
    value_ = sum.value;
    stage_ = fit_stage::hat;
  }
  if (stage >= fit_stage::derivatives && stage_ < fit_stage::derivatives) {
    reshape(v_, z_.size());
    compute_hat_matrix_derivatives_in_place(factor_, {z_, w_, fitted_, leverages_}, v_);
    stage_ = fit_stage::derivatives;
  }
  if (stage >= fit_stage::inverse && stage_ < fit_stage::inverse) {
    lapack::potri(fill_mode::lower, factor_);
    stage_ = fit_stage::inverse;
  }
  return true;
}

bool leave_one_out_objective::compute_value(point_view x, double* value) {
  if (!fit_to(x, fit_stage::hat)) return false;
  *value = value_;
  return is_finite(value_);
}

bool leave_one_out_objective::compute_gradient(point_view x, gradient_view gradient) {
  return compute_derivatives(x, gradient, {});
}

bool leave_one_out_objective::compute_hessian(point_view x, hessian_view hessian) {
  return compute_derivatives(x, {}, hessian);
}

bool leave_one_out_objective::compute_gradient_and_hessian(point_view x, gradient_view gradient,
                                                           hessian_view hessian) {
  return compute_derivatives(x, gradient, hessian);
}

bool leave_one_out_objective::compute_value_gradient_hessian(point_view x, double* value,
                                                             gradient_view gradient,
                                                             hessian_view hessian) {
  return compute_value(x, value) && compute_derivatives(x, gradient, hessian);
}

bool leave_one_out_objective::compute_derivatives(point_view x, gradient_view gradient,
                                                  hessian_view hessian) {
  const bool with_gradient = !gradient.empty();
  const bool with_hessian = hessian.size() != 0;
  if (!fit_to(x, with_hessian ? fit_stage::inverse : fit_stage::derivatives)) return false;
  const leave_one_out_problem problem = this->problem();
  const ridge_fit fit{{z_, w_, fitted_, leverages_}, {v_, w_}};

  scoped_allocator allocator;
  const row_groups groups{problem};
  const std::int64_t k = x.size();
  const std::int64_t capacity = block_capacity(groups);
  block_terms terms{allocator, k, groups.parts, capacity};
  const n_array_view<double, 1> coefficients =
      scratch_vector<double>(allocator, with_gradient ? capacity * groups.parts : 0);
  std::optional<hessian_sums> sums;
  if (with_hessian) sums.emplace(allocator, k, groups.parts, capacity);
  std::fill(gradient.begin(), gradient.end(), 0.0);

  for (std::int64_t first = 0; first < groups.count; first += capacity) {
    terms.compute(problem, fit, groups, x, first, std::min(capacity, groups.count - first));
    if (with_gradient) add_gradient(terms, groups, first, coefficients, gradient);
    if (sums) sums->add(terms, groups, first);
  }
  if (with_gradient && !all_finite(gradient)) return false;
  // A^-1 has taken the factor's place.
  return !sums || sums->write(x, factor_, v_, hessian);
}

bool leave_one_out_objective::loses_digits_at(point_view x) {
  // A target that is not finite makes every sum lose its digits; it is to
  // blame, not the design.
  return !fit_to(x, fit_stage::hat) && stage_ == fit_stage::lost_digits &&
         all_finite(problem().target);
}

bool leave_one_out_objective::compute_weights(point_view x, n_array_view<double, 1> weights) {
  const ridge_system system = this->system();
  return solve_ridge_weights(x, system.xty, weights, system.r_factor);
}

}  // namespace quarn::model::ridge_regression_detail

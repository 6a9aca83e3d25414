#include "optimization/subproblem_solver.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "common/blas.h"
#include "common/lapack.h"
#include "common/numerics.h"
#include "common/scoped_allocator.h"
#include "optimization/optimizer_errors.h"

namespace quarn {
namespace {

using vector_view = n_array_view<double, 1>;
using const_vector_view = n_array_view<const double, 1>;
using symmetric_view = n_array_view<const double, 2, symmetric_structure>;
using factor_view = n_array_view<double, 2>;

// A step within this fraction of the radius is accepted.
constexpr double radius_tolerance = 0.1;
// The hard-case step is taken when its curvature term is within this
// fraction of the model's own.
constexpr double hard_case_fraction = 0.19;
// Ordinary problems need a handful of factorizations. This bound is what
// ends a zero gradient on a singular positive semi-definite Hessian, which
// the iteration itself often never ends: the step stays 0, the shift sinks
// onto the bound on -(smallest eigenvalue), which rounding leaves at or just
// above 0, and the hard-case test never passes there, since the curvature of
// H + lambda I is at least lambda in every direction. It also ends solves on
// non-finite or overflowing data, whose loops would otherwise never meet
// their tests. Either way the solve ends with the collapse error.
constexpr int max_factorizations = 500;

double symmetric_entry(symmetric_view h, std::int64_t i, std::int64_t j) noexcept {
  return i >= j ? h(i, j) : h(j, i);
}

double largest_absolute_row_sum(symmetric_view h) noexcept {
  double largest = 0.0;
  for (std::int64_t i = 0; i < h.rows(); ++i) {
    double row_sum = 0.0;
    for (std::int64_t j = 0; j < h.rows(); ++j) row_sum += std::abs(symmetric_entry(h, i, j));
    largest = std::max(largest, row_sum);
  }
  return largest;
}

// Keeps lambda inside its bracket and, when it does not exceed the bound on
// -(smallest eigenvalue), moves it above that bound.
void safeguard(const subproblem_bounds& bounds, double& lambda) noexcept {
  lambda = std::min(bounds.lambda_upper, std::max(bounds.lambda_lower, lambda));
  if (lambda <= bounds.negated_eigenvalue_bound) {
    lambda =
        std::max(std::sqrt(bounds.lambda_lower * bounds.lambda_upper), 0.001 * bounds.lambda_upper);
  }
}

void raise_eigenvalue_bound(subproblem_bounds& bounds, double candidate) noexcept {
  bounds.negated_eigenvalue_bound = std::max(candidate, bounds.negated_eigenvalue_bound);
  bounds.lambda_lower = std::max(bounds.negated_eigenvalue_bound, bounds.lambda_lower);
}

void rederive_bracket(subproblem_bounds& bounds, double radius, double lower) noexcept {
  const double gradient_term = bounds.gradient_norm / radius;
  bounds.lambda_upper = gradient_term + bounds.hessian_norm;
  bounds.lambda_lower = std::max(gradient_term - bounds.hessian_norm, lower);
}

// The lower triangle of H + lambda I, Cholesky-factored in place. Returns the
// library's info code.
int factor_shifted(symmetric_view h, double lambda, factor_view factor) {
  const std::int64_t n = h.rows();
  for (std::int64_t j = 0; j < n; ++j) {
    factor(j, j) = h(j, j) + lambda;
    for (std::int64_t i = j + 1; i < n; ++i) factor(i, j) = h(i, j);
  }
  return lapack::potrf(fill_mode::lower, factor);
}

// From a factorization of H + lambda I that failed at the zero-based pivot
// k, the shift at which H + shift I is singular along the direction the
// partial factor gives: a lower bound for -(smallest eigenvalue of H).
double singular_shift(symmetric_view h, double lambda, factor_view factor, std::int64_t k) {
  if (k == 0) return -h(0, 0);
  const int n = library_size(factor.rows());
  double* row = &factor(k, 0);  // the row of the partial factor, read with stride n
  double row_norm2 = 0.0;
  for (std::int64_t j = 0; j < k; ++j) row_norm2 += row[j * n] * row[j * n];
  const double pivot = h(k, k) + lambda - row_norm2;
  blas::trsv(fill_mode::lower, transpose::transpose, diagonal_fill::non_unit, library_size(k),
             factor.data(), n, row, n);
  double solution_norm2 = 0.0;
  for (std::int64_t j = 0; j < k; ++j) solution_norm2 += row[j * n] * row[j * n];
  return lambda + (-pivot) / (1.0 + solution_norm2);
}

void solve_lower(factor_view factor, transpose trans, vector_view x) {
  blas::trsv(fill_mode::lower, trans, diagonal_fill::non_unit, factor, x);
}

// A unit vector z along which L L' is nearly singular: L^-T e for the +-1
// vector e that the LINPACK condition estimator's look-ahead picks.
void near_null_direction(factor_view factor, vector_view sums, vector_view z) {
  const std::int64_t n = factor.rows();
  std::fill(sums.begin(), sums.end(), 0.0);
  const auto score = [&](std::int64_t k, double y) {
    double total = std::abs(y);
    for (std::int64_t j = k + 1; j < n; ++j) {
      total += std::abs(sums[j] + factor(j, k) * y) / factor(j, j);
    }
    return total;
  };
  for (std::int64_t k = 0; k < n; ++k) {
    const double plus = (1.0 - sums[k]) / factor(k, k);
    const double minus = (-1.0 - sums[k]) / factor(k, k);
    const bool take_plus = score(k, plus) > score(k, minus);
    z[k] = take_plus ? 1.0 : -1.0;
    const double y = take_plus ? plus : minus;
    for (std::int64_t j = k + 1; j < n; ++j) sums[j] += factor(j, k) * y;
  }
  solve_lower(factor, transpose::transpose, z);
  const double norm = euclidean_norm(z);
  for (double& entry : z) entry /= norm;
}

// The root of |p + tau z| = radius of smaller magnitude, for a unit z and
// |p| < radius.
double boundary_step_length(const_vector_view p, double p_norm2, const_vector_view z,
                            double radius) {
  const double a = dot(z, p);
  const double room = radius * radius - p_norm2;
  const double sign = std::signbit(a) ? -1.0 : 1.0;
  return room / (a + sign * std::sqrt(a * a + room));
}

// |L' z|^2, the curvature of H + lambda I along z.
double factor_curvature(factor_view factor, const_vector_view z, vector_view scratch) {
  std::copy(z.begin(), z.end(), scratch.begin());
  blas::trmv(fill_mode::lower, transpose::transpose, diagonal_fill::non_unit, factor, scratch);
  return squared_norm(scratch);
}

enum class hard_case_outcome { stop, newton };

// Decides whether a step inside the radius is final, moves it to the
// boundary along a near-null direction when that costs little, and tightens
// the eigenvalue bound from that direction otherwise. Overwrites scratch.
hard_case_outcome hard_case_test(subproblem_bounds& bounds, factor_view factor, double lambda,
                                 double radius, double c, double p_norm, bool final_flag,
                                 vector_view p, vector_view scratch) {
  const std::int64_t n = p.size();
  scoped_allocator allocator;
  n_array<double, 1> z{n, &allocator};
  near_null_direction(factor, scratch, z);
  const double room = radius * radius - p_norm * p_norm;
  const double tau = boundary_step_length(p, p_norm * p_norm, z, radius);
  const double u = factor_curvature(factor, z, scratch);
  const double model_scale = c + lambda * radius * radius;
  const double threshold = model_scale > 0.0 ? hard_case_fraction * model_scale : 0.0;
  const double cost = tau * tau * u;
  if (cost <= threshold) {
    if (!final_flag || cost <= lambda * room) {
      for (std::int64_t i = 0; i < n; ++i) p[i] += tau * z[i];
      return hard_case_outcome::stop;
    }
    raise_eigenvalue_bound(bounds, lambda - u);
    return hard_case_outcome::stop;
  }
  raise_eigenvalue_bound(bounds, lambda - u);
  return final_flag ? hard_case_outcome::stop : hard_case_outcome::newton;
}

// g'p + p'Hp / 2.
double predicted_change(const_vector_view g, symmetric_view h, const_vector_view p,
                        scoped_allocator& allocator) {
  n_array<double, 1> hp{p.size(), &allocator};
  blas::symv(fill_mode::lower, 1.0, n_array_view<const double, 2>{h}, p, 0.0, hp);
  return dot(g, p) + 0.5 * dot(p, hp);
}

}  // namespace

subproblem_bounds make_subproblem_bounds(n_array_view<const double, 1> g, double radius,
                                         n_array_view<const double, 2, symmetric_structure> h) {
  subproblem_bounds bounds;
  bounds.gradient_norm = euclidean_norm(g);
  bounds.hessian_norm = largest_absolute_row_sum(h);
  bounds.negated_eigenvalue_bound = std::numeric_limits<double>::lowest();
  for (std::int64_t i = 0; i < h.rows(); ++i) {
    bounds.negated_eigenvalue_bound = std::max(bounds.negated_eigenvalue_bound, -h(i, i));
  }
  rederive_bracket(bounds, radius, std::max(bounds.negated_eigenvalue_bound, 0.0));
  return bounds;
}

double subproblem_solver_impl::solve(subproblem_bounds& bounds, n_array_view<const double, 1> g,
                                     double& lambda, double radius,
                                     n_array_view<const double, 2, symmetric_structure> h,
                                     n_array_view<double, 1> p) {
  const std::int64_t n = p.size();
  if (n == 0) return 0.0;
  scoped_allocator allocator;
  n_array<double, 2> factor{n, n, &allocator};
  n_array<double, 1> w{n, &allocator};
  int factorizations = 0;
  const auto count_factorization = [&] {
    if (++factorizations > max_factorizations) throw optimizer_trust_region_collapse_error{};
  };
  for (;;) {
    safeguard(bounds, lambda);
    count_factorization();
    int info = factor_shifted(h, lambda, factor);
    while (info != 0) {
      raise_eigenvalue_bound(bounds, singular_shift(h, lambda, factor, info - 1));
      safeguard(bounds, lambda);
      count_factorization();
      info = factor_shifted(h, lambda, factor);
    }

    for (std::int64_t i = 0; i < n; ++i) w[i] = -g[i];
    solve_lower(factor, transpose::none, w);
    const double c = squared_norm(w);
    std::copy(w.begin(), w.end(), p.begin());
    solve_lower(factor, transpose::transpose, p);
    const double p_norm = euclidean_norm(p);

    if (radius > p_norm) {
      bounds.lambda_upper = std::min(lambda, bounds.lambda_upper);
    } else {
      bounds.lambda_lower = std::max(lambda, bounds.lambda_lower);
    }

    const bool near_boundary = std::abs(radius - p_norm) <= radius_tolerance * radius;
    if (p_norm < radius) {
      const bool final_flag = near_boundary || lambda == 0.0;
      if (hard_case_test(bounds, factor, lambda, radius, c, p_norm, final_flag, p, w) ==
          hard_case_outcome::stop) {
        break;
      }
    } else if (near_boundary) {
      break;
    }

    // Newton's step on 1/|p(lambda)| = 1/radius.
    if (p_norm == 0.0) {
      lambda = bounds.negated_eigenvalue_bound;
    } else {
      std::copy(p.begin(), p.end(), w.begin());
      solve_lower(factor, transpose::none, w);
      const double ratio = p_norm / euclidean_norm(w);
      lambda += ratio * ratio * (p_norm - radius) / radius;
      safeguard(bounds, lambda);
    }
  }
  return predicted_change(g, h, p, allocator);
}

double subproblem_solver_impl::solve_warm(subproblem_bounds& bounds,
                                          n_array_view<const double, 1> g, double& lambda,
                                          double radius,
                                          n_array_view<const double, 2, symmetric_structure> h,
                                          n_array_view<double, 1> p) {
  rederive_bracket(bounds, radius, lambda);
  return solve(bounds, g, lambda, radius, h, p);
}

}  // namespace quarn

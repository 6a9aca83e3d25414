#include "model/ridge_regression/gcv_shared_penalty.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <utility>

#include "common/blas.h"
#include "common/scoped_allocator.h"
#include "common/scratch_memory.h"
#include "model/ridge_regression/hat_matrix.h"

namespace quarn::model::ridge_regression_detail {
namespace {

// The diagonal sums c_0..c_(m-1) laid out on the circle of length n, so that
// the real part of its transform at f is sum over d of c_d cos(2 pi f d / n):
// c_d at d and at n - d, adding where the two meet.
void wrap_lags(const double* lags, std::int64_t m, n_array_view<double, 1> out) {
  const std::int64_t n = out.size();
  for (std::int64_t d = 0; d < m; ++d) out[d] = 0.0;
  for (std::int64_t d = 1; d < m; ++d) out[n - d] = 0.0;
  out[0] += lags[0];
  for (std::int64_t d = 1; d < m; ++d) {
    out[d] += lags[d];
    out[n - d] += lags[d];
  }
}

// The two rows of frequency f of the rotated design in the basis, E^T x:
// the unitary map at f of the columns of G E (m x m, zero below row m).
void project_frequency(n_array_view<const double, 2> projected_head, std::int64_t n, std::int64_t f,
                       n_array_view<double, 1> real_row, n_array_view<double, 1> imaginary_row) {
  const std::int64_t m = projected_head.rows();
  const double scale = 1.0 / std::sqrt(static_cast<double>(n));
  for (std::int64_t j = 0; j < projected_head.cols(); ++j) {
    double real = 0.0;
    double imaginary = 0.0;
    for (std::int64_t r = 0; r < m; ++r) {
      const double angle =
          2.0 * std::numbers::pi * static_cast<double>((f * r) % n) / static_cast<double>(n);
      real += projected_head(r, j) * std::cos(angle);
      imaginary += projected_head(r, j) * std::sin(angle);
    }
    real_row[j] = real * scale;
    imaginary_row[j] = imaginary * scale;
  }
}

}  // namespace

gcv_shared_penalty_evaluation::gcv_shared_penalty_evaluation(const rotated_problem& problem,
                                                             shared_penalty_basis&& basis)
    : shared_penalty_evaluation{problem.r_factor, problem.xty, basis},
      rows_{problem.rows},
      projected_head_{problem.head.rows(), problem.head.cols()},
      lag_sums_{problem.head.rows(), problem.head.cols()},
      unpenalized_lag_sums_{problem.head.rows()},
      unpenalized_fitted_{problem.head.rows()},
      target_{problem.target.size()},
      weights_{problem.weights.size()},
      lags_{problem.head.rows()},
      transforms_{problem.rows, 6} {
  const std::int64_t m = problem.head.cols();
  const std::int64_t k = squared_singular_values().size();
  std::copy(problem.target.begin(), problem.target.end(), target_.begin());
  std::copy(problem.weights.begin(), problem.weights.end(), weights_.begin());
  blas::gemm(transpose::none, transpose::none, 1.0, problem.head, transform(), 0.0,
             projected_head_);

  for (std::int64_t j = 0; j < m; ++j) {
    const double* column = &projected_head_(0, j);
    for (std::int64_t d = 0; d < m; ++d) {
      double sum = 0.0;
      for (std::int64_t r = d; r < m; ++r) sum += column[r] * column[r - d];
      lag_sums_(d, j) = sum;
    }
  }
  std::fill(unpenalized_lag_sums_.begin(), unpenalized_lag_sums_.end(), 0.0);
  std::fill(unpenalized_fitted_.begin(), unpenalized_fitted_.end(), 0.0);
  for (std::int64_t l = k; l < m; ++l) {
    for (std::int64_t r = 0; r < m; ++r) {
      unpenalized_lag_sums_[r] += lag_sums_(r, l);
      unpenalized_fitted_[r] += projected_head_(r, l) * projected_target()[l];
    }
  }
  // G w lives in the first m entries of its columns; the rest stay zero.
  const n_array_view<double, 2> input = transforms_.input();
  std::fill(input.data(), input.data() + input.size(), 0.0);
}

criterion_along_penalty gcv_shared_penalty_evaluation::evaluate(
    double t, n_array_view<const double, 2> coefficients,
    n_array_view<const double, 2> weighted_coefficients) {
  const std::int64_t n = rows_;
  const std::int64_t m = projected_head_.rows();
  const std::int64_t k = coefficients.rows();
  const std::int64_t frequencies = weights_.size();
  // Columns 0..2: the diagonal sums of T and their derivatives; 3..5: G w
  // and its derivatives. The unpenalized parts do not depend on t.
  const n_array_view<double, 2> input = transforms_.input();
  for (std::int64_t c = 0; c < 3; ++c) {
    for (std::int64_t r = 0; r < m; ++r) lags_[r] = c == 0 ? unpenalized_lag_sums_[r] : 0.0;
    for (std::int64_t j = 0; j < k; ++j) {
      const double coefficient = coefficients(j, c);
      for (std::int64_t r = 0; r < m; ++r) lags_[r] += lag_sums_(r, j) * coefficient;
    }
    wrap_lags(lags_.data(), m, input.column(c));
    double* gw = &input(0, 3 + c);
    for (std::int64_t r = 0; r < m; ++r) gw[r] = c == 0 ? unpenalized_fitted_[r] : 0.0;
    for (std::int64_t j = 0; j < k; ++j) {
      const double coefficient = weighted_coefficients(j, c);
      for (std::int64_t r = 0; r < m; ++r) gw[r] += projected_head_(r, j) * coefficient;
    }
  }
  transforms_.execute();

  // The unitary map of the rotation: real parts and negated imaginary parts
  // over sqrt(n).
  const double scale = 1.0 / std::sqrt(static_cast<double>(n));
  const double length = static_cast<double>(n);
  criterion_along_penalty sums;
  scoped_allocator allocator;
  std::optional<basis_rounding> rounding;  // made at the first frequency that cancels
  const n_array_view<double, 1> real_row = scratch_vector<double>(allocator, m);
  const n_array_view<double, 1> imaginary_row = scratch_vector<double>(allocator, m);
  cancellation_error_bound error{allocator, frequencies};
  const auto leverage_at = [&](std::int64_t f) { return transforms_.real_part(f, 0) / length; };
  // The real and imaginary parts of the residual at f.
  const auto residual_at = [&](std::int64_t f, std::int64_t part) {
    const double fitted =
        part == 0 ? transforms_.real_part(f, 3) * scale : transforms_.imaginary_part(f, 3) * -scale;
    return target_[part * frequencies + f] - fitted;
  };
  // The rounding of the terms of f, whose parts have the estimates `real`
  // and `imaginary`, the frequency's leverage the sum of theirs.
  const auto terms_rounding = [&](std::int64_t f, const row_rounding& real,
                                  const row_rounding& imaginary) {
    const double d = 1.0 - leverage_at(f);
    const double leverage_error = real.leverage + imaginary.leverage;
    return term_rounding(weights_[f], residual_at(f, 0) / d, d, {leverage_error, real.fitted}) +
           term_rounding(weights_[f], residual_at(f, 1) / d, d, {leverage_error, imaginary.fitted});
  };
  for (std::int64_t f = 0; f < frequencies; ++f) {
    const double leverage = leverage_at(f);
    const double d = 1.0 - leverage;
    const double h1 = transforms_.real_part(f, 1) / length;
    const double h2 = transforms_.real_part(f, 2) / length;
    const double weight = weights_[f];
    if (cancellation_error_bound::cancels(leverage)) {
      if (!rounding) rounding.emplace(allocator, *this, t, coefficients);
      // ||diag(1/q, 1) E^T x||^2 over both parts: the penalized part is
      // dh/dt / (-2 t), the unpenalized one at most h.
      const double shrunk = std::max(h1 / (-2.0 * t), 0.0) + leverage;
      // The bound covers the frequency's leverage and each part's fitted value.
      const row_rounding bound = rounding->bound(shrunk, leverage);
      error.add(f, d, terms_rounding(f, bound, {0.0, bound.fitted}));
    }
    add_leave_one_out_terms(d, h1, h2, residual_at(f, 0), transforms_.real_part(f, 4) * scale,
                            transforms_.real_part(f, 5) * scale, weight, sums);
    add_leave_one_out_terms(d, h1, h2, residual_at(f, 1), transforms_.imaginary_part(f, 4) * -scale,
                            transforms_.imaginary_part(f, 5) * -scale, weight, sums);
  }
  const auto estimate = [&](std::int64_t f) {
    project_frequency(projected_head_, n, f, real_row, imaginary_row);
    return terms_rounding(f, rounding->row(real_row), rounding->row(imaginary_row));
  };
  sums.defined = error.keeps_digits(sums.value, estimate);
  return sums;
}

std::unique_ptr<shared_penalty_evaluation> make_gcv_shared_penalty_evaluation(
    const rotated_problem& problem, std::int64_t k) {
  std::optional<shared_penalty_basis> basis = make_shared_penalty_basis(problem.r_factor, k);
  if (!basis) return nullptr;
  return std::make_unique<gcv_shared_penalty_evaluation>(problem, std::move(*basis));
}

}  // namespace quarn::model::ridge_regression_detail

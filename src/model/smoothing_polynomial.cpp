#include "model/smoothing_polynomial.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "common/blas.h"
#include "common/lapack.h"
#include "common/qr_least_squares.h"
#include "common/scoped_allocator.h"

namespace quarn::model {

namespace {

constexpr std::int64_t system_size = 5;  // value and four derivatives; five coefficients

// Row d, column j: the d-th derivative of u^k_j at u = 1 for the exponents
// k = (2, 4, 5, 6, 7).
n_array<double, 2> make_system_matrix() {
  constexpr double rows[system_size][system_size] = {
      {1, 1, 1, 1, 1},       {2, 4, 5, 6, 7},        {2, 12, 20, 30, 42},
      {0, 24, 60, 120, 210}, {0, 24, 120, 360, 840},
  };
  n_array<double, 2> matrix{system_size, system_size};
  for (std::int64_t d = 0; d < system_size; ++d) {
    for (std::int64_t j = 0; j < system_size; ++j) matrix(d, j) = rows[d][j];
  }
  return matrix;
}

// The process-wide arrays live until exit; each is created once, thread-safely.
n_array<double, 2>& system_matrix() {
  static n_array<double, 2> matrix = make_system_matrix();
  return matrix;
}

n_array<double, 1>& system_tau() {
  static n_array<double, 1> tau{system_matrix().rows()};
  return tau;
}

struct shared_factorization {
  householder_q q;
  n_array_view<const double, 2> r;
};

// Factors the system matrix in place on first use.
const shared_factorization& shared_system_factorization() {
  static const shared_factorization shared = [] {
    n_array<double, 2>& matrix = system_matrix();
    n_array<double, 1>& tau = system_tau();
    lapack::geqrf(matrix, tau);
    return shared_factorization{
        householder_q{householder_q::compact_mode, 0,
                      strided_matrix_view{matrix.data(), system_size, system_size, 1, system_size},
                      tau},
        matrix.view()};
  }();
  return shared;
}

}  // namespace

smoothing_polynomial::smoothing_polynomial(double threshold)
    : threshold{threshold},
      factorization{shared_system_factorization().q},
      r_factor{shared_system_factorization().r} {}

void smoothing_polynomial::fit(n_array_view<const double, 1> target,
                               n_array_view<double, 1> coefficients) const {
  // With u = |w| / t the d-th derivative of q in |w| at t is t^-d (A c)_d, so
  // A c = (f^(d)(t) t^d) makes q match f.
  double power = 1.0;
  for (std::int64_t d = 0; d < system_size; ++d) {
    coefficients[d] = target[d] * power;
    power *= threshold;
  }
  scoped_allocator scratch;
  const auto rotated = apply_qr_q_transpose(scratch, factorization, coefficients);
  std::copy(rotated.begin(), rotated.end(), coefficients.begin());
  blas::trsv(fill_mode::upper, transpose::none, diagonal_fill::non_unit, r_factor, coefficients);
}

smoothed_absolute_value::smoothed_absolute_value(double threshold)
    : coefficients_{system_size}, polynomial_{threshold} {
  if (threshold != 0.0) {
    const double absolute_value_derivatives[system_size] = {threshold, 1.0, 0.0, 0.0, 0.0};
    polynomial_.fit({absolute_value_derivatives, system_size}, coefficients_);
  } else {
    std::fill(coefficients_.begin(), coefficients_.end(), std::numeric_limits<double>::quiet_NaN());
  }
}

double smoothed_absolute_value::derivative(double w, int order) const noexcept {
  if (below_threshold(w)) {
    return smoothing_polynomial_derivative(coefficients_, polynomial_.threshold, w, order);
  }
  switch (order) {
    case 0:
      return std::fabs(w);
    case 1:
      return std::signbit(w) ? -1.0 : 1.0;
    default:
      return 0.0;
  }
}

}  // namespace quarn::model

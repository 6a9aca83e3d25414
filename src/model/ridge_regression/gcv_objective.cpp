#include "model/ridge_regression/gcv_objective.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "common/blas.h"
#include "common/lapack.h"
#include "common/large_matrix.h"
#include "common/numerics.h"
#include "common/qr_least_squares.h"
#include "common/scoped_allocator.h"
#include "common/scratch_memory.h"
#include "model/ridge_regression/gcv_shared_penalty.h"
#include "model/ridge_regression/real_fourier_transform.h"
#include "model/ridge_regression/ridge_algebra.h"

namespace quarn::model::ridge_regression_detail {
namespace {

// A relative error that rounding in sums over `terms` entries stays below.
double rounding_bound(std::int64_t terms) {
  return 4.0 * static_cast<double>(terms + 1) * machine_epsilon;
}

// Rows 0..F-1 and F..2F-1 of a 2F-row array as the real and imaginary parts.
void rotate_into(n_array_view<const double, 2> columns, double* data, std::int64_t frequencies) {
  const std::int64_t stride = 2 * frequencies;
  fourier_rotate(columns, {data, frequencies, columns.cols(), 1, stride},
                 {data + frequencies, frequencies, columns.cols(), 1, stride});
}

// A singular pair whose target component is within rounding of 0 takes its
// sign from the left singular vector u = Q [U e_t; 0] itself: the sign that
// makes the sum of its cubed entries positive, or, when that vanishes too,
// its first entry of at least half the root-mean-square magnitude. Neither
// looks at the columns, so the choice does not depend on their order.
double sign_from_singular_vector(n_array_view<const double, 1> u) {
  const double bound = rounding_bound(u.size());
  double cubes = 0.0;
  double absolute_cubes = 0.0;
  for (const double e : u) {
    cubes += e * e * e;
    absolute_cubes += std::abs(e * e * e);
  }
  if (std::abs(cubes) > bound * absolute_cubes) return cubes < 0.0 ? -1.0 : 1.0;
  const double large = 0.5 / std::sqrt(static_cast<double>(std::max<std::int64_t>(u.size(), 1)));
  for (const double e : u) {
    if (std::abs(e) >= large) return e < 0.0 ? -1.0 : 1.0;
  }
  return 1.0;
}

// The SVD fixes each singular pair only up to its sign, and the QR only
// spans the complement of the columns; with unequal penalties the criterion
// depends on both choices, and the library makes them from the column order.
// Each pair is oriented so that its component of the rotated target is
// non-negative, and the complement is turned, by a reflection within it,
// so that the target's part there is (norm, 0, ..., 0); the design is zero
// on the complement, so only the target changes there. The rotated problem
// then depends on X^T X, X^T y and |y| alone. `head` is S V^T (m x m), `s`
// the rotated target diag(U^T, I) Q^T y (n entries) and `u` is U.
void orient_rotation(const householder_q& q,
                     n_array_view<const double, 2> u, n_array_view<double, 2> head,
                     n_array_view<double, 1> s) {
  const std::int64_t n = s.size();
  const std::int64_t m = head.rows();
  const double tie = rounding_bound(n + m) * euclidean_norm(s);
  householder_q apply_q = q;
  apply_q.transposed = 1;
  for (std::int64_t t = 0; t < m; ++t) {
    double sign = s[t] < 0.0 ? -1.0 : 1.0;
    if (std::abs(s[t]) <= tie) {
      scoped_allocator vector_allocator;
      const n_array_view<double, 1> padded = scratch_vector<double>(vector_allocator, n);
      std::fill(padded.begin(), padded.end(), 0.0);
      std::copy_n(&u(0, t), m, padded.data());
      sign = sign_from_singular_vector(apply_qr_q_transpose(vector_allocator, apply_q, padded));
    }
    if (sign < 0.0) {
      s[t] = -s[t];
      for (std::int64_t i = 0; i < m; ++i) head(t, i) = -head(t, i);
    }
  }
  if (n > m) {
    const n_array_view<double, 1> complement{s.data() + m, n - m};
    const double norm = euclidean_norm(complement);
    std::fill(complement.begin(), complement.end(), 0.0);
    complement[0] = norm;
  }
}

}  // namespace

gcv_objective::gcv_objective(n_array_view<const double, 1> target,
                             n_array_view<const double, 2> design)
    : num_rows_{design.rows()},
      num_frequencies_{design.rows() / 2 + 1},
      rotated_head_{design.cols(), design.cols()},
      rotated_target_{2 * num_frequencies_},
      frequency_weights_{num_frequencies_} {
  scoped_allocator allocator;
  const std::int64_t n = num_rows_;
  const std::int64_t m = design.cols();
  const int order = static_cast<int>(m);
  const qr_factorization qr = qr_factor(allocator, design);
  r_factor_ = copy_upper_triangle(qr.r);
  xty_ = design_transpose_target(design, target);

  // R = U S V^T; gesdd overwrites its input, so it gets a copy.
  const n_array_view<double, 2> r_copy = scratch_matrix<double>(allocator, m, m);
  std::copy(r_factor_.begin(), r_factor_.end(), r_copy.data());
  const n_array_view<double, 1> singular_values = scratch_vector<double>(allocator, m);
  const n_array_view<double, 2> u = scratch_matrix<double>(allocator, m, m);
  const n_array_view<double, 2> vt = scratch_matrix<double>(allocator, m, m);
  if (lapack::gesdd(svd_job::all, order, order, r_copy.data(), order, singular_values.data(),
                    u.data(), order, vt.data(), order) != 0) {
    throw std::runtime_error{svd_failure_message};
  }

  // diag(U^T, I) Q^T X = [S V^T; 0].
  for (std::int64_t i = 0; i < m; ++i) {
    for (std::int64_t t = 0; t < m; ++t) rotated_head_(t, i) = vt(t, i) * singular_values[t];
  }

  // diag(U^T, I) Q^T y.
  const n_array_view<double, 1> s = apply_qr_q_transpose(allocator, qr.q, target);
  const n_array_view<double, 1> head = scratch_vector<double>(allocator, m);
  blas::gemv(transpose::transpose, order, order, 1.0, u.data(), order, s.data(), 1, 0.0,
             head.data(), 1);
  std::copy(head.begin(), head.end(), s.begin());
  orient_rotation(qr.q, u, rotated_head_, s);
  rotate_into({s.data(), n, 1}, rotated_target_.data(), num_frequencies_);

  for (std::int64_t f = 0; f < num_frequencies_; ++f) {
    frequency_weights_[f] = (0 < f && f < n - f) ? 2.0 : 1.0;
  }
}

std::unique_ptr<shared_penalty_evaluation> gcv_objective::make_shared_penalty_evaluation(
    std::int64_t k) const {
  return make_gcv_shared_penalty_evaluation(
      {num_rows_, rotated_head_, rotated_target_, frequency_weights_, xty_, r_factor_}, k);
}

n_array_view<const double, 2> gcv_objective::rotated_design() {
  if (rotated_design_.empty()) {
    // [S V^T; 0] column by column through one zero-padded column of n rows.
    scoped_allocator allocator;
    const std::int64_t m = rotated_head_.cols();
    const n_array_view<double, 1> column = scratch_vector<double>(allocator, num_rows_);
    std::fill(column.begin(), column.end(), 0.0);
    rotated_design_ = make_large_matrix(2 * num_frequencies_, m);
    for (std::int64_t i = 0; i < m; ++i) {
      std::copy_n(&rotated_head_(0, i), m, column.data());
      rotate_into({column.data(), num_rows_, 1}, &rotated_design_(0, i), num_frequencies_);
    }
  }
  return rotated_design_;
}

ridge_system gcv_objective::system() const { return {r_factor_, xty_}; }

leave_one_out_problem gcv_objective::problem() {
  return {rotated_design(), rotated_target_, 2, frequency_weights_};
}

}  // namespace quarn::model::ridge_regression_detail

/*
 * Precomputes, for a ridge design X with target y, the rotated quantities that the generalized
 * cross-validation evaluations read. The constructor QR-factors X and takes the SVD of the m-by-m
 * R, so that a rotation turns X into [S V^T; 0] and y into its rotated image. That target then
 * goes through fourier_rotate into 2F rows, F = n / 2 + 1, with the real parts in the first F rows
 * and the imaginary parts in the next F; frequency f weighs 2 when 0 < f < n - f, else 1. The
 * shared-penalty evaluations, system and problem all read these stored arrays, while
 * rotated_design builds its matrix lazily and caches it.
 */
#include "model/ridge_regression/gcv_objective.h"

#include <algorithm>
#include <stdexcept>

#include "common/blas.h"
#include "common/lapack.h"
#include "common/large_matrix.h"
#include "common/numerics.h"
#include "common/qr_least_squares.h"
#include "common/scoped_allocator.h"
#include "common/scratch_memory.h"
#include "model/ridge_regression/gcv_rotation.h"
#include "model/ridge_regression/gcv_shared_penalty.h"
#include "model/ridge_regression/real_fourier_transform.h"
#include "model/ridge_regression/ridge_algebra.h"

namespace quarn::model::ridge_regression_detail {
namespace {

// Rows 0..F-1 and F..2F-1 of a 2F-row array as the real and imaginary parts.
void rotate_into(n_array_view<const double, 2> columns, double* data, std::int64_t frequencies) {
  // Each destination column has stride 2F, with its first F rows real and its next F imaginary, so
  // the two views share one buffer.
  const std::int64_t stride = 2 * frequencies;
  fourier_rotate(columns, {data, frequencies, columns.cols(), 1, stride},
                 {data + frequencies, frequencies, columns.cols(), 1, stride});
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
  // R and X^T y are kept for system(). Factoring first lets the SVD run on the m-by-m R rather
  // than on all n rows.
  const qr_factorization qr = qr_factor(allocator, design);
  r_factor_ = copy_upper_triangle(qr.r);
  xty_ = design_transpose_target(design, target);

  // R = U S V^T; gesdd overwrites its input, so it gets a copy.
  const n_array_view<double, 2> r_copy = scratch_matrix<double>(allocator, m, m);
  std::copy(r_factor_.begin(), r_factor_.end(), r_copy.data());
  const n_array_view<double, 1> singular_values = scratch_vector<double>(allocator, m);
  const n_array_view<double, 2> u = scratch_matrix<double>(allocator, m, m);
  const n_array_view<double, 2> vt = scratch_matrix<double>(allocator, m, m);
  // A failed or non-finite decomposition stops construction, since every later quantity is built
  // from S, U and V.
  if (lapack::gesdd(svd_job::all, r_copy, singular_values, u, vt) != 0 ||
      !all_finite(singular_values)) {
    throw std::runtime_error{svd_failure_message};
  }

  // diag(U^T, I) Q^T X = [S V^T; 0].
  for (std::int64_t i = 0; i < m; ++i) {
    // Column i of S V^T is column i of V^T with row t scaled by singular value t.
    for (std::int64_t t = 0; t < m; ++t) rotated_head_(t, i) = vt(t, i) * singular_values[t];
  }

  // diag(U^T, I) Q^T y.
  const n_array_view<double, 1> s = apply_qr_q_transpose(allocator, qr.q, target);
  const n_array_view<double, 1> head = scratch_vector<double>(allocator, m);
  blas::gemv(transpose::transpose, 1.0, u, s, 0.0, head);
  // The product goes through a separate buffer because gemv's input and output must not overlap.
  std::copy(head.begin(), head.end(), s.begin());
  // A false result from fix_rotation_choices is reported with the same message as an SVD failure.
  if (!fix_rotation_choices(qr.q, singular_values, u, rotated_head_, s)) {
    throw std::runtime_error{svd_failure_message};
  }
  // s is viewed as an n-by-1 matrix, so the whole rotated target, head and tail, goes through the
  // frequency rotation.
  rotate_into({s.data(), n, 1}, rotated_target_.data(), num_frequencies_);

  for (std::int64_t f = 0; f < num_frequencies_; ++f) {
    // For n = 6 and F = 4, f = 0 and f = 3 weigh 1 while f = 1 and f = 2 weigh 2. For n = 5 and F
    // = 3, only f = 0 weighs 1.
    frequency_weights_[f] = (0 < f && f < n - f) ? 2.0 : 1.0;
  }
}

std::unique_ptr<shared_penalty_evaluation> gcv_objective::make_shared_penalty_evaluation(
    std::int64_t k) const {
  return make_gcv_shared_penalty_evaluation(
      {num_rows_, rotated_head_, rotated_target_, frequency_weights_, xty_, r_factor_}, k);
}

n_array_view<const double, 2> gcv_objective::rotated_design() {
  // An empty cache means the matrix is not built yet, so the rotation runs once per object.
  if (rotated_design_.empty()) {
    // [S V^T; 0] column by column through one zero-padded column of n rows.
    scoped_allocator allocator;
    const std::int64_t m = rotated_head_.cols();
    const n_array_view<double, 1> column = scratch_vector<double>(allocator, num_rows_);
    // Rows past m stay zero across the loop because each pass overwrites only the first m entries.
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

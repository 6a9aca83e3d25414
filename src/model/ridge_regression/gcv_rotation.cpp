#include "model/ridge_regression/gcv_rotation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/lapack.h"
#include "common/numerics.h"
#include "common/qr_least_squares.h"
#include "common/scoped_allocator.h"
#include "common/scratch_memory.h"

namespace quarn::model::ridge_regression_detail {
namespace {

// A relative error that rounding in sums over `terms` entries stays below.
double rounding_bound(std::int64_t terms) {
  return 4.0 * static_cast<double>(terms + 1) * machine_epsilon;
}

// The end of the set of equal singular values that starts at `first`.
std::int64_t end_of_equal_values(n_array_view<const double, 1> singular_values,
                                 std::int64_t first, double gap) {
  std::int64_t end = first + 1;
  while (end < singular_values.size() && singular_values[end - 1] - singular_values[end] <= gap) {
    ++end;
  }
  return end;
}

// Rows [first, end) of head and entries of target, columns of u, turned to
// the eigenvectors of G_E diag(d^2) G_E^T, largest eigenvalue first.
bool turn_equal_values(std::int64_t first, std::int64_t end, n_array_view<double, 2> u,
                       n_array_view<double, 2> head, n_array_view<double, 1> target) {
  scoped_allocator allocator;
  const std::int64_t r = end - first;
  const std::int64_t m = head.cols();
  const n_array_view<double, 2> b = scratch_matrix<double>(allocator, r, r);
  std::fill(b.data(), b.data() + b.size(), 0.0);
  for (std::int64_t j = 0; j < m; ++j) {
    double d = 0.0;
    for (std::int64_t a = 0; a < r; ++a) d += head(first + a, j) * target[first + a];
    for (std::int64_t a = 0; a < r; ++a) {
      for (std::int64_t c = a; c < r; ++c) {
        b(c, a) += d * d * head(first + a, j) * head(first + c, j);
      }
    }
  }
  const n_array_view<double, 1> eigenvalues = scratch_vector<double>(allocator, r);
  if (lapack::syev(fill_mode::lower, static_cast<int>(r), b.data(), static_cast<int>(r),
                   eigenvalues.data()) != 0) {
    return false;
  }
  // z = the eigenvectors in descending order; rows Z^T G_E, entries Z^T c_E
  // and columns U_E Z.
  const auto turn_rows = [&](n_array_view<double, 2> rows, std::int64_t cols) {
    const n_array_view<double, 1> turned = scratch_vector<double>(allocator, r);
    for (std::int64_t j = 0; j < cols; ++j) {
      for (std::int64_t a = 0; a < r; ++a) {
        double sum = 0.0;
        for (std::int64_t c = 0; c < r; ++c) sum += b(c, r - 1 - a) * rows(first + c, j);
        turned[a] = sum;
      }
      for (std::int64_t a = 0; a < r; ++a) rows(first + a, j) = turned[a];
    }
  };
  turn_rows(head, m);
  turn_rows({target.data(), target.size(), 1}, 1);
  const n_array_view<double, 2> turned_u = scratch_matrix<double>(allocator, u.rows(), r);
  for (std::int64_t a = 0; a < r; ++a) {
    for (std::int64_t i = 0; i < u.rows(); ++i) {
      double sum = 0.0;
      for (std::int64_t c = 0; c < r; ++c) sum += u(i, first + c) * b(c, r - 1 - a);
      turned_u(i, a) = sum;
    }
  }
  for (std::int64_t a = 0; a < r; ++a) {
    std::copy_n(&turned_u(0, a), u.rows(), &u(0, first + a));
  }
  return true;
}

// +1 or -1 for a left singular vector u whose target component is within
// rounding of 0; neither rule looks at the columns.
double sign_from_singular_vector(n_array_view<const double, 1> u) {
  double cubes = 0.0;
  double absolute_cubes = 0.0;
  for (const double e : u) {
    cubes += e * e * e;
    absolute_cubes += std::abs(e * e * e);
  }
  if (std::abs(cubes) > rounding_bound(u.size()) * absolute_cubes) return cubes < 0.0 ? -1.0 : 1.0;
  const double large = 0.5 / std::sqrt(static_cast<double>(std::max<std::int64_t>(u.size(), 1)));
  for (const double e : u) {
    if (std::abs(e) >= large) return e < 0.0 ? -1.0 : 1.0;
  }
  return 1.0;
}

// Q [U e_t; 0], the left singular vector t of the design.
double sign_from_left_singular_vector(const householder_q& q, n_array_view<const double, 2> u,
                                      std::int64_t t, std::int64_t n) {
  scoped_allocator allocator;
  householder_q apply_q = q;
  apply_q.transposed = 1;
  const n_array_view<double, 1> padded = scratch_vector<double>(allocator, n);
  std::fill(padded.begin(), padded.end(), 0.0);
  std::copy_n(&u(0, t), u.rows(), padded.data());
  return sign_from_singular_vector(apply_qr_q_transpose(allocator, apply_q, padded));
}

void orient_singular_pairs(const householder_q& q, n_array_view<const double, 2> u,
                           std::int64_t rank, n_array_view<double, 2> head,
                           n_array_view<double, 1> target) {
  const std::int64_t n = target.size();
  const std::int64_t m = head.rows();
  const double tie = rounding_bound(n + m) * euclidean_norm(target);
  for (std::int64_t t = 0; t < rank; ++t) {
    const double sign = std::abs(target[t]) <= tie ? sign_from_left_singular_vector(q, u, t, n)
                        : target[t] < 0.0     ? -1.0
                                              : 1.0;
    if (sign < 0.0) {
      target[t] = -target[t];
      for (std::int64_t j = 0; j < m; ++j) head(t, j) = -head(t, j);
    }
  }
}

// The number of leading singular values (in descending order) above `negligible`.
std::int64_t count_above(n_array_view<const double, 1> singular_values, double negligible) {
  std::int64_t rank = 0;
  while (rank < singular_values.size() && singular_values[rank] > negligible) ++rank;
  return rank;
}

// Rows [rank, m) of S V^T: singular values within rounding of 0 span no
// direction of the columns (a constant column normalized to zeros, a copy of
// another), so their rows are rounding noise, and their singular vectors lie
// in the complement, in a basis the factorization chose from the column order.
void drop_null_rows(std::int64_t rank, n_array_view<double, 2> head) {
  for (std::int64_t j = 0; j < head.cols(); ++j) {
    for (std::int64_t t = rank; t < head.rows(); ++t) head(t, j) = 0.0;
  }
}

void collapse_complement(std::int64_t rank, n_array_view<double, 1> target) {
  const std::int64_t n = target.size();
  if (n <= rank) return;
  const n_array_view<double, 1> complement{target.data() + rank, n - rank};
  const double norm = euclidean_norm(complement);
  std::fill(complement.begin(), complement.end(), 0.0);
  complement[0] = norm;
}

}  // namespace

bool fix_rotation_choices(const householder_q& q, n_array_view<const double, 1> singular_values,
                          n_array_view<double, 2> u, n_array_view<double, 2> head,
                          n_array_view<double, 1> target) {
  const std::int64_t m = head.rows();
  const double gap = m > 0 ? rounding_bound(target.size() + m) * singular_values[0] : 0.0;
  const std::int64_t rank = count_above(singular_values, gap);
  for (std::int64_t first = 0; first < rank;) {
    const std::int64_t end = std::min(end_of_equal_values(singular_values, first, gap), rank);
    if (end - first > 1 && !turn_equal_values(first, end, u, head, target)) return false;
    first = end;
  }
  orient_singular_pairs(q, u, rank, head, target);
  drop_null_rows(rank, head);
  collapse_complement(rank, target);
  return true;
}

}  // namespace quarn::model::ridge_regression_detail

#include "model/ridge_regression/gcv_rotation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/blas.h"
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
std::int64_t end_of_equal_values(n_array_view<const double, 1> singular_values, std::int64_t first,
                                 double gap) {
  std::int64_t end = first + 1;
  while (end < singular_values.size() && singular_values[end - 1] - singular_values[end] <= gap) {
    ++end;
  }
  return end;
}

// Eigenvalues of G_E diag(d^2) G_E^T closer than this share of the largest
// are tied: rounding in that matrix turns the library's eigenvectors by
// machine_epsilon over the gap, so within the band they are as good as
// arbitrary, and outside it they hold to about 1e-8.
const double tie_share = std::sqrt(machine_epsilon);

// Columns [first, first + k) of the basis z of the set whose rows of head
// start at `set_first`, a tied eigenspace, turned to the design's own columns
// where k of them span it: row a of z^T G_E becomes sigma e_j for the a-th
// such column j, in descending order of d_j^2 (the eigenvalue order; `parts`
// = d). That basis permutes and changes sign with the columns, where the
// library's basis of a tied eigenspace follows their order; for orthogonal
// columns it keeps the hat matrix diagonal in the rows, so their order within
// a tie does not change the criterion. It is the orthogonal basis of the span
// nearest to the columns' own (the polar factor), so it moves continuously
// with the data. A span that no k columns lie in keeps the library's basis.
bool take_columns_as_basis(std::int64_t set_first, std::int64_t first, std::int64_t k,
                           double singular_value, n_array_view<const double, 2> head,
                           n_array_view<const double, 1> parts, n_array_view<double, 2> z) {
  scoped_allocator allocator;
  const std::int64_t r = z.rows();
  const std::int64_t m = head.cols();
  const n_array_view<double, 2> tied_z{&z(0, first), r, k};
  // Rows of the tied span: tied(a, j) = (z^T G_E)(first + a, j).
  const n_array_view<double, 2> tied = scratch_matrix<double>(allocator, k, m);
  blas::gemm(transpose::transpose, transpose::none, library_size(k), library_size(m),
             library_size(r), 1.0, tied_z.data(), leading_dimension(r), &head(set_first, 0),
             leading_dimension(head.rows()), 0.0, tied.data(), leading_dimension(k));
  // The columns that lie mostly in the span: the squared norm of a column's
  // direction there is 1 for a column in it, and these sum to k.
  const n_array_view<std::int64_t, 1> columns = scratch_vector<std::int64_t>(allocator, m);
  std::int64_t count = 0;
  double covered = 0.0;
  for (std::int64_t j = 0; j < m; ++j) {
    const double in_span = squared_norm(tied.column(j)) / (singular_value * singular_value);
    if (in_span > 0.5) {
      if (count == k) return true;
      columns[count++] = j;
      covered += in_span;
    }
  }
  if (count < k || covered < static_cast<double>(k) * (1.0 - tie_share)) return true;
  std::stable_sort(columns.begin(), columns.begin() + k, [&](std::int64_t i, std::int64_t j) {
    return parts[i] * parts[i] > parts[j] * parts[j];
  });

  // C = P S Q^T, the span's rows at those columns, and its polar factor
  // W = P Q^T; then W^T C = Q S Q^T is sigma I to rounding.
  const n_array_view<double, 2> c = scratch_matrix<double>(allocator, k, k);
  for (std::int64_t b = 0; b < k; ++b) std::copy_n(&tied(0, columns[b]), k, &c(0, b));
  const n_array_view<double, 1> singular = scratch_vector<double>(allocator, k);
  const n_array_view<double, 2> p = scratch_matrix<double>(allocator, k, k);
  const n_array_view<double, 2> qt = scratch_matrix<double>(allocator, k, k);
  if (lapack::gesdd(svd_job::all, c, singular, p, qt) != 0) return false;
  // W in the room of C, which gesdd destroyed.
  const n_array_view<double, 2> w = c;
  blas::gemm(transpose::none, transpose::none, 1.0, p, qt, 0.0, w);
  const n_array_view<double, 2> turned = scratch_matrix<double>(allocator, r, k);
  blas::gemm(transpose::none, transpose::none, 1.0, tied_z, w, 0.0, turned);
  std::copy(turned.data(), turned.data() + turned.size(), tied_z.data());
  return true;
}

// Rows [first, end) of head and entries of target, columns of u, turned to
// the eigenvectors of G_E diag(d^2) G_E^T, largest eigenvalue first; a tied
// eigenspace that the design's own columns span takes their basis.
bool turn_equal_values(std::int64_t first, std::int64_t end, double singular_value,
                       double negligible_component, n_array_view<double, 2> u,
                       n_array_view<double, 2> head, n_array_view<double, 1> target) {
  scoped_allocator allocator;
  const std::int64_t r = end - first;
  const std::int64_t m = head.cols();
  const n_array_view<double, 1> parts = scratch_vector<double>(allocator, m);
  const n_array_view<double, 2> b = scratch_matrix<double>(allocator, r, r);
  std::fill(b.data(), b.data() + b.size(), 0.0);
  for (std::int64_t j = 0; j < m; ++j) {
    double d = 0.0;
    for (std::int64_t a = 0; a < r; ++a) d += head(first + a, j) * target[first + a];
    parts[j] = d;
    for (std::int64_t a = 0; a < r; ++a) {
      for (std::int64_t c = a; c < r; ++c) {
        b(c, a) += d * d * head(first + a, j) * head(first + c, j);
      }
    }
  }
  const n_array_view<double, 1> eigenvalues = scratch_vector<double>(allocator, r);
  if (lapack::syev(fill_mode::lower, b, eigenvalues) != 0) return false;
  // z = the eigenvectors in descending order of their eigenvalues.
  const n_array_view<double, 2> z = scratch_matrix<double>(allocator, r, r);
  for (std::int64_t a = 0; a < r; ++a) std::copy_n(&b(0, r - 1 - a), r, &z(0, a));
  const auto descending = [&](std::int64_t a) { return eigenvalues[r - 1 - a]; };
  // An eigenvalue is sigma^4 times a squared part of the target at most, so
  // parts within rounding of 0 have eigenvalues below the square of that.
  const double floor = singular_value * singular_value * negligible_component;
  const double band = tie_share * std::max(descending(0), 0.0) + floor * floor;
  for (std::int64_t tied = 0; tied < r;) {
    std::int64_t tied_end = tied + 1;
    while (tied_end < r && descending(tied_end - 1) - descending(tied_end) <= band) ++tied_end;
    if (tied_end - tied > 1 &&
        !take_columns_as_basis(first, tied, tied_end - tied, singular_value, head, parts, z)) {
      return false;
    }
    tied = tied_end;
  }
  // Rows Z^T G_E, entries Z^T c_E and columns U_E Z.
  const auto turn_rows = [&](n_array_view<double, 2> rows, std::int64_t cols) {
    const n_array_view<double, 1> turned = scratch_vector<double>(allocator, r);
    for (std::int64_t j = 0; j < cols; ++j) {
      for (std::int64_t a = 0; a < r; ++a) {
        double sum = 0.0;
        for (std::int64_t c = 0; c < r; ++c) sum += z(c, a) * rows(first + c, j);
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
      for (std::int64_t c = 0; c < r; ++c) sum += u(i, first + c) * z(c, a);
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
                           std::int64_t rank, double tie, n_array_view<double, 2> head,
                           n_array_view<double, 1> target) {
  const std::int64_t n = target.size();
  const std::int64_t m = head.rows();
  for (std::int64_t t = 0; t < rank; ++t) {
    const double sign = std::abs(target[t]) <= tie ? sign_from_left_singular_vector(q, u, t, n)
                        : target[t] < 0.0          ? -1.0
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
  // A component of the target this small is rounding.
  const double negligible_component = rounding_bound(target.size() + m) * euclidean_norm(target);
  for (std::int64_t first = 0; first < rank;) {
    const std::int64_t end = std::min(end_of_equal_values(singular_values, first, gap), rank);
    if (end - first > 1 && !turn_equal_values(first, end, singular_values[first],
                                              negligible_component, u, head, target)) {
      return false;
    }
    first = end;
  }
  orient_singular_pairs(q, u, rank, negligible_component, head, target);
  drop_null_rows(rank, head);
  collapse_complement(rank, target);
  return true;
}

}  // namespace quarn::model::ridge_regression_detail

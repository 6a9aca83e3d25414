#pragma once

// Building blocks shared by the regularizer kinds: the per-variable
// hyperparameters, the per-variable loops of the dense operations with their
// finiteness status, and the one-pass construction of the sparse
// hyperparameter derivative matrices.

#include <cstdint>
#include <memory_resource>

#include "common/numerics.h"
#include "common/sparse_matrix.h"
#include "model/regularizer.h"
#include "model/smoothing_polynomial.h"
#include "model/variable_mapping.h"
#include "n_array/n_array.h"

namespace quarn::model::regularizer_detail {

// tau_v for every variable, the value of its group or its fixed value, in
// memory taken from `scratch`. group_values holds one value per group.
n_array_view<double, 1> expand_hyperparameters(const variable_mapping& mapping,
                                               n_array_view<const double, 1> group_values,
                                               std::pmr::memory_resource& scratch);

// `undefined` when an entry is NaN or beyond the largest finite double,
// otherwise `ok`.
regularizer_status finiteness_status(n_array_view<const double, 1> values) noexcept;

// The plain (uncompensated) sum of term(tau_v, w_v) over the weights.
template <class Term>
double sum_terms(n_array_view<const double, 1> tau, n_array_view<const double, 1> w, Term term) {
  double sum = 0.0;
  for (std::int64_t v = 0; v < w.size(); ++v) sum += term(tau[v], w[v]);
  return sum;
}

// out_v = term(tau_v, w_v) over the whole output, then its finiteness status.
template <class Term>
regularizer_status write_terms(n_array_view<const double, 1> tau, n_array_view<const double, 1> w,
                               n_array_view<double, 1> out, Term term) {
  for (std::int64_t v = 0; v < out.size(); ++v) out[v] = term(tau[v], w[v]);
  return finiteness_status(out);
}

// out_v = scale_v^2 s^(order)(w_v) for the second to fourth derivatives of
// the smoothed absolute value, 0.0 at or above the threshold where they
// vanish. `zero` without a scan when no weight lies below the threshold,
// otherwise the finiteness status.
regularizer_status write_smoothed_derivative_terms(const smoothed_absolute_value& s,
                                                   n_array_view<const double, 1> scale,
                                                   n_array_view<const double, 1> w,
                                                   n_array_view<double, 1> out, int order);

// The entry 2 s^(order)(w) * factor of a sparse row of a smoothed absolute
// value's hyperparameter; from the second order on only weights below the
// threshold have one.
inline double smoothed_row_entry(const smoothed_absolute_value& s, double w, int order,
                                 double factor) noexcept {
  if (order > 1 && !s.below_threshold(w)) return 0.0;
  return 2.0 * s.derivative(w, order) * factor;
}

// Builds a compressed-sparse-row matrix whose rows are produced in ascending
// order, into arrays sized once to an upper bound of the entry count.
class sparse_row_builder {
 public:
  sparse_row_builder(std::int64_t rows, std::int64_t cols, std::int64_t capacity);

  // Makes `row` the current one: it and every earlier row that has no
  // offset yet start at the current entry count.
  void start_row(std::int64_t row) noexcept;
  // Appends to the current row unless the value compares equal to 0.0 (a
  // NaN is stored).
  void append(std::int64_t column, double value) noexcept;
  // `zero` with `out` untouched when nothing was stored; otherwise moves the
  // matrix, with arrays of the exact size, into `out` and returns `ok`.
  regularizer_status finish(sparse_matrix& out);

 private:
  std::int64_t rows_;
  std::int64_t cols_;
  std::int64_t count_ = 0;
  std::int64_t rows_started_ = 0;
  n_array<double, 1> values_;
  n_array<std::int64_t, 1> column_indices_;
  n_array<std::int64_t, 1> row_offsets_;
};

// The sparse derivative matrices of the kinds with one hyperparameter per
// group and half: row_of(j) for j = 0..H-1 holds entry(j, v) for every member
// v of group j mod G, in member order. With no groups nothing is allocated
// and the result is `zero`.
template <class RowOf, class Entry>
regularizer_status build_group_rows(const variable_mapping& mapping,
                                    std::int64_t num_hyperparameters, std::int64_t rows,
                                    RowOf row_of, Entry entry, sparse_matrix& out) {
  const auto num_groups = static_cast<std::int64_t>(mapping.groups.size());
  if (num_groups == 0) return regularizer_status::zero;
  const std::int64_t capacity =
      (num_hyperparameters / num_groups) * (mapping.num_variables - mapping.num_fixed);
  sparse_row_builder builder{rows, mapping.num_variables, capacity};
  for (std::int64_t j = 0; j < num_hyperparameters; ++j) {
    builder.start_row(row_of(j));
    for (const long v : mapping.group(j % num_groups)) builder.append(v, entry(j, v));
  }
  return builder.finish(out);
}

// A Jacobian: one row per hyperparameter.
template <class Entry>
regularizer_status build_jacobian_rows(const variable_mapping& mapping,
                                       std::int64_t num_hyperparameters, Entry entry,
                                       sparse_matrix& out) {
  return build_group_rows(
      mapping, num_hyperparameters, num_hyperparameters, [](std::int64_t j) { return j; }, entry,
      out);
}

// A packed second derivative in which only the pairs (j, j) have entries.
template <class Entry>
regularizer_status build_packed_diagonal_rows(const variable_mapping& mapping,
                                              std::int64_t num_hyperparameters, Entry entry,
                                              sparse_matrix& out) {
  return build_group_rows(
      mapping, num_hyperparameters, packed_pair_count(num_hyperparameters),
      [num_hyperparameters](std::int64_t j) {
        return packed_pair_index(j, j, num_hyperparameters);
      },
      entry, out);
}

}  // namespace quarn::model::regularizer_detail

/*
 * Carries the non-template helpers that the regularizer kinds share: group values become one
 * hyperparameter per variable, dense outputs get a finiteness status, and sparse hyperparameter
 * derivatives are assembled row by row. The row builder writes into arrays sized to an upper bound
 * while rows arrive in ascending order. finish trims those arrays and moves them into the
 * sparse_matrix, after which the builder holds only moved-from arrays and is not reused.
 */
#include "model/regularizer_terms.h"

#include <utility>

#include "common/scratch_memory.h"

namespace quarn::model::regularizer_detail {

namespace {

// A copy of the first `count` entries in an array of exactly that size.
template <class T>
n_array<T, 1> exact_copy(const n_array<T, 1>& source, std::int64_t count) {
  n_array<T, 1> copy{count};
  for (std::int64_t i = 0; i < count; ++i) copy[i] = source[i];
  return copy;
}

}  // namespace

n_array_view<double, 1> expand_hyperparameters(const variable_mapping& mapping,
                                               n_array_view<const double, 1> group_values,
                                               std::pmr::memory_resource& scratch) {
  const auto tau = scratch_vector<double>(scratch, mapping.num_variables);
  mapping.expand(group_values, tau);
  return tau;
}

regularizer_status finiteness_status(n_array_view<const double, 1> values) noexcept {
  for (const double value : values) {
    if (!is_finite(value)) return regularizer_status::undefined;
  }
  return regularizer_status::ok;
}

regularizer_status write_smoothed_derivative_terms(const smoothed_absolute_value& s,
                                                   n_array_view<const double, 1> scale,
                                                   n_array_view<const double, 1> w,
                                                   n_array_view<double, 1> out, int order) {
  std::int64_t below = 0;
  for (std::int64_t v = 0; v < out.size(); ++v) {
    // Only weights below the threshold get a nonzero term. The others get 0.0, so every output
    // entry is defined even when the status is zero.
    if (s.below_threshold(w[v])) {
      out[v] = scale[v] * scale[v] * s.derivative(w[v], order);
      ++below;
    } else {
      out[v] = 0.0;
    }
  }
  // The count lets the all-above case return zero without a finiteness scan. For example, w = {3,
  // 4} with a threshold of 1 writes {0, 0} and returns zero.
  return below == 0 ? regularizer_status::zero : finiteness_status(out);
}

sparse_row_builder::sparse_row_builder(std::int64_t rows, std::int64_t cols, std::int64_t capacity)
    : rows_{rows},
      cols_{cols},
      values_{capacity},
      column_indices_{capacity},
      row_offsets_{rows + 1} {}

void sparse_row_builder::start_row(std::int64_t row) noexcept {
  // Offsets of skipped rows are filled too. Starting row 0, appending two entries, then starting
  // row 3 sets offsets 1, 2 and 3 to 2, which leaves rows 1 and 2 empty. Starting an already
  // started row changes nothing.
  for (; rows_started_ <= row; ++rows_started_) row_offsets_[rows_started_] = count_;
}

void sparse_row_builder::append(std::int64_t column, double value) noexcept {
  if (value == 0.0) return;
  values_[count_] = value;
  column_indices_[count_] = column;
  ++count_;
}

regularizer_status sparse_row_builder::finish(sparse_matrix& out) {
  // Returning before start_row leaves out untouched, and the builder's arrays are never moved.
  if (count_ == 0) return regularizer_status::zero;
  start_row(rows_);  // the remaining rows and the final offset
  // The capacity is only an upper bound. Trimming makes the value and column index arrays exactly
  // count_ long before they are handed over.
  if (count_ < values_.size()) {
    values_ = exact_copy(values_, count_);
    column_indices_ = exact_copy(column_indices_, count_);
  }
  out = sparse_matrix{rows_, cols_, std::move(values_), std::move(column_indices_),
                      std::move(row_offsets_)};
  return regularizer_status::ok;
}

}  // namespace quarn::model::regularizer_detail

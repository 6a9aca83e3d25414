/*
 * Lets a search run over one variable per group while the wrapped objective sees every inner
 * variable. Each compute call expands the outer point y into x with x[i] = y[mapping_[i]] and asks
 * the inner objective at x. Only when that call succeeds are the inner gradient and Hessian folded
 * back onto the groups with compensated sums. Scratch arrays come from a scoped_allocator local to
 * each call, so they live only until that call returns.
 */
#include "optimization/grouped_variable_objective.h"

#include <algorithm>
#include <utility>

#include "common/numerics.h"
#include "common/scoped_allocator.h"

namespace quarn {

grouped_variable_objective::grouped_variable_objective(
    n_array<std::int64_t, 1> mapping, std::shared_ptr<second_order_objective> inner) noexcept
    : mapping_{std::move(mapping)}, inner_{std::move(inner)} {}

void grouped_variable_objective::expand_point(point_view y,
                                              n_array_view<double, 1> x) const noexcept {
  // The loop runs over x's entries, so mapping_ needs at least x.size() entries and each one must
  // index y; with mapping {0, 0, 1} and y = {a, b}, x becomes {a, a, b}.
  for (std::int64_t i = 0; i < x.size(); ++i) x[i] = y[mapping_[i]];
}

n_array<double, 1> grouped_variable_objective::expanded_point(
    point_view y, std::pmr::memory_resource* resource) const {
  // inner_size() is the mapping's length, so x has one entry per inner variable.
  n_array<double, 1> x{inner_size(), resource};
  expand_point(y, x);
  return x;
}

bool grouped_variable_objective::compute_value(point_view y, double* value) {
  // Value-only evaluations take their point from the default resource.
  const n_array<double, 1> x = expanded_point(y, std::pmr::get_default_resource());
  return inner_->compute_value(x, value);
}

bool grouped_variable_objective::compute_gradient(point_view y, gradient_view gradient) {
  scoped_allocator allocator;
  const n_array<double, 1> x = expanded_point(y, &allocator);
  n_array<double, 1> inner_gradient{inner_size(), &allocator};
  const bool defined = inner_->compute_gradient(x, inner_gradient);
  // On failure the outer gradient is not written and keeps whatever the caller left in it.
  if (defined) reduce_gradient(inner_gradient, gradient);
  return defined;
}

bool grouped_variable_objective::compute_value_and_gradient(point_view y, double* value,
                                                            gradient_view gradient) {
  scoped_allocator allocator;
  const n_array<double, 1> x = expanded_point(y, &allocator);
  n_array<double, 1> inner_gradient{inner_size(), &allocator};
  const bool defined = inner_->compute_value_and_gradient(x, value, inner_gradient);
  if (defined) reduce_gradient(inner_gradient, gradient);
  return defined;
}

bool grouped_variable_objective::compute_hessian(point_view y, hessian_view hessian) {
  scoped_allocator allocator;
  const n_array<double, 1> x = expanded_point(y, &allocator);
  n_array<double, 2> inner_hessian{inner_size(), inner_size(), &allocator};
  const bool defined = inner_->compute_hessian(x, inner_hessian);
  if (defined) reduce_hessian(inner_hessian, hessian);
  return defined;
}

bool grouped_variable_objective::compute_gradient_and_hessian(point_view y, gradient_view gradient,
                                                              hessian_view hessian) {
  scoped_allocator allocator;
  const n_array<double, 1> x = expanded_point(y, &allocator);
  n_array<double, 1> inner_gradient{inner_size(), &allocator};
  n_array<double, 2> inner_hessian{inner_size(), inner_size(), &allocator};
  const bool defined = inner_->compute_gradient_and_hessian(x, inner_gradient, inner_hessian);
  if (defined) {
    reduce_gradient(inner_gradient, gradient);
    reduce_hessian(inner_hessian, hessian);
  }
  return defined;
}

bool grouped_variable_objective::compute_value_gradient_hessian(point_view y, double* value,
                                                                gradient_view gradient,
                                                                hessian_view hessian) {
  scoped_allocator allocator;
  const n_array<double, 1> x = expanded_point(y, &allocator);
  n_array<double, 1> inner_gradient{inner_size(), &allocator};
  n_array<double, 2> inner_hessian{inner_size(), inner_size(), &allocator};
  const bool defined =
      inner_->compute_value_gradient_hessian(x, value, inner_gradient, inner_hessian);
  if (defined) {
    reduce_gradient(inner_gradient, gradient);
    reduce_hessian(inner_hessian, hessian);
  }
  return defined;
}

void grouped_variable_objective::on_trial_point(point_view y) {
  // The inner objective gets the group mapping and the unexpanded point, so it can tell which
  // inner entries share one value.
  inner_->on_trial_point_grouped(mapping_, y);
}

void grouped_variable_objective::reduce_gradient(const_gradient_view inner,
                                                 gradient_view outer) const {
  scoped_allocator allocator;
  // By the chain rule, the gradient for group c is the sum of the inner gradient over the
  // variables mapped to c: mapping {0, 0, 1} with inner gradient {1, 2, 3} gives {3, 3}.
  const std::int64_t k = outer.size();
  n_array<compensated_accumulator, 1> totals{k, &allocator};
  // Every accumulator starts at zero, so a group that no inner variable maps to gets 0.
  std::fill(totals.begin(), totals.end(), compensated_accumulator{});
  for (std::int64_t i = 0; i < inner.size(); ++i) {
    compensated_accumulate(totals[mapping_[i]], inner[i]);
  }
  for (std::int64_t c = 0; c < k; ++c) outer[c] = totals[c].total();
}

void grouped_variable_objective::reduce_hessian(const_hessian_view inner,
                                                hessian_view outer) const {
  scoped_allocator allocator;
  const std::int64_t k = outer.rows();
  const std::int64_t n = inner.rows();
  n_array<compensated_accumulator, 2> totals{k, k, &allocator};
  std::fill(totals.begin(), totals.end(), compensated_accumulator{});
  // Only the inner lower triangle is read (row j >= column i). Each entry lands in the outer lower
  // triangle at (max(a, b), min(a, b)), so for two different groups each unordered pair is counted
  // once, as the full sum needs.
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t b = mapping_[i];
    for (std::int64_t j = i; j < n; ++j) {
      const std::int64_t a = mapping_[j];
      // An off-diagonal entry inside one group stands for itself and its
      // mirror image in the upper triangle.
      const double weight = a == b && j != i ? 2.0 : 1.0;
      compensated_accumulate(totals(std::max(a, b), std::min(a, b)), weight * inner(j, i));
    }
  }
  for (std::int64_t c = 0; c < k; ++c) {
    // Only the outer lower triangle is written. With mapping {0, 0} and inner lower triangle 1, 2,
    // 3, the result is 1 + 2*2 + 3 = 8, the sum of all four entries.
    for (std::int64_t r = c; r < k; ++r) outer(r, c) = totals(r, c).total();
  }
}

}  // namespace quarn

/*
 * Builds, once per design, the pieces from which the kernel form assembles K at any
 * hyperparameters: one Gram X_k X_k^T per group, one Gram of the fixed penalized columns with each
 * column divided by its own penalty, and a copy of the unpenalized columns. form_kernel then only
 * adds the group Grams, weighted by 1/lambda_k, onto the fixed Gram. weights maps a fitted (alpha,
 * beta) back to one weight per variable. The constructor and weights walk the unpenalized
 * variables in the same ascending order, which keeps each entry of beta matched to its column.
 */
#include "model/linear_linked_regression/detail/kernel_design.h"

#include <algorithm>
#include <cmath>

#include "common/blas.h"
#include "common/numerics.h"
#include "common/scoped_allocator.h"
#include "common/scratch_memory.h"
#include "model/linear_linked_regression/detail/dense_products.h"

namespace quarn::model::linear_linked_regression_detail {

namespace {

using matrix_view = n_array_view<double, 2>;

// The penalty of a fixed value c, c^2.
double fixed_penalty(double value) noexcept { return value * value; }

// The lower triangle of out (n x n) += sum over the listed columns v of
// x_v x_v^T / divisor_v (no divisors: 1), as rank-k updates over blocks of
// columns; a block of consecutive undivided columns is read in place.
void add_column_grams(n_array_view<const double, 2> X, const std::vector<long>& columns,
                      const std::vector<double>& divisors, matrix_view out) {
  const std::int64_t n = X.rows();
  const auto count = static_cast<std::int64_t>(columns.size());
  if (n == 0 || count == 0) return;
  constexpr std::int64_t block_doubles = std::int64_t{1} << 19;
  // Each block holds at most 2^19 doubles: for n = 1000 the width is 524, so 2000 columns go as
  // blocks of 524, 524, 524 and 428; when n alone exceeds the budget the width is still 1.
  const std::int64_t width = std::clamp<std::int64_t>(block_doubles / n, 1, count);
  scoped_allocator allocator;
  const auto block = scratch_matrix<double>(allocator, n, width);
  for (std::int64_t first = 0; first < count; first += width) {
    const std::int64_t size = std::min(width, count - first);
    const double* source = block.data();
    // The block is read in place only without divisors and only when its first and last listed
    // variables lie exactly size - 1 apart, as for a run 7, 8, 9; X is then read as column-major
    // with leading dimension n.
    if (divisors.empty() && columns[first + size - 1] - columns[first] == size - 1) {
      source = X.data() + columns[first] * n;
    } else {
      for (std::int64_t c = 0; c < size; ++c) {
        // Scaling a column by 1/sqrt(divisor) makes its rank-one term x x^T / divisor.
        const double factor = divisors.empty() ? 1.0 : 1.0 / std::sqrt(divisors[first + c]);
        const auto column = X.column(columns[first + c]);
        for (std::int64_t i = 0; i < n; ++i) block(i, c) = factor * column[i];
      }
    }
    // syrk adds into out (beta 1) and writes only the lower triangle, so out must start at zero.
    blas::syrk(fill_mode::lower, transpose::none, 1.0, {source, n, size}, 1.0, out);
  }
}

n_array<double, 2> gram_of(n_array_view<const double, 2> X, const std::vector<long>& columns,
                           const std::vector<double>& divisors) {
  n_array<double, 2> gram{X.rows(), X.rows()};
  // The zero fill is needed because add_column_grams accumulates; mirroring then fills the upper
  // triangle, since form_kernel adds whole arrays element by element.
  std::fill(gram.begin(), gram.end(), 0.0);
  add_column_grams(X, columns, divisors, gram);
  mirror_lower_triangle(gram);
  return gram;
}

}  // namespace

bool kernel_design::serves(const variable_mapping& mapping) noexcept {
  return std::all_of(mapping.fixed.begin(), mapping.fixed.end(), [](const auto& entry) {
    const double penalty = fixed_penalty(entry.value);
    // A fixed value whose square underflows to 0, such as 1e-200, counts as unpenalized here and
    // wherever fixed_penalty is used; one whose square or reciprocal of the square overflows, such
    // as 1e200 or 1e-160, is refused.
    return penalty == 0.0 || (is_finite(penalty) && is_finite(1.0 / penalty));
  });
}

std::int64_t kernel_design::count_unpenalized(const variable_mapping& mapping) noexcept {
  std::int64_t count = 0;
  for (const auto& entry : mapping.fixed) {
    if (fixed_penalty(entry.value) == 0.0)
      count += static_cast<std::int64_t>(entry.variables.size());
  }
  return count;
}

kernel_design::kernel_design(const variable_mapping& mapping, n_array_view<const double, 2> X)
    : X_{X},
      group_of_(static_cast<std::size_t>(mapping.num_variables), -1),
      fixed_penalty_(static_cast<std::size_t>(mapping.num_variables), 0.0) {
  // Variables in no group keep -1, which weights reads as fixed.
  for (std::size_t k = 0; k < mapping.groups.size(); ++k) {
    for (const long v : mapping.groups[k]) group_of_[v] = static_cast<std::int64_t>(k);
  }
  std::vector<long> penalized;
  std::vector<double> penalties;
  std::vector<long> unpenalized;
  for (const auto& entry : mapping.fixed) {
    const double penalty = fixed_penalty(entry.value);
    for (const long v : entry.variables) {
      fixed_penalty_[v] = penalty;
      if (penalty == 0.0) {
        unpenalized.push_back(v);
      } else {
        penalized.push_back(v);
        penalties.push_back(penalty);
      }
    }
  }

  grams_.reserve(mapping.groups.size());
  // Group columns go in undivided: their penalty varies with theta and is applied per call in
  // form_kernel.
  for (const auto& members : mapping.groups) grams_.push_back(gram_of(X, members, {}));
  // penalties runs parallel to penalized, so each column is divided by its own lambda_v; without
  // penalized fixed variables fixed_gram_ stays empty.
  if (!penalized.empty()) fixed_gram_ = gram_of(X, penalized, penalties);

  // Sorting fixes the columns of X_u in ascending variable order, the order in which weights hands
  // out the entries of beta.
  std::sort(unpenalized.begin(), unpenalized.end());
  unpenalized_ = n_array<double, 2>{X.rows(), static_cast<std::int64_t>(unpenalized.size())};
  for (std::size_t c = 0; c < unpenalized.size(); ++c) {
    const auto column = X.column(unpenalized[c]);
    std::copy(column.begin(), column.end(),
              unpenalized_.view().column(static_cast<std::int64_t>(c)).data());
  }
}

bool kernel_design::form_kernel(n_array_view<const double, 1> lambda, matrix_view out) const {
  // Starting from the fixed Gram, or from zeros, means the fixed terms cost nothing per theta.
  if (fixed_gram_.size() > 0) {
    std::copy(fixed_gram_.begin(), fixed_gram_.end(), out.data());
  } else {
    std::fill(out.data(), out.data() + out.size(), 0.0);
  }
  for (std::int64_t k = 0; k < groups(); ++k) {
    // A lambda_k of 0 gives an infinite factor and so infinite or NaN entries, which the check
    // below reports as false.
    const double factor = 1.0 / lambda[k];
    const double* gram = grams_[k].data();
    for (std::int64_t e = 0; e < out.size(); ++e) out.data()[e] += factor * gram[e];
  }
  return std::all_of(out.data(), out.data() + out.size(), [](double e) { return is_finite(e); });
}

void kernel_design::weights(n_array_view<const double, 1> lambda,
                            n_array_view<const double, 1> alpha, n_array_view<const double, 1> beta,
                            n_array_view<double, 1> out) const {
  const std::int64_t n = X_.rows();
  const std::int64_t p = X_.cols();
  if (p == 0) return;
  if (n == 0) {
    std::fill(out.begin(), out.end(), 0.0);
  } else {
    // X^T alpha gives x_v^T alpha for every variable in one product; the loop then divides the
    // penalized ones by their lambda_v.
    blas::gemv(transpose::transpose, 1.0, X_, alpha, 0.0, out);
  }
  std::int64_t next_unpenalized = 0;
  for (std::int64_t v = 0; v < p; ++v) {
    const std::int64_t g = group_of_[v];
    const double penalty = g >= 0 ? lambda[g] : fixed_penalty_[v];
    // Walking v upward consumes beta in the ascending order of the unpenalized columns.
    out[v] = penalty > 0.0 ? out[v] / penalty : beta[next_unpenalized++];
  }
}

}  // namespace quarn::model::linear_linked_regression_detail

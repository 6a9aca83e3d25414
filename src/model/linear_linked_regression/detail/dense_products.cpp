#include "model/linear_linked_regression/detail/dense_products.h"

#include <algorithm>
#include <cmath>

#include "common/blas.h"
#include "common/scoped_allocator.h"
#include "common/scratch_memory.h"

namespace quarn::model::linear_linked_regression_detail {

namespace {

// The lower triangle of a p x p matrix scaled by beta; beta 0 clears it.
void scale_lower_triangle(double beta, n_array_view<double, 2> out) {
  for (std::int64_t k = 0; k < out.cols(); ++k) {
    for (std::int64_t j = k; j < out.rows(); ++j) out(j, k) = beta == 0.0 ? 0.0 : beta * out(j, k);
  }
}

// block(i, k) = factors[i] x_(first + i),k for the rows of one block.
void scale_rows(n_array_view<const double, 2> X, std::int64_t first,
                n_array_view<const double, 1> factors, n_array_view<double, 2> block) {
  for (std::int64_t k = 0; k < X.cols(); ++k) {
    const double* column = X.data() + first + k * X.rows();
    double* target = block.data() + k * block.rows();
    for (std::int64_t i = 0; i < factors.size(); ++i) target[i] = factors[i] * column[i];
  }
}

}  // namespace

std::int64_t row_block_size(std::int64_t n, std::int64_t p) noexcept {
  constexpr std::int64_t block_doubles = std::int64_t{1} << 19;
  return std::clamp<std::int64_t>(block_doubles / std::max<std::int64_t>(p, 1), 1,
                                  std::max<std::int64_t>(n, 1));
}

void weighted_gram(n_array_view<const double, 2> X, n_array_view<const double, 1> d,
                   n_array_view<double, 2> block, double beta, n_array_view<double, 2> out) {
  const std::int64_t n = X.rows();
  const std::int64_t p = X.cols();
  if (p == 0) return;
  if (n == 0) {
    scale_lower_triangle(beta, out);
    return;
  }
  // NaN weights take the general product, so that they reach the result.
  const bool nonnegative = std::all_of(d.begin(), d.end(), [](double e) { return e >= 0.0; });
  scoped_allocator allocator;
  const auto factors = scratch_vector<double>(allocator, std::min(block.rows(), n));
  for (std::int64_t first = 0; first < n; first += block.rows()) {
    const std::int64_t rows = std::min(block.rows(), n - first);
    const auto block_factors = factors.subview(0, rows);
    for (std::int64_t i = 0; i < rows; ++i) {
      block_factors[i] = nonnegative ? std::sqrt(d[first + i]) : d[first + i];
    }
    scale_rows(X, first, block_factors, block);
    const double block_beta = first == 0 ? beta : 1.0;
    if (nonnegative) {
      blas::syrk<double>(fill_mode::lower, transpose::transpose, static_cast<int>(p),
                         static_cast<int>(rows), 1.0, block.data(), leading_dimension(block.rows()),
                         block_beta, out.data(), leading_dimension(out.rows()));
    } else {
      blas::gemmt<double>(fill_mode::lower, transpose::transpose, transpose::none,
                          static_cast<int>(p), static_cast<int>(rows), 1.0, X.data() + first,
                          leading_dimension(n), block.data(), leading_dimension(block.rows()),
                          block_beta, out.data(), leading_dimension(out.rows()));
    }
  }
}

void quadratic_forms(n_array_view<const double, 2> X, n_array_view<const double, 2> M, double scale,
                     n_array_view<double, 2> halved, n_array_view<double, 2> block,
                     n_array_view<double, 1> out) {
  const std::int64_t n = X.rows();
  const std::int64_t p = X.cols();
  if (p == 0) {
    std::fill(out.begin(), out.end(), 0.0);
    return;
  }
  for (std::int64_t k = 0; k < p; ++k) {
    halved(k, k) = 0.5 * M(k, k);
    for (std::int64_t j = k + 1; j < p; ++j) halved(j, k) = M(j, k);
  }
  const int ld_block = leading_dimension(block.rows());
  for (std::int64_t first = 0; first < n; first += block.rows()) {
    const std::int64_t rows = std::min(block.rows(), n - first);
    for (std::int64_t k = 0; k < p; ++k) {
      const double* column = X.data() + first + k * n;
      std::copy(column, column + rows, block.data() + k * block.rows());
    }
    // block := block T, the rows x_i^T T.
    blas::trmm<double>(side::right, fill_mode::lower, transpose::none, diagonal_fill::non_unit,
                       static_cast<int>(rows), static_cast<int>(p), 1.0, halved.data(),
                       leading_dimension(p), block.data(), ld_block);
    const auto sums = out.subview(first, rows);
    std::fill(sums.begin(), sums.end(), 0.0);
    for (std::int64_t k = 0; k < p; ++k) {
      const double* column = X.data() + first + k * n;
      const double* product = block.data() + k * block.rows();
      for (std::int64_t i = 0; i < rows; ++i) sums[i] += product[i] * column[i];
    }
    for (double& e : sums) e *= 2.0 * scale;
  }
}

}  // namespace quarn::model::linear_linked_regression_detail

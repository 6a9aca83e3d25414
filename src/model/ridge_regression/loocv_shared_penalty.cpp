/*
 * Evaluates the leave-one-out error, with its first two derivatives, along a single penalty t
 * shared by the first k columns of the basis. The constructor forms Y = X E once and pads its rows
 * with zeros to whole blocks. It also folds the columns from k on, which do not depend on t, into
 * per-row leverages and fitted values. Each evaluate streams the k penalized columns through
 * block_sums block by block, adds those fixed parts and accumulates every row's leave-one-out
 * terms. Rows whose leverage is flagged as cancelling also feed an error bound, which decides
 * whether the sum is defined.
 */
#include "model/ridge_regression/loocv_shared_penalty.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "common/blas.h"
#include "common/large_matrix.h"
#include "common/scoped_allocator.h"
#include "common/scratch_memory.h"
#include "model/ridge_regression/hat_matrix.h"
#include "model/ridge_regression/ridge_algebra.h"

namespace quarn::model::ridge_regression_detail {
namespace {

// Rows per pass: the block's sums stay in the first-level cache while the
// columns of Y stream through. Y is stored with its rows padded by zeros to
// whole blocks, so every pass has the same length and runs on vectors.
constexpr std::int64_t block_rows = 256;

// Rounds up to a multiple of block_rows: 300 rows give (300 + 255) / 256 * 256 = 512, 256 rows
// give 256, and 0 rows give 0.
std::int64_t padded_rows(std::int64_t rows) {
  return (rows + block_rows - 1) / block_rows * block_rows;
}

// Over a block of rows, the penalized parts of the leverages and of the
// fitted values with their two t-derivatives:
//   leverage[c][i] = sum_j Y(i, j)^2 C(j, c)
//   fitted[c][i]   = sum_j Y(i, j) a_j C(j, c)
struct block_sums {
  double leverage[3][block_rows];
  double fitted[3][block_rows];

  // Zeroes all six sums, then adds one column of Y at a time, so each column is read once per
  // block. &y(first, j) starts a contiguous run of rows, because Y is stored column by column with
  // the padded row count as stride.
  void compute(n_array_view<const double, 2> y, std::int64_t first,
               n_array_view<const double, 2> coefficients,
               n_array_view<const double, 2> weighted_coefficients) {
    for (auto* sums : {leverage, fitted}) {
      for (std::int64_t c = 0; c < 3; ++c) std::fill_n(sums[c], block_rows, 0.0);
    }
    for (std::int64_t j = 0; j < y.cols(); ++j) {
      add_column(&y(first, j), coefficients(j, 0), coefficients(j, 1), coefficients(j, 2),
                 weighted_coefficients(j, 0), weighted_coefficients(j, 1),
                 weighted_coefficients(j, 2));
    }
  }

  void add_column(const double* __restrict column, double c0, double c1, double c2, double a0,
                  double a1, double a2) {
    // Always covers a full block, even the last one: the zero padding keeps these reads inside the
    // matrix, and the caller ignores rows past n.
    for (std::int64_t i = 0; i < block_rows; ++i) {
      const double value = column[i];
      const double square = value * value;
      leverage[0][i] += square * c0;
      leverage[1][i] += square * c1;
      leverage[2][i] += square * c2;
      fitted[0][i] += value * a0;
      fitted[1][i] += value * a1;
      fitted[2][i] += value * a2;
    }
  }
};

}  // namespace

loocv_shared_penalty_evaluation::loocv_shared_penalty_evaluation(
    n_array_view<const double, 2> design, n_array_view<const double, 1> target,
    n_array_view<const double, 1> xty, n_array_view<const double, 2> r_factor,
    shared_penalty_basis&& basis)
    : shared_penalty_evaluation{r_factor, xty, basis},
      projected_design_{make_large_matrix(padded_rows(design.rows()), design.cols())},
      target_{target.size()},
      unpenalized_leverages_{design.rows()},
      unpenalized_fitted_{design.rows()} {
  const std::int64_t n = design.rows();
  const std::int64_t m = design.cols();
  const std::int64_t k = squared_singular_values().size();
  const n_array_view<const double, 2> e = transform();
  std::copy(target.begin(), target.end(), target_.begin());
  // The padded row count is the leading dimension, so gemm fills only the first n rows of each
  // column and the loop below zeroes the rest.
  const std::int64_t rows = projected_design_.rows();
  blas::gemm(transpose::none, transpose::none, library_size(n), library_size(m), library_size(m),
             1.0, design.data(), leading_dimension(n), e.data(), leading_dimension(m), 0.0,
             projected_design_.data(), leading_dimension(rows));
  for (std::int64_t j = 0; j < m; ++j) {
    double* column = projected_design_.data() + j * rows;
    std::fill(column + n, column + rows, 0.0);
  }
  std::fill(unpenalized_leverages_.begin(), unpenalized_leverages_.end(), 0.0);
  std::fill(unpenalized_fitted_.begin(), unpenalized_fitted_.end(), 0.0);
  // Columns k to m - 1 do not change with t, so their share of each row's leverage (the sum of
  // squares) and fitted value (products with the projected target) is summed once here.
  for (std::int64_t l = k; l < m; ++l) {
    const double weight = projected_target()[l];
    for (std::int64_t i = 0; i < n; ++i) {
      const double p = projected_design_(i, l);
      unpenalized_leverages_[i] += p * p;
      unpenalized_fitted_[i] += p * weight;
    }
  }
}

criterion_along_penalty loocv_shared_penalty_evaluation::evaluate(
    double t, n_array_view<const double, 2> coefficients,
    n_array_view<const double, 2> weighted_coefficients) {
  const std::int64_t n = target_.size();
  const std::int64_t k = coefficients.rows();
  // The first k columns of Y over all padded rows, with the same column stride.
  const n_array_view<const double, 2> y{projected_design_.data(), projected_design_.rows(), k};
  block_sums block;
  criterion_along_penalty sums;
  scoped_allocator allocator;
  std::optional<basis_rounding> rounding;  // made at the first row that cancels
  const n_array_view<double, 1> projected_row =
      scratch_vector<double>(allocator, projected_design_.cols());
  // 1 - h and the leave-one-out residual of the rows that cancel.
  const n_array_view<double, 1> complements = scratch_vector<double>(allocator, n);
  const n_array_view<double, 1> residuals = scratch_vector<double>(allocator, n);
  cancellation_error_bound error{allocator, n};
  for (std::int64_t first = 0; first < n; first += block_rows) {
    const std::int64_t length = std::min(block_rows, n - first);
    block.compute(y, first, coefficients, weighted_coefficients);
    for (std::int64_t i = 0; i < length; ++i) {
      const std::int64_t row = first + i;
      const double leverage = unpenalized_leverages_[row] + block.leverage[0][i];
      const double fitted = unpenalized_fitted_[row] + block.fitted[0][i];
      const double d = 1.0 - leverage;
      const double e = target_[row] - fitted;
      // Only flagged rows record their 1 - h and leave-one-out residual and add to the error
      // bound, each with weight 1.
      if (cancellation_error_bound::cancels(leverage)) {
        if (!rounding) rounding.emplace(allocator, *this, t, coefficients);
        // ||diag(1/q, 1) E^T x||^2, whose penalized part is dh/dt / (-2 t).
        const double shrunk =
            std::max(block.leverage[1][i] / (-2.0 * t), 0.0) + unpenalized_leverages_[row];
        complements[row] = d;
        residuals[row] = e / d;
        error.add(row, d, term_rounding(1.0, e / d, d, rounding->bound(shrunk, leverage)));
      }
      // Every row, flagged or not, adds its value and t-derivative terms with weight 1, from d = 1
      // - h, the residual e and the block's first- and second-derivative sums.
      add_leave_one_out_terms(d, block.leverage[1][i], block.leverage[2][i], e, block.fitted[1][i],
                              block.fitted[2][i], 1.0, sums);
    }
  }
  // Copies the full row, all m columns, into contiguous scratch. It reads complements and
  // residuals, which hold values only for rows passed to error.add, and it dereferences rounding,
  // which exists only once such a row has been seen.
  const auto estimate = [&](std::int64_t row) {
    for (std::int64_t j = 0; j < projected_row.size(); ++j) {
      projected_row[j] = projected_design_(row, j);
    }
    return term_rounding(1.0, residuals[row], complements[row], rounding->row(projected_row));
  };
  // The criterion counts as defined only when the bound finds that the sum has kept its digits.
  sums.defined = error.keeps_digits(sums.value, estimate);
  return sums;
}

std::unique_ptr<shared_penalty_evaluation> make_loocv_shared_penalty_evaluation(
    n_array_view<const double, 2> design, n_array_view<const double, 1> target,
    n_array_view<const double, 1> xty, n_array_view<const double, 2> r_factor, std::int64_t k) {
  std::optional<shared_penalty_basis> basis = make_shared_penalty_basis(r_factor, k);
  if (!basis) return nullptr;
  return std::make_unique<loocv_shared_penalty_evaluation>(design, target, xty, r_factor,
                                                           std::move(*basis));
}

}  // namespace quarn::model::ridge_regression_detail

#pragma once

// Sparse matrices for tests, each kept densely as well for reference results.

#include <cstdint>
#include <memory_resource>
#include <random>
#include <utility>
#include <vector>

#include "common/sparse_matrix.h"

namespace quarn::test_support {

// A rows x cols matrix kept densely (column-major) as the reference.
struct dense_matrix {
  std::int64_t rows;
  std::int64_t cols;
  std::vector<double> values;

  double operator()(std::int64_t i, std::int64_t j) const {
    return values[static_cast<std::size_t>(i + j * rows)];
  }
};

inline dense_matrix random_sparse_pattern(std::int64_t rows, std::int64_t cols,
                                          std::uint32_t seed) {
  std::mt19937 generator{seed};
  std::uniform_real_distribution<double> value{-2.0, 2.0};
  std::bernoulli_distribution stored{0.4};
  dense_matrix dense{rows, cols, std::vector<double>(static_cast<std::size_t>(rows * cols), 0.0)};
  for (double& v : dense.values) v = stored(generator) ? value(generator) : 0.0;
  return dense;
}

// The CSR form of `dense`, with every array on `resource`.
inline sparse_matrix to_sparse(const dense_matrix& dense, std::pmr::memory_resource* resource =
                                                              std::pmr::get_default_resource()) {
  std::vector<double> values;
  std::vector<std::int64_t> columns;
  n_array<std::int64_t, 1> offsets{dense.rows + 1, resource};
  for (std::int64_t i = 0; i < dense.rows; ++i) {
    offsets[i] = static_cast<std::int64_t>(values.size());
    for (std::int64_t j = 0; j < dense.cols; ++j) {
      if (dense(i, j) != 0.0) {
        values.push_back(dense(i, j));
        columns.push_back(j);
      }
    }
  }
  offsets[dense.rows] = static_cast<std::int64_t>(values.size());
  const auto count = static_cast<std::int64_t>(values.size());
  n_array<double, 1> value_array{count, resource};
  n_array<std::int64_t, 1> column_array{count, resource};
  for (std::int64_t p = 0; p < count; ++p) {
    value_array[p] = values[static_cast<std::size_t>(p)];
    column_array[p] = columns[static_cast<std::size_t>(p)];
  }
  return sparse_matrix{dense.rows, dense.cols, std::move(value_array), std::move(column_array),
                       std::move(offsets)};
}

// alpha op(A) B + beta C by plain loops; B and C have leading dimensions ldb, ldc.
inline std::vector<double> reference_product(const dense_matrix& a, bool transposed,
                                             const std::vector<double>& b, std::int64_t ldb,
                                             std::vector<double> c, std::int64_t ldc,
                                             std::int64_t columns, double alpha, double beta) {
  const std::int64_t out_rows = transposed ? a.cols : a.rows;
  const std::int64_t inner = transposed ? a.rows : a.cols;
  for (std::int64_t j = 0; j < columns; ++j) {
    for (std::int64_t i = 0; i < out_rows; ++i) {
      double sum = 0.0;
      for (std::int64_t p = 0; p < inner; ++p) {
        sum += (transposed ? a(p, i) : a(i, p)) * b[static_cast<std::size_t>(p + j * ldb)];
      }
      double& out = c[static_cast<std::size_t>(i + j * ldc)];
      out = alpha * sum + beta * out;
    }
  }
  return c;
}

inline std::vector<double> random_values(std::size_t count, std::uint32_t seed) {
  std::mt19937 generator{seed};
  std::uniform_real_distribution<double> value{-1.0, 1.0};
  std::vector<double> values(count);
  for (double& v : values) v = value(generator);
  return values;
}

}  // namespace quarn::test_support

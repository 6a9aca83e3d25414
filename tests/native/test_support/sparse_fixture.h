#pragma once

// Sparse matrices for tests, each kept densely as well for reference results.

#include <cstdint>
#include <memory_resource>
#include <random>
#include <utility>
#include <vector>

#include "common/sparse_matrix.h"
#include "test_support/strided_matrix.h"
#include "test_support/vector_views.h"

namespace quarn::test_support {

// A dense rows x cols matrix (leading dimension rows) with about 40% of its
// entries non-zero.
inline strided_matrix<double> random_sparse_pattern(int rows, int cols, std::uint32_t seed) {
  std::mt19937 generator{seed};
  std::uniform_real_distribution<double> value{-2.0, 2.0};
  std::bernoulli_distribution stored{0.4};
  strided_matrix<double> dense{rows, cols, rows,
                               std::vector<double>(static_cast<std::size_t>(rows * cols), 0.0)};
  for (double& v : dense.data) v = stored(generator) ? value(generator) : 0.0;
  return dense;
}

// The zero-based CSR arrays of the non-zero entries of `dense`, row by row
// with ascending columns.
template <class T>
struct csr_arrays {
  std::vector<T> values;
  std::vector<std::int64_t> column_indices;
  std::vector<std::int64_t> row_offsets;
};

template <class T>
csr_arrays<T> csr_arrays_of(const strided_matrix<double>& dense) {
  csr_arrays<T> csr;
  for (int i = 0; i < dense.rows; ++i) {
    csr.row_offsets.push_back(static_cast<std::int64_t>(csr.values.size()));
    for (int j = 0; j < dense.cols; ++j) {
      if (dense(i, j) != 0.0) {
        csr.values.push_back(static_cast<T>(dense(i, j)));
        csr.column_indices.push_back(j);
      }
    }
  }
  csr.row_offsets.push_back(static_cast<std::int64_t>(csr.values.size()));
  return csr;
}

// The CSR form of `dense`, with every array on `resource`.
inline sparse_matrix to_sparse(
    const strided_matrix<double>& dense,
    std::pmr::memory_resource* resource = std::pmr::get_default_resource()) {
  const csr_arrays<double> csr = csr_arrays_of<double>(dense);
  return sparse_matrix{dense.rows, dense.cols, to_n_array(csr.values, resource),
                       to_n_array(csr.column_indices, resource),
                       to_n_array(csr.row_offsets, resource)};
}

// alpha op(A) B + beta C by plain loops; B and C have leading dimensions ldb, ldc.
inline std::vector<double> reference_product(const strided_matrix<double>& a, bool transposed,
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

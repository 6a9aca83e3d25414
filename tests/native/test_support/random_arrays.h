/*
 * Fills test arrays with standard normal draws from a seeded generator, in the order the array is
 * iterated, so a seed and shape reproduce the same array. orthonormal_columns runs such a matrix
 * through modified Gram-Schmidt in long double and rounds the basis to double at the end.
 */
#pragma once

// Arrays of standard normal entries, drawn in storage order from a seed, and
// orthonormal columns made from them.

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "n_array/n_array.h"

namespace quarn::test_support {

template <class Array>
void fill_standard_normal(Array& array, unsigned seed) {
  // Each call makes a fresh generator, so two arrays made with one seed share their leading draws.
  std::mt19937 generator{seed};
  std::normal_distribution<double> normal;
  for (double& e : array) e = normal(generator);
}

inline n_array<double, 2> random_normal_matrix(std::int64_t rows, std::int64_t cols,
                                               unsigned seed) {
  n_array<double, 2> matrix{rows, cols};
  fill_standard_normal(matrix, seed);
  return matrix;
}

inline n_array<double, 1> random_normal_vector(std::int64_t size, unsigned seed) {
  n_array<double, 1> vector{size};
  fill_standard_normal(vector, seed);
  return vector;
}

// Orthonormal columns by modified Gram-Schmidt, in extended precision.
inline n_array<double, 2> orthonormal_columns(std::int64_t rows, std::int64_t cols, unsigned seed) {
  const n_array<double, 2> random = random_normal_matrix(rows, cols, seed);
  std::vector<std::vector<long double>> basis;
  for (std::int64_t j = 0; j < cols; ++j) {
    std::vector<long double> v(rows);
    for (std::int64_t i = 0; i < rows; ++i) v[i] = random(i, j);
    // Modified form: each projection uses v as already reduced by the earlier basis vectors, not
    // the original column.
    for (const auto& b : basis) {
      long double projection = 0.0L;
      for (std::int64_t i = 0; i < rows; ++i) projection += b[i] * v[i];
      for (std::int64_t i = 0; i < rows; ++i) v[i] -= projection * b[i];
    }
    long double norm = 0.0L;
    for (const long double e : v) norm += e * e;
    // norm is the squared length, so dividing by its square root gives unit length.
    for (long double& e : v) e /= std::sqrt(norm);
    basis.push_back(v);
  }
  n_array<double, 2> result{rows, cols};
  for (std::int64_t j = 0; j < cols; ++j) {
    // Rounding to double happens only here, after every projection was done in long double.
    for (std::int64_t i = 0; i < rows; ++i) result(i, j) = static_cast<double>(basis[j][i]);
  }
  return result;
}

}  // namespace quarn::test_support

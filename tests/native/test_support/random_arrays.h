#pragma once

// Arrays of standard normal entries, drawn in storage order from a seed.

#include <cstdint>
#include <random>

#include "n_array/n_array.h"

namespace quarn::test_support {

template <class Array>
void fill_standard_normal(Array& array, unsigned seed) {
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

}  // namespace quarn::test_support

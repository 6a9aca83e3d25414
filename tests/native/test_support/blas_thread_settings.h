#pragma once

// Runs a computation under two BLAS thread settings, for results that the
// module's passes split over threads must not depend on.

#include <cblas.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "n_array/n_array.h"

namespace quarn::test_support {

// Runs `pass` with four BLAS threads and with one; both results must be the
// same to the last bit, since the ranges depend on the sizes alone.
inline void expect_independent_of_threads(const std::function<n_array<double, 1>()>& pass) {
  const int setting = openblas_get_num_threads();
  openblas_set_num_threads(4);
  const n_array<double, 1> threaded = pass();
  openblas_set_num_threads(1);
  const n_array<double, 1> serial = pass();
  openblas_set_num_threads(setting);
  ASSERT_EQ(threaded.size(), serial.size());
  for (std::int64_t e = 0; e < serial.size(); ++e) ASSERT_EQ(threaded[e], serial[e]) << e;
}

}  // namespace quarn::test_support

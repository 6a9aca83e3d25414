#pragma once

// Allocation failures as Python's MemoryError. Native code reports a failed
// allocation with std::bad_alloc; a bridge body whose memory grows with its
// input turns it into MemoryError naming what could not be allocated before
// it reaches the entry function, which would end the process.

#include <Python.h>

#include <cstdint>
#include <new>

#include "bridge/python/python_error.h"
#include "common/platform/huge_pages.h"
#include "n_array/n_array.h"

namespace quarn::python_bridge {

// Runs `step`; a std::bad_alloc from it becomes MemoryError with the
// printf-style message `format` (as PyErr_Format takes it) filled with
// `arguments`.
template <class Step, class... Arguments>
auto translate_allocation_failure(Step step, const char* format, Arguments... arguments) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    raise_formatted_error(PyExc_MemoryError, format, arguments...);
  }
}

// A new vector of `count` values written by fill(vector), on huge pages
// where it is large (a prediction of many rows); a failed allocation, of the
// vector or inside fill, becomes MemoryError `format` filled with the count.
template <class Fill>
n_array<double, 1> computed_vector(std::int64_t count, Fill fill, const char* format) {
  return translate_allocation_failure(
      [&] {
        n_array<double, 1> vector{count};
        platform::advise_huge_pages(vector);
        fill(vector);
        return vector;
      },
      format, static_cast<long long>(count));
}

}  // namespace quarn::python_bridge

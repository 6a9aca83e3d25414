#pragma once

// The fast read of numpy arrays of numbers. Reading such an array item by
// item costs an interpreter call and a numpy scalar per element; CPython's
// own buffer protocol hands over its memory instead (numpy's native
// interface is not used), and the doubles read from it are the very ones
// the item-by-item read gives (Python's float of each element), bit for
// bit.
//
// Only an exact numpy.ndarray qualifies, of floats (16, 32 or 64 bits),
// signed or unsigned integers (8 to 64 bits) or booleans, in either byte
// order, with any strides. Everything else (subclasses such as numpy.matrix
// or masked arrays, which may iterate or report their shape differently,
// other element types, other objects with a shape) is left to the
// item-by-item conversion and its rules.
//
// While the buffer is held its memory stays where it is: numpy refuses to
// resize or free an array whose buffer is exported. Reading it runs no
// Python code, so its shape is known, and can be checked, before anything
// is copied.

#include <Python.h>

#include <cstdint>

#include "common/borrowed_matrix.h"

namespace quarn::python_bridge {

class numeric_buffer {
 public:
  // Acquires the buffer of `object` if it qualifies with `dimensions`
  // dimensions (1 or 2); otherwise the buffer is not available, and no
  // Python exception is left set.
  numeric_buffer(PyObject* object, int dimensions);
  ~numeric_buffer();
  numeric_buffer(const numeric_buffer&) = delete;
  numeric_buffer& operator=(const numeric_buffer&) = delete;

  bool available() const noexcept { return available_; }
  std::int64_t rows() const noexcept { return view_.shape[0]; }
  // 1 for a vector.
  std::int64_t cols() const noexcept { return view_.ndim == 2 ? view_.shape[1] : 1; }

  // The elements where they lie, valid while the buffer is held; a vector
  // is one column.
  borrowed_matrix matrix() const noexcept;

  // Element (i, j) to out[i + j * rows()]: a matrix becomes column-major,
  // a vector is copied in order.
  void copy_column_major(double* out) const noexcept { matrix().copy_column_major(out); }

  // Elements first .. last - 1 of a vector to out[0 .. last - first - 1].
  void copy_elements(std::int64_t first, std::int64_t last, double* out) const noexcept {
    matrix().copy_rows(first, last, out, last - first);
  }

 private:
  Py_buffer view_{};
  element_format format_;
  bool available_ = false;
};

}  // namespace quarn::python_bridge

#pragma once

// The fast read of the commonest input, a numpy array of float64. Reading
// such an array item by item costs an interpreter call and a numpy scalar
// per element; CPython's own buffer protocol hands over its memory instead
// (numpy's native interface is not used), and the doubles copied from it
// are the very ones the item-by-item read gives, bit for bit.
//
// Only an exact numpy.ndarray of native-order, aligned float64 qualifies.
// Everything else (subclasses such as numpy.matrix or masked arrays, which
// may iterate or report their shape differently, other element types and
// byte orders, other objects with a shape) is left to the item-by-item
// conversion and its rules.

#include <Python.h>

#include <cstdint>

namespace quarn::python_bridge {

class float64_buffer {
 public:
  // Acquires the buffer of `object` if it qualifies with `dimensions`
  // dimensions (1 or 2); otherwise the buffer is not available, and no
  // Python exception is left set.
  float64_buffer(PyObject* object, int dimensions);
  ~float64_buffer();
  float64_buffer(const float64_buffer&) = delete;
  float64_buffer& operator=(const float64_buffer&) = delete;

  bool available() const noexcept { return available_; }
  std::int64_t rows() const noexcept { return view_.shape[0]; }
  // 1 for a vector.
  std::int64_t cols() const noexcept { return view_.ndim == 2 ? view_.shape[1] : 1; }

  // Element (i, j) to out[i + j * rows()]: a matrix becomes column-major,
  // a vector is copied in order.
  void copy_column_major(double* out) const noexcept;

  // Elements first .. last - 1 of a vector to out[0 .. last - first - 1].
  void copy_elements(std::int64_t first, std::int64_t last, double* out) const noexcept;

 private:
  Py_buffer view_{};
  bool available_ = false;
};

}  // namespace quarn::python_bridge

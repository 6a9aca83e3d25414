#pragma once

// The memory of a new result array, for filling it in one pass. Assigning a
// result item by item costs a tuple and an interpreter call per element;
// when the object numpy.zeros returned exports its storage through CPython's
// buffer protocol as writable, C-contiguous native float64 of exactly the
// expected shape, the values are written there directly instead (numpy's
// native interface is not used). The doubles stored are the ones item
// assignment stores, bit for bit.
//
// Anything else (no buffer, another element type or byte order, another
// shape, read-only or non-contiguous storage) is not available, and the
// caller falls back to item assignment with its usual results and errors.

#include <Python.h>

#include <cstdint>
#include <initializer_list>

namespace quarn::python_bridge {

class writable_float64_buffer {
 public:
  // Acquires the buffer of `object` if it qualifies with the given shape
  // (one or two extents); otherwise the buffer is not available, and no
  // Python exception is left set.
  writable_float64_buffer(PyObject* object, std::initializer_list<std::int64_t> shape);
  ~writable_float64_buffer();
  writable_float64_buffer(const writable_float64_buffer&) = delete;
  writable_float64_buffer& operator=(const writable_float64_buffer&) = delete;

  bool available() const noexcept { return available_; }
  // Element (i, j) of a matrix is at data()[i * cols + j].
  double* data() const noexcept { return static_cast<double*>(view_.buf); }

 private:
  Py_buffer view_{};
  bool available_ = false;
};

}  // namespace quarn::python_bridge

#include "bridge/python/float64_buffer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "bridge/python/float64_format.h"

namespace quarn::python_bridge {
namespace {

// numpy.ndarray is a static type of numpy's extension module; a class
// defined in Python may carry the same name, but it is a heap type.
bool is_exact_ndarray(PyObject* object) noexcept {
  PyTypeObject* const type = Py_TYPE(object);
  return !PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) &&
         std::strcmp(type->tp_name, "numpy.ndarray") == 0;
}

// Native-order float64, every element on a double boundary.
bool holds_aligned_doubles(const Py_buffer& view, int dimensions) noexcept {
  if (view.ndim != dimensions || !holds_native_doubles(view)) return false;
  return std::all_of(view.strides, view.strides + dimensions,
                     [](Py_ssize_t stride) { return stride % Py_ssize_t{sizeof(double)} == 0; });
}

// Rows copied per pass over the columns: the source rows of one pass stay in
// cache while every column takes its run of them, whatever the layout.
constexpr std::int64_t rows_per_pass = 64;

}  // namespace

float64_buffer::float64_buffer(PyObject* object, int dimensions) {
  if (!is_exact_ndarray(object)) return;
  if (PyObject_GetBuffer(object, &view_, PyBUF_RECORDS_RO) != 0) {
    // Some element types cannot be exported; they take the item-by-item way.
    PyErr_Clear();
    return;
  }
  available_ = holds_aligned_doubles(view_, dimensions);
  if (!available_) PyBuffer_Release(&view_);
}

float64_buffer::~float64_buffer() {
  if (available_) PyBuffer_Release(&view_);
}

void float64_buffer::copy_column_major(double* out) const noexcept {
  const std::int64_t num_rows = rows();
  const std::int64_t num_cols = cols();
  const Py_ssize_t row_stride = view_.strides[0];
  const Py_ssize_t col_stride = view_.ndim == 2 ? view_.strides[1] : 0;
  const char* const base = static_cast<const char*>(view_.buf);
  for (std::int64_t first = 0; first < num_rows; first += rows_per_pass) {
    const std::int64_t last = std::min(num_rows, first + rows_per_pass);
    for (std::int64_t j = 0; j < num_cols; ++j) {
      const char* const column = base + j * col_stride;
      double* const target = out + j * num_rows;
      for (std::int64_t i = first; i < last; ++i) {
        target[i] = *reinterpret_cast<const double*>(column + i * row_stride);
      }
    }
  }
}

void float64_buffer::copy_elements(std::int64_t first, std::int64_t last,
                                   double* out) const noexcept {
  const char* const base = static_cast<const char*>(view_.buf);
  for (std::int64_t i = first; i < last; ++i) {
    *out++ = *reinterpret_cast<const double*>(base + i * view_.strides[0]);
  }
}

}  // namespace quarn::python_bridge

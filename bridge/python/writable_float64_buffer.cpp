#include "bridge/python/writable_float64_buffer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "bridge/python/float64_format.h"
#include "common/platform/huge_pages.h"

namespace quarn::python_bridge {
namespace {

bool has_shape(const Py_buffer& view, std::initializer_list<std::int64_t> shape) noexcept {
  return view.ndim == static_cast<int>(shape.size()) && view.shape != nullptr &&
         std::equal(shape.begin(), shape.end(), view.shape,
                    [](std::int64_t expected, Py_ssize_t extent) { return extent == expected; });
}

// Native-order float64 in row-major order without gaps, on a double
// boundary. The request asked for all of this; an exporter that answers with
// less is not trusted with the values.
bool holds_contiguous_doubles(const Py_buffer& view,
                              std::initializer_list<std::int64_t> shape) noexcept {
  return !view.readonly && holds_native_doubles(view) && has_shape(view, shape) &&
         PyBuffer_IsContiguous(&view, 'C') != 0;
}

// Writable memory in row-major order without gaps, with its element format.
constexpr int writable_row_major_request = PyBUF_WRITABLE | PyBUF_FORMAT | PyBUF_C_CONTIGUOUS;

}  // namespace

writable_float64_buffer::writable_float64_buffer(PyObject* object,
                                                 std::initializer_list<std::int64_t> shape) {
  if (PyObject_GetBuffer(object, &view_, writable_row_major_request) != 0) {
    // No buffer, or not one of this kind: the item-by-item way decides.
    PyErr_Clear();
    return;
  }
  available_ = holds_contiguous_doubles(view_, shape);
  if (!available_) {
    PyBuffer_Release(&view_);
    return;
  }
  // numpy.zeros takes large arrays fresh from the system, untouched; the
  // fill would otherwise fault them in 4 KiB at a time.
  platform::advise_huge_pages(view_.buf, static_cast<std::size_t>(view_.len));
}

writable_float64_buffer::~writable_float64_buffer() {
  if (available_) PyBuffer_Release(&view_);
}

}  // namespace quarn::python_bridge

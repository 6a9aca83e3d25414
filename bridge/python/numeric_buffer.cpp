#include "bridge/python/numeric_buffer.h"

#include <bit>
#include <cstring>
#include <optional>
#include <string_view>

namespace quarn::python_bridge {
namespace {

// numpy.ndarray is a static type of numpy's extension module; a class
// defined in Python may carry the same name, but it is a heap type.
bool is_exact_ndarray(PyObject* object) noexcept {
  PyTypeObject* const type = Py_TYPE(object);
  return !PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) &&
         std::strcmp(type->tp_name, "numpy.ndarray") == 0;
}

// Whether a byte-order prefix of the struct module's format syntax names
// the reverse of this machine's order; nothing for a character that is no
// such prefix.
std::optional<bool> reverses_byte_order(char prefix) noexcept {
  constexpr bool little_endian = std::endian::native == std::endian::little;
  switch (prefix) {
    case '@':
    case '=':
      return false;
    case '<':
      return !little_endian;
    case '>':
    case '!':
      return little_endian;
    default:
      return std::nullopt;
  }
}

// The element format of a single number type code with an optional byte
// order in front ("d", ">f", "<q", "?"), each element `itemsize` bytes;
// nothing for any other format.
std::optional<element_format> number_format(const char* format, Py_ssize_t itemsize) noexcept {
  if (format == nullptr) return std::nullopt;
  std::string_view code{format};
  bool swapped = false;
  if (code.size() == 2) {
    const std::optional<bool> reverses = reverses_byte_order(code[0]);
    if (!reverses) return std::nullopt;
    swapped = *reverses;
    code.remove_prefix(1);
  }
  if (code.size() != 1) return std::nullopt;
  const auto width = static_cast<int>(itemsize);
  constexpr std::string_view signed_codes = "bhilq";
  constexpr std::string_view unsigned_codes = "BHILQ";
  element_format result{number_kind::floating, width, swapped};
  if (code == "e" || code == "f" || code == "d") {
    const int expected = code == "e" ? 2 : code == "f" ? 4 : 8;
    if (width != expected) return std::nullopt;
  } else if (signed_codes.find(code[0]) != std::string_view::npos) {
    result.kind = number_kind::signed_integer;
  } else if (unsigned_codes.find(code[0]) != std::string_view::npos) {
    result.kind = number_kind::unsigned_integer;
  } else if (code == "?") {
    result = {number_kind::boolean, width, false};
  } else {
    return std::nullopt;
  }
  if (width == 1) result.byte_swapped = false;
  if (!is_readable(result)) return std::nullopt;
  return result;
}

}  // namespace

numeric_buffer::numeric_buffer(PyObject* object, int dimensions) {
  if (!is_exact_ndarray(object)) return;
  if (PyObject_GetBuffer(object, &view_, PyBUF_RECORDS_RO) != 0) {
    // Some element types cannot be exported; they take the item-by-item way.
    PyErr_Clear();
    return;
  }
  const std::optional<element_format> format = number_format(view_.format, view_.itemsize);
  available_ = view_.ndim == dimensions && format.has_value();
  if (!available_) {
    PyBuffer_Release(&view_);
    return;
  }
  format_ = *format;
}

numeric_buffer::~numeric_buffer() {
  if (available_) PyBuffer_Release(&view_);
}

borrowed_matrix numeric_buffer::matrix() const noexcept {
  const Py_ssize_t column_stride = view_.ndim == 2 ? view_.strides[1] : 0;
  return {view_.buf, rows(), cols(), view_.strides[0], column_stride, format_};
}

}  // namespace quarn::python_bridge

#pragma once

// What the buffer reads and writes of float64 arrays ask of an exporter's
// elements, in one place for both.

#include <Python.h>

#include <cstdint>
#include <cstring>

namespace quarn::python_bridge {

// Native-order float64 ("d", without a byte-order prefix), starting on a
// double boundary.
inline bool holds_native_doubles(const Py_buffer& view) noexcept {
  return view.itemsize == sizeof(double) && view.format != nullptr &&
         std::strcmp(view.format, "d") == 0 &&
         reinterpret_cast<std::uintptr_t>(view.buf) % alignof(double) == 0;
}

}  // namespace quarn::python_bridge

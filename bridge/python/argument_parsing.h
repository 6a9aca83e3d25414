#pragma once

#include <Python.h>

#include "bridge/python/python_error.h"

namespace quarn::python_bridge {

// Parses positional and keyword arguments (PyArg_ParseTupleAndKeywords) into
// the pointed-to values; `keyword_names` is null-terminated. A failure throws
// python_error with the interpreter's TypeError set.
template <class... Pointers>
void parse_arguments(PyObject* arguments, PyObject* keywords, const char* format,
                     const char* const* keyword_names, Pointers... pointers) {
  // The interpreter only reads the names; its signature predates const.
  if (!PyArg_ParseTupleAndKeywords(arguments, keywords, format, const_cast<char**>(keyword_names),
                                   pointers...)) {
    throw python_error{};
  }
}

}  // namespace quarn::python_bridge

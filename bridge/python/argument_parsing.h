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

// Refuses a tolerance that is not a positive number: zero, a negative value
// and NaN alike (a NaN would make every convergence test fail).
inline void require_positive_tolerance(double tolerance) {
  if (!(tolerance > 0.0)) raise_error(PyExc_RuntimeError, "tolerance must be greater than 0");
}

}  // namespace quarn::python_bridge

#pragma once

// Failures of bridge code travel as python_error: throwing it means that a
// Python exception is already set and must reach the interpreter unchanged.
// Code outside the bridge lets it pass and only cleans up on the way.

#include <Python.h>

#include <exception>

namespace quarn::python_bridge {

class python_error : public virtual std::exception {
 public:
  const char* what() const noexcept override { return "python_error"; }
};

// Sets an exception of the given type with a fixed message and throws.
[[noreturn]] inline void raise_error(PyObject* exception_type, const char* message) {
  PyErr_SetString(exception_type, message);
  throw python_error{};
}

// Sets an exception with a printf-style message (PyErr_Format) and throws.
template <class... Arguments>
[[noreturn]] void raise_formatted_error(PyObject* exception_type, const char* format,
                                        Arguments... arguments) {
  PyErr_Format(exception_type, format, arguments...);
  throw python_error{};
}

// Throws when an interpreter call that reports errors only through the
// error indicator (such as an exhausted iteration) has set one.
inline void throw_if_error_set() {
  if (PyErr_Occurred() != nullptr) throw python_error{};
}

}  // namespace quarn::python_bridge

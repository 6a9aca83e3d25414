#pragma once

// An exception that says why: the error a caller matches on keeps its type
// and message, and the native reason behind it travels as its __cause__, as
// `raise error from RuntimeError(reason)` would attach it, so the traceback
// shows both.

#include <Python.h>

#include <cstring>

#include "bridge/python/python_error.h"
#include "bridge/python/python_object.h"

namespace quarn::python_bridge {

// Sets an exception of `exception_type` with the fixed `message` whose
// __cause__ is a RuntimeError with the text `reason` (UTF-8; bytes that are
// not are replaced), and throws. When the interpreter cannot make the
// exceptions (out of memory), its own error is what is set.
[[noreturn]] inline void raise_error_with_cause(PyObject* exception_type, const char* message,
                                                const char* reason) {
  const python_object reason_text{
      PyUnicode_DecodeUTF8(reason, static_cast<Py_ssize_t>(std::strlen(reason)), "replace")};
  python_object cause{PyObject_CallOneArg(PyExc_RuntimeError, reason_text.get())};
  const python_object error{PyObject_CallFunction(exception_type, "s", message)};
  PyException_SetCause(error.get(), cause.release());  // takes the reference over
  PyErr_SetObject(exception_type, error.get());
  throw python_error{};
}

}  // namespace quarn::python_bridge

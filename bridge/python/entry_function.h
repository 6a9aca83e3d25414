#pragma once

// Entry functions are what the interpreter calls: each runs its body on the
// instance's native object and lets no C++ exception into the interpreter.
// A python_error becomes a null return with the Python exception set; any
// other exception is a broken invariant and ends the process (the entries
// are noexcept), so bodies translate every failure that ordinary input can
// cause into a Python exception first.

#include <Python.h>

#include <functional>
#include <utility>

#include "bridge/python/python_error.h"
#include "bridge/python/python_instance.h"
#include "bridge/python/python_object.h"

namespace quarn::python_bridge {

// Runs a body returning a python_object and returns its new reference, or
// null when it threw python_error.
template <class Body>
PyObject* run_entry(Body&& body) noexcept {
  try {
    return std::forward<Body>(body)().release();
  } catch (const python_error&) {
    return nullptr;
  }
}

// A method: the body receives the native object, the argument tuple and the
// keyword dictionary unchanged.
template <class Native, auto Body>
PyObject* method_entry(PyObject* self, PyObject* arguments, PyObject* keywords) noexcept {
  return run_entry([&] { return std::invoke(Body, native_of<Native>(self), arguments, keywords); });
}

// A method whose result is ignored and that returns None, as `fit` does.
template <class Native, auto Body>
PyObject* none_returning_method_entry(PyObject* self, PyObject* arguments,
                                      PyObject* keywords) noexcept {
  return run_entry([&] {
    std::invoke(Body, native_of<Native>(self), arguments, keywords);
    return python_object::from_borrowed(Py_None);
  });
}

// A read-only property: the body receives the native object only.
template <class Native, auto Body>
PyObject* getter_entry(PyObject* self, void* /*closure*/) noexcept {
  return run_entry([&] { return std::invoke(Body, native_of<Native>(self)); });
}

// A method-table entry taking positional and keyword arguments.
inline PyMethodDef keyword_method(const char* name, PyCFunctionWithKeywords function,
                                  const char* doc) noexcept {
  // The interpreter calls through the generic function type; METH_KEYWORDS
  // tells it the real signature.
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function)),
          METH_VARARGS | METH_KEYWORDS, doc};
}

// A getset-table entry with a getter, no setter and no closure.
inline PyGetSetDef read_only_property(const char* name, getter function, const char* doc) noexcept {
  return {name, function, nullptr, doc, nullptr};
}

inline constexpr PyMethodDef method_table_end{nullptr, nullptr, 0, nullptr};
inline constexpr PyGetSetDef getset_table_end{nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace quarn::python_bridge

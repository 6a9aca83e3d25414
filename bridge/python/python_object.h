#pragma once

// python_object owns at most one reference to a Python object. Every
// interpreter call that returns a new reference is wrapped in one at once, so
// a null result becomes python_error with the interpreter's exception set.

#include <Python.h>

#include "bridge/python/python_error.h"

namespace quarn::python_bridge {

class python_object {
 public:
  python_object() noexcept = default;

  // Takes over a new reference; null throws python_error.
  explicit python_object(PyObject* new_reference) : object_{checked(new_reference)} {}

  // Adds a reference to a borrowed object; null throws python_error.
  static python_object from_borrowed(PyObject* borrowed_reference) {
    return python_object{Py_NewRef(checked(borrowed_reference))};
  }

  python_object(const python_object& other) noexcept : object_{Py_XNewRef(other.object_)} {}
  python_object(python_object&& other) noexcept : object_{other.release()} {}

  python_object& operator=(const python_object& other) noexcept {
    Py_XINCREF(other.object_);
    reset(other.object_);
    return *this;
  }

  python_object& operator=(python_object&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  ~python_object() { Py_XDECREF(object_); }

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

  // Hands the reference to the caller and leaves the holder empty.
  PyObject* release() noexcept {
    PyObject* object = object_;
    object_ = nullptr;
    return object;
  }

 private:
  static PyObject* checked(PyObject* object) {
    if (object == nullptr) throw python_error{};
    return object;
  }

  void reset(PyObject* object) noexcept {
    PyObject* previous = object_;
    object_ = object;
    Py_XDECREF(previous);
  }

  PyObject* object_ = nullptr;
};

}  // namespace quarn::python_bridge

#pragma once

// The one instance layout of every Python type of the module: the object
// header followed by an owning pointer to the native object. Instances are
// made only by make_instance, so Python code never sees a null pointer.

#include <Python.h>

#include <cstdlib>
#include <memory>

#include "bridge/python/python_object.h"

namespace quarn::python_bridge {

template <class Native>
struct python_instance {
  PyObject_HEAD Native* native;
};

template <class Native>
Native& native_of(PyObject* self) noexcept {
  return *reinterpret_cast<python_instance<Native>*>(self)->native;
}

// A new instance of `type` that owns `native`. The interpreter's allocation
// also takes the reference on the type that a heap-type instance holds; its
// failure ends the process.
template <class Native>
python_object make_instance(PyTypeObject* type, std::unique_ptr<Native>&& native) {
  auto* instance = PyObject_New(python_instance<Native>, type);
  if (instance == nullptr) std::abort();
  instance->native = native.release();
  return python_object{reinterpret_cast<PyObject*>(instance)};
}

// Deletes the native object (which drops the Python references it holds),
// frees the instance and drops the instance's reference to its type.
template <class Native>
void instance_dealloc(PyObject* self) noexcept {
  auto* instance = reinterpret_cast<python_instance<Native>*>(self);
  delete instance->native;
  instance->native = nullptr;
  PyTypeObject* type = Py_TYPE(self);
  PyObject_Free(self);
  Py_DECREF(type);
}

}  // namespace quarn::python_bridge

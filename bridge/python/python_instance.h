#pragma once

// The one instance layout of every Python type of the module: the object
// header followed by an owning pointer to the native object. Instances are
// made only by make_instance, so Python code never sees a null pointer.

#include <Python.h>

#include <concepts>
#include <cstdlib>
#include <memory>

#include "bridge/python/python_object.h"

namespace quarn::python_bridge {

template <class Native>
struct python_instance {
  PyObject_HEAD Native* native;
};

// A native object that holds references to Python objects (such as a model's
// callbacks) shows each of them once to the cycle collector and drops them
// all when the collector clears it to break a reference cycle; it must stay
// safe to use afterwards. The instances of its type are tracked by the
// collector.
template <class Native>
concept holds_python_references =
    requires(const Native& held, Native& native, visitproc visit, void* arg) {
      { held.traverse_python_references(visit, arg) } -> std::same_as<int>;
      native.clear_python_references();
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
  python_instance<Native>* instance = nullptr;
  if constexpr (holds_python_references<Native>) {
    instance = PyObject_GC_New(python_instance<Native>, type);
  } else {
    instance = PyObject_New(python_instance<Native>, type);
  }
  if (instance == nullptr) std::abort();
  instance->native = native.release();
  // Tracked only once the native object the collector reads is in place.
  if constexpr (holds_python_references<Native>) PyObject_GC_Track(instance);
  return python_object{reinterpret_cast<PyObject*>(instance)};
}

// Deletes the native object (which drops the Python references it holds),
// frees the instance and drops the instance's reference to its type.
template <class Native>
void instance_dealloc(PyObject* self) noexcept {
  auto* instance = reinterpret_cast<python_instance<Native>*>(self);
  // Untracked first: dropping the references may run a collection, which
  // must not look at a native object being torn down.
  if constexpr (holds_python_references<Native>) PyObject_GC_UnTrack(self);
  delete instance->native;
  instance->native = nullptr;
  PyTypeObject* type = Py_TYPE(self);
  if constexpr (holds_python_references<Native>) {
    PyObject_GC_Del(self);
  } else {
    PyObject_Free(self);
  }
  Py_DECREF(type);
}

// The collector's traverse: the instance's type, then what the native object
// holds.
template <holds_python_references Native>
int instance_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  Py_VISIT(Py_TYPE(self));
  return native_of<Native>(self).traverse_python_references(visit, arg);
}

// The collector's clear: the native object drops its Python references. The
// reference to the type stays until the instance is freed.
template <holds_python_references Native>
int instance_clear(PyObject* self) noexcept {
  native_of<Native>(self).clear_python_references();
  return 0;
}

}  // namespace quarn::python_bridge

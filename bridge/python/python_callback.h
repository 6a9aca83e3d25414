#pragma once

// A Python callable that a native object keeps and calls back, as the models
// keep init0 and grouper. The owner shows it to the cycle collector
// (traverse) and drops it when the collector clears the owner to break a
// reference cycle (clear). A cleared callback refuses every later call, so a
// fit that needs it fails instead of running without it.

#include <Python.h>

#include "bridge/python/python_object.h"

namespace quarn::python_bridge {

class python_callback {
 public:
  // Takes a borrowed reference; null throws python_error.
  explicit python_callback(PyObject* callable)
      : callable_{python_object::from_borrowed(callable)} {}

  // Calls it through its "__call__" attribute with a tuple of positional
  // arguments; its own exception passes unchanged. Once cleared, RuntimeError
  // "the model's callbacks were released by the garbage collector".
  python_object operator()(const python_object& arguments) const;

  // Visits the callable, unless cleared.
  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(callable_.get());
    return 0;
  }

  void clear() noexcept { callable_ = python_object{}; }

 private:
  python_object callable_;
};

}  // namespace quarn::python_bridge

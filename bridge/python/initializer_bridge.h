#pragma once

#include <Python.h>

#include "bridge/python/python_object.h"
#include "n_array/n_array.h"

namespace quarn::python_bridge {

// Adapts a Python callable to the models' initializer option: called with a
// view of n doubles, it calls the callable with n and copies the n numbers
// it returns into the view. Copies share the callable (one reference each).
class initializer_bridge {
 public:
  // Takes a borrowed reference; null throws python_error.
  explicit initializer_bridge(PyObject* callable);

  // Throws python_error: the callable's own exception, a conversion error,
  // or RuntimeError "initialization incorrect size".
  void operator()(n_array_view<double, 1> x) const;

 private:
  python_object callable_;
};

}  // namespace quarn::python_bridge

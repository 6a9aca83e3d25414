#pragma once

#include <Python.h>

#include <functional>

#include "bridge/python/python_callback.h"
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

  // The cycle collector's view of the callable (python_callback).
  int traverse(visitproc visit, void* arg) const { return callable_.traverse(visit, arg); }
  void clear() noexcept { callable_.clear(); }

 private:
  python_callback callable_;
};

// The models' initializer option.
using initializer_option = std::function<void(n_array_view<double, 1>)>;

// The same view of an option that holds a bridge; any other initializer
// holds no Python object.
int traverse_initializer(const initializer_option& initializer, visitproc visit, void* arg);
void clear_initializer(initializer_option& initializer) noexcept;

}  // namespace quarn::python_bridge

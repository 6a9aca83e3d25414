#pragma once

// The Python type _Objective: one hyperparameter objective of a model, whose
// value, gradient and Hessian Python can evaluate at any point. Instances
// are made only by the models' make_objective methods.

#include <Python.h>

#include <cstdint>
#include <memory>

#include "bridge/python/python_instance.h"
#include "bridge/python/python_object.h"
#include "n_array/n_array.h"
#include "optimization/objective.h"

namespace quarn::python_bridge {

// The native object of one _Objective. Every method takes the point as its
// one argument `x`, a sequence of num_variables numbers, and evaluates the
// objective afresh there; none of the optimizer's hooks is called.
class objective_binding {
 public:
  objective_binding(std::unique_ptr<second_order_objective>&& objective,
                    std::int64_t num_variables) noexcept;

  // A Python float; RuntimeError "value not defined" where it is not.
  python_object compute_value(PyObject* arguments, PyObject* keywords) const;
  // A numpy vector; RuntimeError "gradient not defined" where it is not.
  python_object compute_gradient(PyObject* arguments, PyObject* keywords) const;
  // The full symmetric numpy matrix; RuntimeError "hessian not defined"
  // where it is not.
  python_object compute_hessian(PyObject* arguments, PyObject* keywords) const;

 private:
  std::unique_ptr<second_order_objective> objective_;
  std::int64_t num_variables_;
};

using objective_object = python_instance<objective_binding>;

// Set by register_objective_type; the module it was added to keeps the type
// alive. Empty until then, and the maker must not run before.
extern PyTypeObject* objective_python_type;

// The point argument `x` parsed with `format` and converted; RuntimeError
// "dimensionality error" unless it has num_variables entries.
n_array<double, 1> parse_point(PyObject* arguments, PyObject* keywords, const char* format,
                               std::int64_t num_variables);

// A new _Objective that owns the binding; the type must be registered.
python_object make_objective_object(std::unique_ptr<objective_binding>&& binding);

inline constexpr destructor objective_dealloc = &instance_dealloc<objective_binding>;

// Makes the type "quarn._Objective" (a fixed name, whatever the module) and
// adds it to the module as "_Objective"; failures throw python_error.
void register_objective_type(PyObject* module);

}  // namespace quarn::python_bridge

#pragma once

// The Python type _TargetWarper: a fitted target warping handed to Python,
// with its parameters, the latent values and derivatives of given targets
// and the inversion of latent values. Instances are made only by the warped
// model type; Python cannot call the type.

#include <Python.h>

#include <memory>
#include <string_view>

#include "bridge/python/python_error.h"
#include "bridge/python/python_instance.h"
#include "bridge/python/python_object.h"
#include "model/target_warper.h"
#include "optimization/solver_errors.h"

namespace quarn::python_bridge {

// The native object of one _TargetWarper. The warper is shared with the
// fitted model and with every other _TargetWarper over it, so it lives as
// long as its last owner.
using target_warper_holder = std::shared_ptr<model::target_warper>;

using target_warper_object = python_instance<target_warper_holder>;

// Set once by register_target_warper_type; the module keeps the type alive.
extern PyTypeObject* target_warper_python_type;

// A new _TargetWarper that owns the holder.
python_object make_target_warper_object(std::unique_ptr<target_warper_holder>&& holder);

// The type's deallocator: releases the instance's share of the warper,
// deletes the holder and frees the instance.
inline constexpr destructor target_warper_dealloc = &instance_dealloc<target_warper_holder>;

// Runs a computation that inverts a warping; a failure of the root solver
// becomes RuntimeError "failed to invert the target warping (<solver error>)".
template <class Inversion>
void translate_inversion_errors(Inversion inversion) {
  try {
    inversion();
  } catch (const solver_error& error) {
    raise_formatted_error(PyExc_RuntimeError, "failed to invert the target warping (%s)",
                          error.what());
  }
}

// Makes the type "<module_name>._TargetWarper" and adds it to the module;
// failures throw python_error.
void register_target_warper_type(std::string_view module_name, PyObject* module);

}  // namespace quarn::python_bridge

// Start-up of the extension module velmora_impl.

#include <Python.h>

#include "bridge/python/entry_function.h"
#include "bridge/python/model/linear_linked_regression/linear_linked_regression_model.h"
#include "bridge/python/model/ridge_regression/ridge_regression_model.h"
#include "bridge/python/model/warped_linear_regression/target_warper.h"
#include "bridge/python/model/warped_linear_regression/warped_linear_regression_model.h"
#include "bridge/python/python_module.h"
#include "bridge/python/python_object.h"

namespace quarn::python_bridge {
namespace {

// Names the module and prefixes each type's full name, giving "velmora_impl.<type>".
constexpr const char* module_name = "velmora_impl";
constexpr const char* module_doc = "Machine Learning Toolkit";

// The module functions, in table order.
PyMethodDef module_methods[] = {
    keyword_method("RidgeRegressionModel", &RidgeRegressionModel, ridge_regression_model_doc),
    keyword_method("LogisticRegressionModel", &LogisticRegressionModel,
                   logistic_regression_model_doc),
    keyword_method("WarpedLinearRegressionModel", &WarpedLinearRegressionModel,
                   warped_linear_regression_model_doc),
    method_table_end,
};

// Registers the module's types in the order _TargetWarper,
// _RidgeRegressionModel, _LogisticRegressionModel,
// _WarpedLinearRegressionModel; the model types without make_objective.
void register_module_types(PyObject* module) {
  // Each model type is registered without make_objective.
  constexpr bool hide_make_objective = true;
  // Each registration needs the module created first, since the type is added to it.
  register_target_warper_type(module_name, module);
  register_ridge_regression_model_type(module_name, module, hide_make_objective);
  register_logistic_regression_model_type(module_name, module, hide_make_objective);
  register_warped_linear_regression_model_type(module_name, module, hide_make_objective);
}

}  // namespace
}  // namespace quarn::python_bridge

// CPython finds this entry point by the name PyInit_ plus the module name, so both must change
// together.
PyMODINIT_FUNC PyInit_velmora_impl() {
  using namespace quarn::python_bridge;
  // The lambda builds the module and returns its holder; make_module and every registration call
  // run inside run_entry.
  return run_entry([] {
    // Uses the functions table above, so the three model functions are in place before any type is
    // registered.
    python_object module = make_module(module_name, module_doc, module_methods);
    register_module_types(module.get());
    return module;
  });
}

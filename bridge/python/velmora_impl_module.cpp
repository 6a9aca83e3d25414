// Start-up of the extension module velmora_impl.

#include <Python.h>

#include <initializer_list>
#include <string_view>

#include "bridge/python/entry_function.h"
#include "bridge/python/model/linear_linked_regression/linear_linked_regression_model.h"
#include "bridge/python/model/ridge_regression/ridge_regression_model.h"
#include "bridge/python/model/warped_linear_regression/target_warper.h"
#include "bridge/python/model/warped_linear_regression/warped_linear_regression_model.h"
#include "bridge/python/python_module.h"
#include "bridge/python/python_object.h"

namespace quarn::python_bridge {
namespace {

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

using type_registration = void (*)(std::string_view module_name, PyObject* module);

// Registers the module's types in the order _TargetWarper,
// _RidgeRegressionModel, _LogisticRegressionModel,
// _WarpedLinearRegressionModel.
void register_module_types(PyObject* module) {
  const std::initializer_list<type_registration> registrations = {
      &register_target_warper_type,
      &register_ridge_regression_model_type,
      &register_logistic_regression_model_type,
      &register_warped_linear_regression_model_type,
  };
  for (const type_registration registration : registrations) registration(module_name, module);
}

}  // namespace
}  // namespace quarn::python_bridge

PyMODINIT_FUNC PyInit_velmora_impl() {
  using namespace quarn::python_bridge;
  return run_entry([] {
    python_object module = make_module(module_name, module_doc, module_methods);
    register_module_types(module.get());
    return module;
  });
}

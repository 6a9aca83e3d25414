/*
 * Builds modules from one static definition that the first call fills once under std::call_once;
 * later calls reuse it and ignore their arguments.
 */
#include "bridge/python/python_module.h"

#include <mutex>

namespace quarn::python_bridge {
namespace {

// Passed to PyModule_Create2 as the API version.
constexpr int module_api_version = 1013;

// Filled by the first make_module; the rest stays empty.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr};
std::once_flag module_definition_filled;

}  // namespace

python_object make_module(const char* name, const char* doc, PyMethodDef* methods) {
  std::call_once(module_definition_filled, [&] {
    module_definition.m_name = name;
    module_definition.m_doc = doc;
    // -1 declares that the module keeps no per-module state.
    module_definition.m_size = -1;
    module_definition.m_methods = methods;
  });
  return python_object{PyModule_Create2(&module_definition, module_api_version)};
}

}  // namespace quarn::python_bridge

/*
 * Builds heap types from a type_spec and places objects in a module. make_type turns the spec's
 * non-null fields into a slot list for PyType_FromSpec. persistent_type_name supplies full names
 * that outlive the type. add_to_module gives the reference to the module only once the interpreter
 * accepts it.
 */
#include "bridge/python/python_type.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quarn::python_bridge {

PyObject* make_type(const type_spec& spec) {
  std::vector<PyType_Slot> slots;
  // Null fields get no slot, so the interpreter's default fills that role.
  const auto add_slot = [&slots](int slot, void* value) {
    if (value != nullptr) slots.push_back({slot, value});
  };
  add_slot(Py_tp_doc, const_cast<char*>(spec.doc));
  add_slot(Py_tp_dealloc, reinterpret_cast<void*>(spec.deallocator));
  add_slot(Py_tp_traverse, reinterpret_cast<void*>(spec.traverse));
  add_slot(Py_tp_clear, reinterpret_cast<void*>(spec.clear));
  add_slot(Py_tp_methods, spec.methods);
  add_slot(Py_tp_getset, spec.getset);
  // The zero entry ends the slot list for PyType_FromSpec.
  slots.push_back({0, nullptr});

  const auto flags =
      static_cast<unsigned int>(Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                                (spec.traverse != nullptr ? Py_TPFLAGS_HAVE_GC : 0));
  PyType_Spec python_spec{spec.full_name, spec.basic_size, 0, flags, slots.data()};
  return PyType_FromSpec(&python_spec);
}

const char* persistent_type_name(std::string_view module_name, const char* short_name) {
  // Never freed: a type may be looked at by name until the process ends.
  static auto* const names = new std::set<std::string>;
  std::string name{module_name};
  name += '.';
  name += short_name;
  // std::set nodes never move, so each returned c_str stays valid; asking for a name again finds
  // the stored one.
  return names->insert(std::move(name)).first->c_str();
}

bool add_to_module(PyObject* module, const char* name, python_object& object) noexcept {
  // On failure the module takes nothing, so the holder still owns its reference.
  if (PyModule_AddObject(module, name, object.get()) != 0) return false;
  object.release();  // the module took the reference
  return true;
}

}  // namespace quarn::python_bridge

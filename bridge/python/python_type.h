#pragma once

// Heap types made from a PyType_Spec, and their registration in a
// module under the full name "<module>.<type>".

#include <Python.h>

#include <string_view>

#include "bridge/python/python_instance.h"
#include "bridge/python/python_object.h"

namespace quarn::python_bridge {

struct type_spec {
  const char* full_name;  // must outlive the type: the interpreter keeps pointing at it
  int basic_size;
  const char* doc;
  destructor deallocator;
  PyMethodDef* methods;
  PyGetSetDef* getset;
  // Both set for a type whose instances hold Python references, both null
  // otherwise.
  traverseproc traverse = nullptr;
  inquiry clear = nullptr;
};

// The new type (a new reference), or null with the interpreter's exception
// set. Only the interpreter's default behaviour is enabled besides refusing
// direct instantiation, and with a traverse the cycle collector's tracking
// of the instances: the type cannot be subclassed and Python cannot call it.
PyObject* make_type(const type_spec& spec);

// "<module_name>.<short_name>" in storage that lives as long as the process;
// the same name asked for again gives the same storage.
const char* persistent_type_name(std::string_view module_name, const char* short_name);

// Adds `object` to the module under `name`, handing over the holder's
// reference. False, with the exception set and the holder unchanged, when
// the interpreter refuses.
bool add_to_module(PyObject* module, const char* name, python_object& object) noexcept;

// A type whose instances own a Native, named "<module_name>.<short_name>"
// with the short name as doc; tracked by the cycle collector when the Native
// holds Python references.
template <class Native>
python_object make_instance_type(std::string_view module_name, const char* short_name,
                                 PyMethodDef* methods, PyGetSetDef* getset) {
  type_spec spec{persistent_type_name(module_name, short_name),
                 static_cast<int>(sizeof(python_instance<Native>)),
                 short_name,
                 &instance_dealloc<Native>,
                 methods,
                 getset};
  if constexpr (holds_python_references<Native>) {
    spec.traverse = &instance_traverse<Native>;
    spec.clear = &instance_clear<Native>;
  }
  return python_object{make_type(spec)};
}

// Makes the type, stores it in `global_type` (borrowed: the module keeps it
// alive) and adds it to the module; failures throw python_error.
template <class Native>
void register_type(std::string_view module_name, PyObject* module, const char* short_name,
                   PyMethodDef* methods, PyGetSetDef* getset, PyTypeObject*& global_type) {
  python_object type = make_instance_type<Native>(module_name, short_name, methods, getset);
  global_type = reinterpret_cast<PyTypeObject*>(type.get());
  if (!add_to_module(module, short_name, type)) throw python_error{};
}

}  // namespace quarn::python_bridge

/*
 * Calls a callable through its bound __call__, which keeps it alive through the call.
 */
#include "bridge/python/python_object.h"

namespace quarn::python_bridge {

python_object call_python(const python_object& callable, const python_object& arguments) {
  const python_object call{PyObject_GetAttrString(callable.get(), "__call__")};
  return python_object{PyObject_Call(call.get(), arguments.get(), nullptr)};
}

}  // namespace quarn::python_bridge

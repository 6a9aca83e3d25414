#include "bridge/python/python_callback.h"

#include "bridge/python/python_error.h"

namespace quarn::python_bridge {

python_object python_callback::operator()(const python_object& arguments) const {
  if (!callable_) {
    raise_error(PyExc_RuntimeError, "the model's callbacks were released by the garbage collector");
  }
  // The bound "__call__" keeps the callable alive through the call, even if
  // the call clears this callback.
  const python_object call{PyObject_GetAttrString(callable_.get(), "__call__")};
  return python_object{PyObject_Call(call.get(), arguments.get(), nullptr)};
}

}  // namespace quarn::python_bridge

#pragma once

#include <Python.h>

#include "bridge/python/python_object.h"

namespace quarn::python_bridge {

// A new module from the process's one static module definition (no
// per-module state). The first call fills the definition with name, doc and
// method table, safely against concurrent first calls; later calls reuse it
// and ignore their arguments.
python_object make_module(const char* name, const char* doc, PyMethodDef* methods);

}  // namespace quarn::python_bridge

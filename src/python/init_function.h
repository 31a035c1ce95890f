// The module function init(target=None, *, backend="file").
#pragma once

#include "python/py_support.h"

namespace velmora::python {

// A new built-in function object for `init`, whose __module__ is `module_name`.
PyObject* new_init_function(PyObject* module_name);

}  // namespace velmora::python

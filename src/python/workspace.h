// Workspace: the Python handle on an opened backend.
#pragma once

#include "python/py_support.h"

namespace velmora::python {

// Borrowed reference to the process-wide type (nullptr with an exception set on failure).
PyObject* workspace_type();

}  // namespace velmora::python

// Heap types whose text signature reads the same on every supported CPython.
#pragma once

#include "python/py_support.h"

namespace velmora::python {

// PyType_FromSpec for a type description whose Py_tp_doc starts with a text signature block
// ("Name(...)\n--\n\n"): the type's __text_signature__ and __doc__ are the same on CPython 3.9
// as on 3.10 and later. New reference, or nullptr with an exception set.
PyObject* heap_type_with_signature(PyType_Spec* description);

}  // namespace velmora::python

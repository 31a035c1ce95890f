// ListReport: the read-only Python form of a listing.
#pragma once

#include "metadata/file_metadata.h"
#include "python/py_support.h"

namespace velmora::python {

// Borrowed reference to the process-wide type (nullptr with an exception set on failure).
PyObject* list_report_type();

// A new ListReport built from a listing (consumed).
PyObject* new_list_report(FileListing listing);

}  // namespace velmora::python

// FileMeta: the read-only Python form of one metadata record.
#pragma once

#include "metadata/file_metadata.h"
#include "python/py_support.h"

namespace velmora::python {

// Borrowed reference to the process-wide type (nullptr with an exception set on failure).
PyObject* file_meta_type();

// A new FileMeta object owning the record. It keeps the native record itself: its times
// stay instants and are shown as RFC 3339 text only when a getter asks, so a listing of
// many files formats nothing up front.
PyObject* new_file_meta(FileMetadata record);

}  // namespace velmora::python

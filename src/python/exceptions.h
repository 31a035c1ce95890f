// The module's six exception types and the mapping of CoreError to them.
#pragma once

#include "error/core_error.h"
#include "python/py_support.h"

namespace velmora::python {

// Borrowed references to the process-wide types; created on first use (nullptr with an
// exception set if CPython refuses to create one).
PyObject* workspace_error_type();
PyObject* invalid_path_error_type();
PyObject* path_escape_error_type();
PyObject* not_found_error_type();
PyObject* lock_conflict_error_type();
PyObject* invalid_ranges_error_type();

// Raises the exception of the error's kind with its display text; always returns nullptr.
PyObject* raise_core_error(CoreError error);

// Raises InvalidRangesError with `text` as it stands (no "invalid ranges: " prefix).
PyObject* raise_fixed_invalid_ranges(const char* text);

}  // namespace velmora::python

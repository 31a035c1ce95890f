// The module's six exception types and the mapping of CoreError to them.
#pragma once

#include <array>
#include <optional>

#include "error/core_error.h"
#include "python/py_support.h"

namespace velmora::python {

struct ExceptionTypeSpec {
  const char* qualified_name;  // "_velmora.<name>": the types report the module "_velmora"
  const char* doc;
  // The kind raised as this type; the base type (none) takes every kind without one of its own.
  std::optional<ErrorKind> kind;
};

// In the order the module adds them; the first is the base of the other five.
inline constexpr std::array<ExceptionTypeSpec, 6> kExceptionTypes = {{
    {"_velmora.WorkspaceError", "Base class for all workspace errors.", std::nullopt},
    {"_velmora.InvalidPathError", "Path is invalid (exit code 2).", ErrorKind::InvalidPath},
    {"_velmora.PathEscapeError", "Path escapes the workspace root (exit code 2).", ErrorKind::PathEscape},
    {"_velmora.NotFoundError", "File or metadata not found (exit code 3).", ErrorKind::NotFound},
    {"_velmora.LockConflictError", "Concurrent lock conflict (exit code 4).", ErrorKind::LockConflict},
    {"_velmora.InvalidRangesError", "Invalid line ranges.", ErrorKind::InvalidRanges},
}};

// The name under which the module exports a type: its qualified name without "_velmora.".
const char* exported_name(const ExceptionTypeSpec& spec);

// Borrowed reference to the process-wide type of kExceptionTypes[index], created on first
// use (nullptr with an exception set if CPython refuses to create it).
PyObject* exception_type(std::size_t index);

// Raises the exception of the error's kind with its display text; always returns nullptr.
PyObject* raise_core_error(CoreError error);

// Raises InvalidRangesError with `text` as it stands (no "invalid ranges: " prefix).
PyObject* raise_fixed_invalid_ranges(const char* text);

}  // namespace velmora::python

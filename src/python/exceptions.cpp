#include "python/exceptions.h"

namespace velmora::python {

namespace {

PyObject* new_exception(const char* qualified_name, const char* doc, PyObject* base) {
  if (base == nullptr) return nullptr;
  return PyErr_NewExceptionWithDoc(qualified_name, doc, base, nullptr);
}

}  // namespace

PyObject* workspace_error_type() {
  static ProcessHolder holder;
  return holder.get([] {
    return new_exception("_velmora.WorkspaceError", "Base class for all workspace errors.", PyExc_Exception);
  });
}

PyObject* invalid_path_error_type() {
  static ProcessHolder holder;
  return holder.get([] {
    return new_exception("_velmora.InvalidPathError", "Path is invalid (exit code 2).", workspace_error_type());
  });
}

PyObject* path_escape_error_type() {
  static ProcessHolder holder;
  return holder.get([] {
    return new_exception("_velmora.PathEscapeError", "Path escapes the workspace root (exit code 2).",
                         workspace_error_type());
  });
}

PyObject* not_found_error_type() {
  static ProcessHolder holder;
  return holder.get([] {
    return new_exception("_velmora.NotFoundError", "File or metadata not found (exit code 3).",
                         workspace_error_type());
  });
}

PyObject* lock_conflict_error_type() {
  static ProcessHolder holder;
  return holder.get([] {
    return new_exception("_velmora.LockConflictError", "Concurrent lock conflict (exit code 4).",
                         workspace_error_type());
  });
}

PyObject* invalid_ranges_error_type() {
  static ProcessHolder holder;
  return holder.get(
      [] { return new_exception("_velmora.InvalidRangesError", "Invalid line ranges.", workspace_error_type()); });
}

namespace {

PyObject* type_for(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidPath: return invalid_path_error_type();
    case ErrorKind::PathEscape: return path_escape_error_type();
    case ErrorKind::NotFound: return not_found_error_type();
    case ErrorKind::LockConflict: return lock_conflict_error_type();
    case ErrorKind::InvalidRanges: return invalid_ranges_error_type();
    case ErrorKind::Io:
    case ErrorKind::Message: return workspace_error_type();
  }
  return workspace_error_type();
}

PyObject* raise_with_text(PyObject* type, std::string_view text) {
  if (type == nullptr) return nullptr;
  OwnedRef message(new_text(text));
  if (!message) return nullptr;
  PyErr_SetObject(type, message.get());
  return nullptr;
}

}  // namespace

PyObject* raise_core_error(CoreError error) {
  std::string text = format_error(error);
  return raise_with_text(type_for(error.kind()), text);
}

PyObject* raise_fixed_invalid_ranges(const char* text) { return raise_with_text(invalid_ranges_error_type(), text); }

}  // namespace velmora::python

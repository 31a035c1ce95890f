/*
 * Creates the module's exception types on first use from the kExceptionTypes table and raises each
 * CoreError as the type whose row has the error's kind. Row 0, the base, is made from Exception
 * before any subclass, and every other type derives from it; a kind with no row of its own falls
 * back to the base.
 */
#include "python/exceptions.h"

#include <cstring>

namespace velmora::python {

namespace {

// The base row's kind is none, so index_for never matches it by kind and reaches it only as the
// fallback.
constexpr std::size_t kBase = 0;

// The row whose kind is `kind`, or the base type's.
std::size_t index_for(ErrorKind kind) {
  for (std::size_t i = 0; i < kExceptionTypes.size(); ++i) {
    if (kExceptionTypes[i].kind == kind) return i;
  }
  return kBase;
}

// A null type means its creation failed with an exception already set; every path returns nullptr
// for the caller's error return.
PyObject* raise_with_text(PyObject* type, std::string_view text) {
  if (type == nullptr) return nullptr;
  OwnedRef message(new_text(text));
  if (!message) return nullptr;
  PyErr_SetObject(type, message.get());
  return nullptr;
}

}  // namespace

const char* exported_name(const ExceptionTypeSpec& spec) {
  // For "_velmora.WorkspaceError" this gives "WorkspaceError", the text after the first dot.
  const char* dot = std::strchr(spec.qualified_name, '.');
  return dot == nullptr ? spec.qualified_name : dot + 1;
}

PyObject* exception_type(std::size_t index) {
  static ProcessWidePyObject types[kExceptionTypes.size()];
  return types[index].get([index]() -> PyObject* {
    // The base exists before any subclass is made.
    PyObject* base = index == kBase ? PyExc_Exception : exception_type(kBase);
    if (base == nullptr) return nullptr;
    const ExceptionTypeSpec& spec = kExceptionTypes[index];
    return PyErr_NewExceptionWithDoc(spec.qualified_name, spec.doc, base, nullptr);
  });
}

PyObject* raise_core_error(CoreError error) {
  std::string text = format_error(error);
  return raise_with_text(exception_type(index_for(error.kind())), text);
}

PyObject* raise_fixed_invalid_ranges(const char* text) {
  return raise_with_text(exception_type(index_for(ErrorKind::InvalidRanges)), text);
}

}  // namespace velmora::python

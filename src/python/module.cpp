// The extension module _velmora: multi-phase initialisation with one execution slot.
#include "python/exceptions.h"
#include "python/file_meta.h"
#include "python/init_function.h"
#include "python/list_report.h"
#include "python/py_support.h"
#include "python/signal_check.h"
#include "python/workspace.h"

namespace velmora::python {

namespace {

// Exported as the module's __version__.
constexpr const char* kVersion = "2026.6.16-a1";

// Appends `name` to the module's __all__ (creating it when missing) and sets the attribute.
bool add_exported(PyObject* module, const char* name, PyObject* value) {
  // A value whose creation failed arrives as nullptr with its exception already set, and is passed
  // on as failure.
  if (value == nullptr) return false;
  OwnedRef all(PyObject_GetAttrString(module, "__all__"));
  // Only a missing __all__ is created anew; any other lookup error fails the export.
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = OwnedRef(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) != 0) return false;
  }
  OwnedRef key(PyUnicode_FromString(name));
  // The name enters __all__ before the attribute is set, so a failed set leaves it listed.
  if (!key || PyList_Append(all.get(), key.get()) != 0) return false;
  return PyObject_SetAttrString(module, name, value) == 0;
}

// Exports init under the function object's own __name__ as UTF-8, with its __module__ taken from
// the module's __name__.
bool add_init_function(PyObject* module) {
  OwnedRef module_name(PyObject_GetAttrString(module, "__name__"));
  if (!module_name) return false;
  OwnedRef function(new_init_function(module_name.get()));
  if (!function) return false;
  OwnedRef name(PyObject_GetAttrString(function.get(), "__name__"));
  if (!name) return false;
  // A __name__ that is not str is reported as a TypeError instead of being handed to the encoder.
  if (!PyUnicode_Check(name.get())) {
    PyErr_SetString(PyExc_TypeError, "function __name__ must be a str");
    return false;
  }
  OwnedRef name_bytes(PyUnicode_AsUTF8String(name.get()));
  if (!name_bytes) return false;
  return add_exported(module, PyBytes_AsString(name_bytes.get()), function.get());
}

bool populate_module(PyObject* module) {
  // A failure here fails the whole import before any attribute is added.
  if (!track_main_thread()) return false;
  if (!add_exported(module, "Workspace", workspace_type())) return false;
  if (!add_exported(module, "ListReport", list_report_type())) return false;
  if (!add_exported(module, "FileMeta", file_meta_type())) return false;
  if (!add_init_function(module)) return false;
  OwnedRef version(PyUnicode_FromString(kVersion));
  if (!add_exported(module, "__version__", version.get())) return false;
  // In table order, so the base WorkspaceError is added first; each is exported under its
  // qualified name without "_velmora.".
  for (std::size_t i = 0; i < kExceptionTypes.size(); ++i) {
    if (!add_exported(module, exported_name(kExceptionTypes[i]), exception_type(i))) return false;
  }
  return true;
}

// Py_mod_exec expects 0 on success and -1 with an exception set.
int exec_module(PyObject* module) { return populate_module(module) ? 0 : -1; }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// m_size is 0, so the module keeps no per-module state; the types and exceptions are process-wide
// and shared by every module object.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_velmora",
    "The native extension module (`velmora._velmora`).",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace velmora::python

// Default visibility lets CPython find PyInit__velmora by name when it loads the library.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__velmora() {
  // Multi-phase initialisation: the definition is returned, and CPython then creates the module
  // and runs exec_module on it.
  return PyModuleDef_Init(&velmora::python::module_definition);
}

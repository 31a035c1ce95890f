#include "python/py_support.h"

#include "platform/park_thread.h"

namespace velmora::python {

void take_gil_back(PyThreadState* state) {
  try {
    PyEval_RestoreThread(state);
  } catch (...) {
    // CPython is C: what can leave it is only pthread_exit's forced unwind (caught without
    // binding abi::__forced_unwind, which has no object behind it). Leaving this handler
    // other than by rethrowing would abort; the thread stays here.
    park_this_thread();
  }
}

std::string type_name_of(PyObject* object) {
  OwnedRef name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__name__"));
  if (!name || !PyUnicode_Check(name.get())) {
    PyErr_Clear();
    return "object";
  }
  OwnedRef bytes(PyUnicode_AsUTF8String(name.get()));
  if (!bytes) {
    PyErr_Clear();
    return "object";
  }
  return std::string(PyBytes_AsString(bytes.get()));
}

PyObject* refuse_instantiation(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* type_object = reinterpret_cast<PyObject*>(type);
  OwnedRef module(PyObject_GetAttrString(type_object, "__module__"));
  OwnedRef name(PyObject_GetAttrString(type_object, "__qualname__"));
  if (!module || !name) return nullptr;
  PyErr_Format(PyExc_TypeError, "cannot create '%U.%U' instances", module.get(), name.get());
  return nullptr;
}

bool text_argument(const char* function, const char* name, PyObject* value, Utf8Text& out) {
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str, not %s", function, name,
                 type_name_of(value).c_str());
    return false;
  }
  // Strict: a lone surrogate raises UnicodeEncodeError.
  OwnedRef bytes(PyUnicode_AsUTF8String(value));
  if (!bytes) return false;
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) != 0) return false;
  out.assign(std::move(bytes), std::string_view(data, static_cast<std::size_t>(size)));
  return true;
}

bool optional_text_argument(const char* function, const char* name, PyObject* value, Utf8Text& out) {
  if (value == nullptr || value == Py_None) return true;
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str or None, not %s", function, name,
                 type_name_of(value).c_str());
    return false;
  }
  return text_argument(function, name, value, out);
}

namespace {

enum class Check { Yes, No, Failed };

// NumPy's boolean scalar is accepted like a bool, without importing NumPy: the value's type
// must be the very type numpy.bool_ of an imported NumPy (a value of it cannot exist
// otherwise). An error other than a missing module or attribute is passed on.
Check is_numpy_bool(PyObject* value) {
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  OwnedRef key(PyUnicode_FromString("numpy"));
  if (modules == nullptr || !key) return Check::Failed;
  OwnedRef numpy(PyObject_GetItem(modules, key.get()));
  if (!numpy) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) return Check::Failed;
    PyErr_Clear();
    return Check::No;
  }
  OwnedRef bool_type(PyObject_GetAttrString(numpy.get(), "bool_"));
  if (!bool_type) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Check::Failed;
    PyErr_Clear();
    return Check::No;
  }
  return reinterpret_cast<PyObject*>(Py_TYPE(value)) == bool_type.get() ? Check::Yes : Check::No;
}

}  // namespace

bool bool_argument(const char* function, const char* name, PyObject* value, bool& out) {
  if (value == nullptr) {
    out = false;
    return true;
  }
  const Check numpy_bool = PyBool_Check(value) ? Check::No : is_numpy_bool(value);
  if (numpy_bool == Check::Failed) return false;
  if (PyBool_Check(value) || numpy_bool == Check::Yes) {
    int truth = PyObject_IsTrue(value);
    if (truth < 0) return false;
    out = truth != 0;
    return true;
  }
  PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be bool, not %s", function, name, type_name_of(value).c_str());
  return false;
}

PyObject* new_text(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

}  // namespace velmora::python

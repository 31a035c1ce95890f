#include "python/py_support.h"

namespace velmora::python {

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

// NumPy's boolean scalar is accepted like a bool, without importing NumPy.
bool is_numpy_bool(PyObject* value) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  OwnedRef module(PyObject_GetAttrString(type, "__module__"));
  if (!module) {
    PyErr_Clear();
    return false;
  }
  if (!PyUnicode_Check(module.get()) || PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) return false;
  std::string name = type_name_of(value);
  return name == "bool_" || name == "bool";
}

}  // namespace

bool bool_argument(const char* function, const char* name, PyObject* value, bool& out) {
  if (value == nullptr) {
    out = false;
    return true;
  }
  if (PyBool_Check(value) || is_numpy_bool(value)) {
    int truth = PyObject_IsTrue(value);
    if (truth < 0) return false;
    out = truth != 0;
    return true;
  }
  PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be bool, not %s", function, name,
               type_name_of(value).c_str());
  return false;
}

PyObject* new_text(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

}  // namespace velmora::python

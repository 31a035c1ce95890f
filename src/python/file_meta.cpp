/*
 * Defines the FileMeta heap type, whose objects wrap a native FileMetadata record and expose its
 * fields through getters with no setters. Text fields become str through new_text, both times are
 * formatted as RFC 3339 on each read, and a missing sha256 becomes None. The type is built once
 * per process from file_meta_spec, and new_file_meta moves a record into a new instance; calling
 * the type from Python is refused by tp_new, so instances come only from native code.
 */
#include "python/file_meta.h"

#include <structmember.h>

#include "util/date_time.h"
#include "util/quoted_text.h"

namespace velmora::python {

namespace {

FileMetadata& record_of(PyObject* self) { return native_value<FileMetadata>(self); }

PyObject* get_relative_path(PyObject* self, void*) { return new_text(record_of(self).relative_path); }
PyObject* get_created_by(PyObject* self, void*) { return new_text(record_of(self).created_by); }
PyObject* get_desc(PyObject* self, void*) { return new_text(record_of(self).desc); }
PyObject* get_created_at(PyObject* self, void*) {
  return guarded([&] { return new_text(format_rfc3339(record_of(self).created_at)); });
}
PyObject* get_updated_at(PyObject* self, void*) {
  return guarded([&] { return new_text(format_rfc3339(record_of(self).updated_at)); });
}
// The size becomes a Python int through unsigned long long, whatever its magnitude.
PyObject* get_size_bytes(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(record_of(self).size_bytes); }
PyObject* get_sha256(PyObject* self, void*) {
  const auto& sha = record_of(self).sha256;
  // No hash recorded reads as None rather than empty text.
  if (!sha) Py_RETURN_NONE;
  return new_text(*sha);
}

// Serves as both repr and str; it shows four of the seven fields, the strings through quoted_text
// and the update time as RFC 3339.
PyObject* file_meta_repr(PyObject* self) {
  return guarded([&] {
    const FileMetadata& r = record_of(self);
    return new_text("FileMeta(relative_path=" + quoted_text(r.relative_path) +
                    ", created_by=" + quoted_text(r.created_by) + ", size_bytes=" + std::to_string(r.size_bytes) +
                    ", updated_at=" + quoted_text(format_rfc3339(r.updated_at)) + ")");
  });
}

// Every setter is nullptr, so each attribute is read-only; the all-nullptr entry ends the table.
PyGetSetDef file_meta_getset[] = {
    {"relative_path", get_relative_path, nullptr, nullptr, nullptr},
    {"created_by", get_created_by, nullptr, nullptr, nullptr},
    {"desc", get_desc, nullptr, nullptr, nullptr},
    {"created_at", get_created_at, nullptr, "RFC 3339 timestamp string.", nullptr},
    {"updated_at", get_updated_at, nullptr, "RFC 3339 timestamp string.", nullptr},
    {"size_bytes", get_size_bytes, nullptr, nullptr, nullptr},
    {"sha256", get_sha256, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The deallocator is the one for the NativeObject<FileMetadata> layout that the spec sizes the
// object for.
PyType_Slot file_meta_slots[] = {
    {Py_tp_doc, const_cast<char*>("Metadata of a single workspace file, mirroring the native `FileMetadata` record.")},
    {Py_tp_new, reinterpret_cast<void*>(refuse_instantiation)},
    {Py_tp_dealloc, reinterpret_cast<void*>(native_dealloc<FileMetadata>)},
    {Py_tp_repr, reinterpret_cast<void*>(file_meta_repr)},
    {Py_tp_str, reinterpret_cast<void*>(file_meta_repr)},
    {Py_tp_getset, file_meta_getset},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the type cannot be subclassed from Python.
PyType_Spec file_meta_spec = {
    "velmora.FileMeta", sizeof(NativeObject<FileMetadata>), 0, Py_TPFLAGS_DEFAULT, file_meta_slots,
};

}  // namespace

PyObject* file_meta_type() {
  // Made on the first call and kept for the process; later calls hand back the same borrowed type.
  static ProcessWidePyObject type;
  return type.get([] { return PyType_FromSpec(&file_meta_spec); });
}

PyObject* new_file_meta(FileMetadata record) {
  return new_native_object(reinterpret_cast<PyTypeObject*>(file_meta_type()), std::move(record));
}

}  // namespace velmora::python

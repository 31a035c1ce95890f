/*
 * Defines the ListReport heap type, which owns a native FileListing and exposes its scope, counts
 * and files as read-only attributes. Each read of files builds a fresh list of FileMeta objects
 * from copies of the records, so changing that list leaves the report unchanged. The type is
 * created once per process, instances come only from new_list_report, and construction from Python
 * is refused.
 */
#include "python/list_report.h"

#include <vector>

#include "python/file_meta.h"
#include "util/quoted_text.h"

namespace velmora::python {

namespace {

// A ListReport owns the native listing itself.
FileListing& record_of(PyObject* self) { return native_value<FileListing>(self); }

PyObject* get_scope(PyObject* self, void*) {
  const auto& scope = record_of(self).scope;
  // A listing without a scope reads as None.
  if (!scope) Py_RETURN_NONE;
  return new_text(*scope);
}
PyObject* get_file_count(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(record_of(self).file_count); }
PyObject* get_total_size_bytes(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(record_of(self).total_size_bytes);
}

// A new list of new FileMeta objects at every read: the report itself never changes.
PyObject* get_files(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    const auto& files = record_of(self).files;
    // The list is made at full length and filled slot by slot; an early return drops it through
    // OwnedRef together with the items already set.
    OwnedRef list(PyList_New(static_cast<Py_ssize_t>(files.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < files.size(); ++i) {
      // The record is passed by value, so the report keeps its own copy.
      PyObject* meta = new_file_meta(files[i]);
      if (meta == nullptr) return nullptr;
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), meta);  // steals meta
    }
    return list.release();
  });
}

PyObject* list_report_repr(PyObject* self) {
  return guarded([&] {
    const FileListing& r = record_of(self);
    // The scope shows as Some(<quoted scope>) or None, as in ListReport(scope=None, file_count=2,
    // total_size_bytes=10).
    std::string scope = r.scope ? "Some(" + quoted_text(*r.scope) + ")" : "None";
    return new_text("ListReport(scope=" + scope + ", file_count=" + std::to_string(r.file_count) +
                    ", total_size_bytes=" + std::to_string(r.total_size_bytes) + ")");
  });
}

PyGetSetDef list_report_getset[] = {
    {"scope", get_scope, nullptr, "The scope prefix this listing was restricted to, if any.", nullptr},
    {"file_count", get_file_count, nullptr, nullptr, nullptr},
    {"total_size_bytes", get_total_size_bytes, nullptr, nullptr, nullptr},
    {"files", get_files, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot list_report_slots[] = {
    {Py_tp_doc, const_cast<char*>("Result of [`Workspace.list`].")},
    {Py_tp_new, reinterpret_cast<void*>(refuse_instantiation)},
    {Py_tp_dealloc, reinterpret_cast<void*>(native_dealloc<FileListing>)},
    {Py_tp_repr, reinterpret_cast<void*>(list_report_repr)},
    {Py_tp_str, reinterpret_cast<void*>(list_report_repr)},
    {Py_tp_getset, list_report_getset},
    {0, nullptr},
};

// The basic size is that of the NativeObject<FileListing> holding the listing.
PyType_Spec list_report_spec = {
    "velmora.ListReport", sizeof(NativeObject<FileListing>), 0, Py_TPFLAGS_DEFAULT, list_report_slots,
};

}  // namespace

PyObject* list_report_type() {
  // Made on the first call and reused by every later one.
  static ProcessWidePyObject type;
  return type.get([] { return PyType_FromSpec(&list_report_spec); });
}

PyObject* new_list_report(FileListing listing) {
  return new_native_object(reinterpret_cast<PyTypeObject*>(list_report_type()), std::move(listing));
}

}  // namespace velmora::python

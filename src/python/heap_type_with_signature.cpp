#include "python/heap_type_with_signature.h"

#include <string>
#include <string_view>
#include <vector>

namespace velmora::python {

namespace {

// Where CPython ends the signature block at the head of a docstring.
constexpr std::string_view kSignatureEnd = ")\n--\n\n";

// CPython 3.10 copies Py_tp_doc whole into tp_doc; 3.9 copies it without the signature block.
bool strips_signature_from_slot_doc() {
  PyObject* hexversion = PySys_GetObject("hexversion");  // borrowed
  return hexversion != nullptr && PyLong_AsLong(hexversion) < 0x030A0000;
}

}  // namespace

// type.__text_signature__ parses the block at the head of tp_doc, and PyType_Ready sets __doc__
// from tp_doc with such a block taken off. On 3.9 PyType_FromSpec has already taken the block
// off when it copied the slot, so the type has no signature. Handing 3.9 the block twice leaves
// one in tp_doc for __text_signature__, while __doc__ still loses exactly one and reads as on
// later versions. From 3.10 on the description goes through unchanged.
PyObject* heap_type_with_signature(PyType_Spec* description) {
  if (!strips_signature_from_slot_doc()) {
    if (PyErr_Occurred()) return nullptr;
    return PyType_FromSpec(description);
  }
  std::vector<PyType_Slot> slots;
  std::string doc;
  for (const PyType_Slot* slot = description->slots; slot->slot != 0; ++slot) slots.push_back(*slot);
  for (PyType_Slot& slot : slots) {
    if (slot.slot != Py_tp_doc || slot.pfunc == nullptr) continue;
    const std::string_view original(static_cast<const char*>(slot.pfunc));
    const std::size_t end = original.find(kSignatureEnd);
    if (end == std::string_view::npos) continue;
    doc.assign(original.substr(0, end + kSignatureEnd.size()));
    doc.append(original);
    slot.pfunc = doc.data();
  }
  slots.push_back({0, nullptr});
  // CPython copies the doc and reads the slots only while it builds the type.
  PyType_Spec patched = *description;
  patched.slots = slots.data();
  return PyType_FromSpec(&patched);
}

}  // namespace velmora::python

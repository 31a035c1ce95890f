/*
 * Defines the module function init, which takes an optional target and a keyword-only backend,
 * runs init_workspace with the GIL released, and turns a Ctrl-C or a CoreError into a Python
 * exception.
 */
#include "python/init_function.h"

#include "init/init_workspace.h"
#include "python/exceptions.h"
#include "python/signal_check.h"

namespace velmora::python {

namespace {

const char* const kInitKeywords[] = {"target", "backend", nullptr};

PyObject* init_impl(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* target_arg = nullptr;
    PyObject* backend_arg = nullptr;
    // In "|O$O" both arguments are optional and backend may be given only by keyword; "init" after
    // the colon names the function in messages.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O$O:init", keyword_list(kInitKeywords), &target_arg,
                                     &backend_arg)) {
      return nullptr;
    }
    Utf8Text target, backend;
    if (!optional_text_argument("init", "target", target_arg, target)) return nullptr;
    // Unlike target, backend accepts no None; when absent the call below uses "file".
    if (backend_arg != nullptr && !text_argument("init", "backend", backend_arg, backend)) return nullptr;

    // Creating a MySQL schema connects to the server: other threads run meanwhile, and a Ctrl-C on
    // the main thread ends the wait.
    SignalCheck signal_check;
    // A signal check is installed only where handlers can run on this thread; elsewhere the scope
    // gets nullptr.
    InterruptionScope interruption_scope(SignalCheck::runs_handlers_here() ? &signal_check : nullptr);
    Result<void> result = call_without_gil(
        [&] { return init_workspace(target.optional_view(), backend.present() ? backend.view() : "file"); });
    // An exception kept from an interrupt takes precedence over the result of the call.
    if (signal_check.raise_kept_exception()) return nullptr;
    if (!result) return raise_core_error(std::move(result.error()));
    Py_RETURN_NONE;
  });
}

// The docstring opens with a signature block ending in "--", which CPython turns into
// __text_signature__.
PyMethodDef init_definition = {
    "init",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(init_impl)),
    METH_VARARGS | METH_KEYWORDS | METH_STATIC,
    "init(target=None, *, backend=\"file\")\n--\n\n"
    "Initialize a new workspace (writes `config.yaml`; for the file backend also\n"
    "creates `data/`). `backend` is `\"file\"` (default) or `\"mysql\"`.",
};

}  // namespace

PyObject* new_init_function(PyObject* module_name) { return PyCFunction_NewEx(&init_definition, nullptr, module_name); }

}  // namespace velmora::python

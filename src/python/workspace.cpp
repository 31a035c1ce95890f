/*
 * Defines the Python Workspace type; each instance owns one opened Backend and the config path in
 * the form shown to users. Construction loads the given config or discovers one, builds the
 * user/session scope prefix and opens the backend. read, write, list and remove each convert their
 * arguments and run the backend call without the interpreter lock while a SignalCheck polls for
 * Ctrl-C. Afterwards they raise the kept signal exception first, and otherwise the core error.
 * workspace_type builds the type once per process.
 */
#include "python/workspace.h"

#include "config/config.h"
#include "paths/scope.h"
#include "platform/clock.h"
#include "python/exceptions.h"
#include "python/heap_type_with_signature.h"
#include "python/list_report.h"
#include "python/signal_check.h"
#include "ranges/line_range.h"
#include "storage/backend.h"
#include "util/quoted_text.h"
#include "util/text.h"

namespace velmora::python {

namespace {

// Held by pointer in each instance and deleted by native_dealloc; config_path is the display form,
// kept for the getter and repr.
struct WorkspaceState {
  Backend backend;
  std::string config_path;
};

const WorkspaceState& state_of(PyObject* self) { return native_value<WorkspaceState>(self); }

// The parameters of each call, in the order of their signature.
const char* const kNewKeywords[] = {"config_path", "user_id", "session_id", nullptr};
const char* const kReadKeywords[] = {"path", "ranges", "skip_hooks", nullptr};
const char* const kWriteKeywords[] = {"path", "content", "created_by", "desc", "ranges", "skip_hooks", nullptr};
const char* const kListKeywords[] = {"scope", nullptr};
const char* const kRemoveKeywords[] = {"path", nullptr};

PyObject* workspace_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* config_arg = nullptr;
    PyObject* user_arg = nullptr;
    PyObject* session_arg = nullptr;
    // config_path may be given by position or keyword, the '$' makes user_id and session_id
    // keyword-only, and all three default to None.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O$OO:Workspace", keyword_list(kNewKeywords), &config_arg,
                                     &user_arg, &session_arg)) {
      return nullptr;
    }
    Utf8Text config_path, user_id, session_id;
    if (!optional_text_argument("Workspace", "config_path", config_arg, config_path) ||
        !optional_text_argument("Workspace", "user_id", user_arg, user_id) ||
        !optional_text_argument("Workspace", "session_id", session_arg, session_id)) {
      return nullptr;
    }

    // An explicit config_path is loaded as given; without one, discover_config finds the config.
    Result<Config> config = config_path.present() ? load_config(std::string(config_path.view())) : discover_config();
    if (!config) return raise_core_error(std::move(config.error()));
    std::string shown_path = path_display(config->config_path);

    // None for user_id or session_id arrives here as an empty optional, and a rejected pair
    // surfaces as a core error.
    Result<std::optional<std::string>> prefix = build_scope_prefix(user_id.optional_view(), session_id.optional_view());
    if (!prefix) return raise_core_error(std::move(prefix.error()));

    // Opening a MySQL store connects, creates the schema and checks the server: other threads run
    // meanwhile, and a Ctrl-C on the main thread ends the wait.
    SignalCheck signal_check;
    // Only the main thread installs its SignalCheck; on any other thread the scope gets nullptr.
    InterruptionScope interruption_scope(SignalCheck::runs_handlers_here() ? &signal_check : nullptr);
    // The config is borrowed and the prefix moved into open_backend while the lock is released.
    Result<Backend> backend = call_without_gil([&] { return open_backend(*config, std::move(*prefix)); });
    // A handler's exception outranks the backend's result, so a Ctrl-C is reported even when the
    // open also failed.
    if (signal_check.raise_kept_exception()) return nullptr;
    if (!backend) return raise_core_error(std::move(backend.error()));

    // If allocating the instance fails, the WorkspaceState parameter, with its opened backend, is
    // destroyed when this returns.
    return new_native_object(type, WorkspaceState{std::move(*backend), std::move(shown_path)});
  });
}

PyObject* workspace_read(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* path_arg = nullptr;
    PyObject* ranges_arg = nullptr;
    PyObject* skip_arg = nullptr;
    // path is required, ranges may be given by position, and skip_hooks is keyword-only.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$O:read", keyword_list(kReadKeywords), &path_arg, &ranges_arg,
                                     &skip_arg)) {
      return nullptr;
    }
    Utf8Text path, ranges_text;
    bool skip_hooks = false;
    if (!text_argument("read", "path", path_arg, path) ||
        !optional_text_argument("read", "ranges", ranges_arg, ranges_text) ||
        !bool_argument("read", "skip_hooks", skip_arg, skip_hooks)) {
      return nullptr;
    }
    std::optional<std::vector<LineRange>> ranges;
    if (ranges_text.present()) {
      // A spec such as "20-30,1-10" comes back sorted by start; a malformed or empty spec raises
      // before any backend work.
      auto parsed = parse_ranges(ranges_text.view());
      if (!parsed) return raise_core_error(std::move(parsed.error()));
      ranges = std::move(*parsed);
    }
    const Backend& backend = state_of(self).backend;
    // Taken from the process while no other Python thread can change its environment.
    std::optional<HookLaunch> hooks =
        skip_hooks ? std::nullopt : backend.prepare_hooks(HooksRun{.read = true, .write = false});
    // A Ctrl-C while the call waits (on a hook, a file lock, the database) ends it with the
    // handler's exception.
    SignalCheck signal_check;
    // The same SignalCheck, or nullptr off the main thread, goes into the hook launch and into the
    // scope, so one Ctrl-C ends either a wait on a hook or a wait inside the backend.
    CallInterruption* interruption = SignalCheck::runs_handlers_here() ? &signal_check : nullptr;
    if (hooks) hooks->interruption = interruption;
    InterruptionScope interruption_scope(interruption);
    // The strict decode below is the one check that the text is UTF-8.
    Result<std::string> result = call_without_gil(
        [&] { return backend.read(path.view(), ranges, skip_hooks, hooks ? &*hooks : nullptr, Utf8Check::ByCaller); });
    // Checked before the result, so the handler's exception wins over any error the interrupted
    // read reported.
    if (signal_check.raise_kept_exception()) return nullptr;
    if (!result) return raise_core_error(std::move(result.error()));
    const std::string& text = *result;
    // Invalid UTF-8 in the stored bytes makes this strict decode fail, and that failure is turned
    // into the core error for non-UTF-8 text.
    PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    // Any other decode failure, such as running out of memory, keeps its own Python exception.
    if (decoded == nullptr && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
      PyErr_Clear();
      return raise_core_error(stored_text_not_utf8());
    }
    return decoded;
  });
}

// The parser's format must put created_by and desc after '|' to make them keyword-only, so their
// absence is reported here in CPython's own wording; with both missing the message reads "write()
// missing 2 required keyword-only arguments: 'created_by' and 'desc'".
PyObject* missing_keyword_only(const char* first, const char* second) {
  if (first && second) {
    PyErr_Format(PyExc_TypeError, "write() missing 2 required keyword-only arguments: '%s' and '%s'", first, second);
  } else {
    PyErr_Format(PyExc_TypeError, "write() missing 1 required keyword-only argument: '%s'", first ? first : second);
  }
  return nullptr;
}

PyObject* workspace_write(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* path_arg = nullptr;
    PyObject* content_arg = nullptr;
    PyObject* created_by_arg = nullptr;
    PyObject* desc_arg = nullptr;
    PyObject* ranges_arg = nullptr;
    PyObject* skip_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OOOO:write", keyword_list(kWriteKeywords), &path_arg,
                                     &content_arg, &created_by_arg, &desc_arg, &ranges_arg, &skip_arg)) {
      return nullptr;
    }
    // Checked before any conversion, so a missing keyword is reported even when path or content
    // has the wrong type.
    if (created_by_arg == nullptr || desc_arg == nullptr) {
      return missing_keyword_only(created_by_arg == nullptr ? "created_by" : nullptr,
                                  desc_arg == nullptr ? "desc" : nullptr);
    }
    Utf8Text path, content, created_by, desc, ranges_text;
    bool skip_hooks = false;
    if (!text_argument("write", "path", path_arg, path) || !text_argument("write", "content", content_arg, content) ||
        !text_argument("write", "created_by", created_by_arg, created_by) ||
        !text_argument("write", "desc", desc_arg, desc) ||
        !optional_text_argument("write", "ranges", ranges_arg, ranges_text) ||
        !bool_argument("write", "skip_hooks", skip_arg, skip_hooks)) {
      return nullptr;
    }
    std::optional<LineRange> range;
    if (ranges_text.present()) {
      auto parsed = parse_ranges(ranges_text.view());
      if (!parsed) return raise_core_error(std::move(parsed.error()));
      // A spec like "1-3,7-9" parses as two ranges and is refused here, since a write replaces one
      // run of lines.
      if (parsed->size() > 1) return raise_fixed_invalid_ranges("write supports only a single range (START-END)");
      range = parsed->front();
    }
    const Backend& backend = state_of(self).backend;
    // Both read the process environment, which no other Python thread can change while we
    // hold the interpreter lock; the stamp of the write then comes from the loaded rules.
    reload_time_zone_rules_if_changed();
    // Read hooks are asked for only when a range is given, alongside the write hooks; with
    // skip_hooks the launch stays empty and the backend gets nullptr.
    std::optional<HookLaunch> hooks =
        skip_hooks ? std::nullopt : backend.prepare_hooks(HooksRun{.read = range.has_value(), .write = true});
    // A Ctrl-C while the call waits (on a hook, a file lock, the database) ends it with the
    // handler's exception.
    SignalCheck signal_check;
    // As in read, one SignalCheck serves both the hook launch and the backend's own waits, on the
    // main thread only.
    CallInterruption* interruption = SignalCheck::runs_handlers_here() ? &signal_check : nullptr;
    if (hooks) hooks->interruption = interruption;
    InterruptionScope interruption_scope(interruption);
    Result<void> result = call_without_gil([&] {
      return backend.write(path.view(), range, content.view(), created_by.view(), desc.view(), skip_hooks,
                           hooks ? &*hooks : nullptr);
    });
    // The kept exception is raised in preference to any error the write itself reported.
    if (signal_check.raise_kept_exception()) return nullptr;
    if (!result) return raise_core_error(std::move(result.error()));
    Py_RETURN_NONE;
  });
}

PyObject* workspace_list(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* scope_arg = nullptr;
    // scope may be given by position or keyword and defaults to None, which lists without a
    // subdirectory restriction.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:list", keyword_list(kListKeywords), &scope_arg)) return nullptr;
    Utf8Text scope;
    if (!optional_text_argument("list", "scope", scope_arg, scope)) return nullptr;
    // The view points into the bytes object that scope holds, which outlives the call below.
    std::optional<std::string_view> scope_view = scope.optional_view();
    const Backend& backend = state_of(self).backend;
    SignalCheck signal_check;
    InterruptionScope interruption_scope(SignalCheck::runs_handlers_here() ? &signal_check : nullptr);
    Result<FileListing> result = call_without_gil([&] { return backend.list(scope_view); });
    if (signal_check.raise_kept_exception()) return nullptr;
    if (!result) return raise_core_error(std::move(result.error()));
    // The listing is moved into the report object that new_list_report builds.
    return new_list_report(std::move(*result));
  });
}

PyObject* workspace_remove(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* path_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:remove", keyword_list(kRemoveKeywords), &path_arg))
      return nullptr;
    Utf8Text path;
    // Unlike read and write, remove prepares no hook launch; only the scope gets the interruption.
    if (!text_argument("remove", "path", path_arg, path)) return nullptr;
    const Backend& backend = state_of(self).backend;
    SignalCheck signal_check;
    InterruptionScope interruption_scope(SignalCheck::runs_handlers_here() ? &signal_check : nullptr);
    Result<void> result = call_without_gil([&] { return backend.remove(path.view()); });
    if (signal_check.raise_kept_exception()) return nullptr;
    if (!result) return raise_core_error(std::move(result.error()));
    Py_RETURN_NONE;
  });
}

// Returns the display form computed once at construction, not the path as the caller passed it.
PyObject* get_config_path(PyObject* self, void*) { return new_text(state_of(self).config_path); }

PyObject* workspace_repr(PyObject* self) {
  // Wrapped in guarded because the string concatenation can throw std::bad_alloc, which becomes
  // MemoryError.
  return guarded([&] { return new_text("Workspace(config_path=" + quoted_text(state_of(self).config_path) + ")"); });
}

// Each function is cast through void (*)() to the two-argument PyCFunction, and METH_KEYWORDS
// makes CPython pass the kwargs as a third argument. Each docstring opens with a signature line
// followed by a '--' line, the form CPython reads as __text_signature__.
PyMethodDef workspace_methods[] = {
    {"read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(workspace_read)), METH_VARARGS | METH_KEYWORDS,
     "read($self, path, ranges=None, *, skip_hooks=False)\n--\n\n"
     "Read a file. `ranges` is an optional 1-indexed, comma-separated spec\n"
     "(e.g. `\"1-10,20-30\"`); when given, only those lines are returned."},
    {"write", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(workspace_write)),
     METH_VARARGS | METH_KEYWORDS,
     "write($self, path, content, *, created_by, desc, ranges=None, skip_hooks=False)\n--\n\n"
     "Write `content` to `path`.\n\n"
     "With `ranges` (a single `\"START-END\"`), replaces those lines instead of\n"
     "overwriting the whole file. `created_by`/`desc` are stored in metadata."},
    {"list", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(workspace_list)), METH_VARARGS | METH_KEYWORDS,
     "list($self, scope=None)\n--\n\nList files, optionally restricted to a subdirectory `scope`."},
    {"remove", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(workspace_remove)),
     METH_VARARGS | METH_KEYWORDS, "remove($self, path)\n--\n\nRemove a file and its metadata."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef workspace_getset[] = {
    {"config_path", get_config_path, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The class docstring opens with a signature line in the same form as the method docstrings.
PyType_Slot workspace_slots[] = {
    {Py_tp_doc, const_cast<char*>("Workspace(config_path=None, *, user_id=None, session_id=None)\n--\n\n"
                                  "A handle to a workspace backend, scoped to an optional user/session.\n\n"
                                  "The backend (file or mysql) is opened once from the config file and reused\n"
                                  "across calls. All paths are workspace-relative and cannot escape the root.")},
    {Py_tp_new, reinterpret_cast<void*>(workspace_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(native_dealloc<WorkspaceState>)},
    {Py_tp_repr, reinterpret_cast<void*>(workspace_repr)},
    {Py_tp_methods, workspace_methods},
    {Py_tp_getset, workspace_getset},
    {0, nullptr},
};

// Instances are NativeObject<WorkspaceState>, so the basic size covers only the object header and
// one pointer. With only Py_TPFLAGS_DEFAULT set, the type cannot be subclassed and its instances
// stay outside the garbage collector.
PyType_Spec workspace_spec = {
    "velmora.Workspace", sizeof(NativeObject<WorkspaceState>), 0, Py_TPFLAGS_DEFAULT, workspace_slots,
};

}  // namespace

// Every caller shares one heap type; if building it fails, the stored pointer stays nullptr and
// the next call tries again.
PyObject* workspace_type() {
  static ProcessWidePyObject type;
  return type.get([] { return heap_type_with_signature(&workspace_spec); });
}

}  // namespace velmora::python

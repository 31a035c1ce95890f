// Small RAII helpers over the limited C API, shared by every file of the Python layer.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <cxxabi.h>

#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace velmora::python {

// An owned (strong) reference, released on scope exit.
class OwnedRef {
 public:
  OwnedRef() = default;
  explicit OwnedRef(PyObject* object) : object_(object) {}
  OwnedRef(const OwnedRef&) = delete;
  OwnedRef& operator=(const OwnedRef&) = delete;
  OwnedRef(OwnedRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  OwnedRef& operator=(OwnedRef&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(object_);
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ~OwnedRef() { Py_XDECREF(object_); }

  PyObject* get() const { return object_; }
  PyObject* release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  PyObject* object_ = nullptr;
};

// Takes the interpreter lock back after PyEval_SaveThread. Once interpreter shutdown has
// begun, CPython 3.9 to 3.13 ends any other thread that asks for the lock with pthread_exit,
// a forced unwind through whatever C++ frames lie above: a noexcept destructor on the way
// aborts the process, and any other destructor would touch Python objects without the lock.
// So the unwind is stopped here and the thread parked for good, never to run Python again
// (what CPython itself does from 3.14 on); the process is ending anyway.
void take_gil_back(PyThreadState* state);

// Runs `work` without the interpreter lock, so that other Python threads run meanwhile, and
// returns its result with the lock held again, also when `work` throws.
template <typename Work>
auto call_without_gil(Work&& work) -> std::invoke_result_t<Work&> {
  using Value = std::invoke_result_t<Work&>;
  std::optional<Value> value;
  std::exception_ptr failure;
  PyThreadState* state = PyEval_SaveThread();
  try {
    value.emplace(work());
  } catch (abi::__forced_unwind&) {
    throw;  // a thread being ended must go on unwinding
  } catch (...) {
    failure = std::current_exception();
  }
  take_gil_back(state);
  if (failure) std::rethrow_exception(failure);
  return std::move(*value);
}

// Runs a method's or function's body; native failures that are not CoreErrors (allocation)
// become Python exceptions, never an unwind into CPython. `body` returns a new reference,
// or nullptr with a Python exception set.
template <typename Body>
PyObject* guarded(Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
    return nullptr;
  }
}

// A static, NULL-terminated keyword list as CPython's argument parser takes it (as char**,
// though it never writes to it).
template <std::size_t N>
char** keyword_list(const char* const (&names)[N]) {
  return const_cast<char**>(names);
}

// One Python object for the whole process, created on first use and never released.
// A thread waits for the object's mutex only without the interpreter lock, so a thread
// holding the interpreter lock never blocks on another thread's initialisation.
// `value_` is read outside the mutex on purpose: every caller holds the interpreter lock
// when it reads, and the one write happens with the interpreter lock taken back, so the
// interpreter lock orders the read after the write (and makes it visible).
class ProcessWidePyObject {
 public:
  template <typename Create>
  PyObject* get(Create create) {
    if (PyObject* existing = value_) return existing;
    PyThreadState* state = PyEval_SaveThread();
    std::lock_guard<std::mutex> lock(mutex_);
    take_gil_back(state);
    if (value_ == nullptr) value_ = create();
    return value_;
  }

 private:
  std::mutex mutex_;
  PyObject* value_ = nullptr;
};

// A Python object that owns one native value, held through a pointer so that the value's
// C++ lifetime is independent of CPython's memory layout.
template <typename Value>
struct NativeObject {
  PyObject_HEAD Value* value;
};

template <typename Value>
Value& native_value(PyObject* self) {
  return *reinterpret_cast<NativeObject<Value>*>(self)->value;
}

// tp_dealloc of a heap type whose instances are NativeObject<Value>.
template <typename Value>
void native_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<NativeObject<Value>*>(self)->value;
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);  // instances of heap types hold a reference to their type
}

// A new instance of `type` owning `value`; nullptr with a Python exception set on failure.
template <typename Value>
PyObject* new_native_object(PyTypeObject* type, Value value) {
  if (type == nullptr) return nullptr;
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* object = alloc(type, 0);
  if (object == nullptr) return nullptr;
  auto* owned = new (std::nothrow) Value(std::move(value));
  reinterpret_cast<NativeObject<Value>*>(object)->value = owned;
  if (owned == nullptr) {
    Py_DECREF(object);
    return PyErr_NoMemory();
  }
  return object;
}

// tp_new of a type that Python code may not instantiate: "cannot create 'velmora.X' instances".
PyObject* refuse_instantiation(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// The type name of an object, for TypeError messages.
std::string type_name_of(PyObject* object);

// The UTF-8 bytes of a str argument, viewed in place inside a bytes object this holds
// (no second copy of a large content). Absent when the argument was None or left out.
class Utf8Text {
 public:
  bool present() const { return present_; }
  std::string_view view() const { return view_; }
  std::optional<std::string_view> optional_view() const {
    return present_ ? std::optional<std::string_view>(view_) : std::nullopt;
  }
  void assign(OwnedRef bytes, std::string_view view) {
    bytes_ = std::move(bytes);
    view_ = view;
    present_ = true;
  }

 private:
  OwnedRef bytes_;
  std::string_view view_;
  bool present_ = false;
};

// Argument conversion; each returns false with a Python exception set on failure.
// `function` is the Python-visible function name, e.g. "read".
bool text_argument(const char* function, const char* name, PyObject* value, Utf8Text& out);
bool optional_text_argument(const char* function, const char* name, PyObject* value, Utf8Text& out);
bool bool_argument(const char* function, const char* name, PyObject* value, bool& out);

// A new str from UTF-8 text (invalid sequences replaced: only used for our own texts).
PyObject* new_text(std::string_view text);

}  // namespace velmora::python

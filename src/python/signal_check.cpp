/*
 * Lets a wait outside the interpreter lock still run Python's signal handlers. track_main_thread
 * stores the main thread's ident while the module executes, and registers a fork hook that stores
 * the forking thread's ident in a child; runs_handlers_here compares the caller with that ident.
 * Each SignalCheck poll takes the lock, runs the handlers, keeps any exception raised and releases
 * the lock again. The caller restores that exception once the wait is over.
 */
#include "python/signal_check.h"

#include <atomic>

namespace velmora::python {

namespace {

// Atomic because module execution and the fork hook write it while every thread that makes a call
// reads it.
std::atomic<unsigned long> main_thread_ident{0};

PyObject* note_main_thread(PyObject*, PyObject*) {
  main_thread_ident = PyThread_get_thread_ident();
  Py_RETURN_NONE;
}

PyMethodDef note_main_thread_def = {"_note_main_thread", note_main_thread, METH_NOARGS, nullptr};

}  // namespace

bool track_main_thread() {
  OwnedRef threading(PyImport_ImportModule("threading"));
  if (!threading) return false;
  OwnedRef main_thread(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
  if (!main_thread) return false;
  OwnedRef ident(PyObject_GetAttrString(main_thread.get(), "ident"));
  if (!ident) return false;
  const unsigned long value = PyLong_AsUnsignedLong(ident.get());
  if (PyErr_Occurred()) return false;
  main_thread_ident = value;
  // os.register_at_fork keeps the function for the life of the process.
  OwnedRef os(PyImport_ImportModule("os"));
  if (!os) return false;
  OwnedRef hook(PyCFunction_New(&note_main_thread_def, nullptr));
  if (!hook) return false;
  OwnedRef register_at_fork(PyObject_GetAttrString(os.get(), "register_at_fork"));
  if (!register_at_fork) return false;
  OwnedRef args(PyTuple_New(0));
  OwnedRef kwargs(Py_BuildValue("{s:O}", "after_in_child", hook.get()));
  if (!args || !kwargs) return false;
  OwnedRef done(PyObject_Call(register_at_fork.get(), args.get(), kwargs.get()));
  return static_cast<bool>(done);
}

bool SignalCheck::runs_handlers_here() { return PyThread_get_thread_ident() == main_thread_ident; }

SignalCheck::~SignalCheck() {
  // Always destroyed with the interpreter lock held.
  Py_XDECREF(type_);
  Py_XDECREF(value_);
  Py_XDECREF(traceback_);
}

bool SignalCheck::interrupted() {
  // Once a handler has raised, later polls answer true without taking the lock again.
  if (type_ != nullptr) return true;
  take_gil_back(thread_state_);
  const bool raised = PyErr_CheckSignals() != 0;
  // Fetching clears the pending error, so the lock is let go with no exception set.
  if (raised) PyErr_Fetch(&type_, &value_, &traceback_);
  PyThreadState* released = PyEval_SaveThread();
  thread_state_ = released;
  return raised;
}

bool SignalCheck::raise_kept_exception() {
  if (type_ == nullptr) return false;
  PyErr_Restore(type_, value_, traceback_);  // steals the three references
  type_ = value_ = traceback_ = nullptr;
  return true;
}

}  // namespace velmora::python

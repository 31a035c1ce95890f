// Python's signal handlers (Ctrl-C) for a call that waits without the interpreter lock.
#pragma once

#include "platform/call_interruption.h"
#include "python/py_support.h"

namespace velmora::python {

// Asked while the calling thread waits (on a hook, a file lock held elsewhere, the database):
// takes the interpreter lock, runs Python's signal handlers (PyErr_CheckSignals) and lets go of
// the lock again. When a handler raises (KeyboardInterrupt), the exception is kept and the wait
// ends (a hook's process group killed and reaped, a lock not taken); the call then raises that
// exception, as subprocess.run does. Made with the interpreter lock held, on the thread that
// makes the call.
class SignalCheck final : public CallInterruption {
 public:
  SignalCheck() : thread_state_(PyThreadState_Get()) {}
  SignalCheck(const SignalCheck&) = delete;
  SignalCheck& operator=(const SignalCheck&) = delete;
  ~SignalCheck() override;

  // Only the main thread runs Python's signal handlers: elsewhere there is nothing to ask.
  static bool runs_handlers_here();

  bool interrupted() override;

  // With the interpreter lock held, after the call: sets the kept exception as the current
  // one and returns true, or returns false when no handler raised.
  bool raise_kept_exception();

 private:
  PyThreadState* thread_state_;
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

// Remembers which thread is the main thread (and again in a child made by os.fork(), where the
// forking thread becomes it). Called while the module is executed.
bool track_main_thread();

}  // namespace velmora::python

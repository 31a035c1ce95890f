// How the host of a call (the Python interpreter) gets a say while the call waits: on a hook,
// on a file lock, on the database.
#pragma once

#include <chrono>

namespace velmora {

// Asked at least every `kInterruptionCheckInterval` while a call waits (on a hook process, a
// file lock held elsewhere, a database reply). When it answers true, the wait ends and the call
// fails without changing anything further; the host keeps what it needs to report the reason
// itself (the extension module: the exception that a Python signal handler raised).
class CallInterruption {
 public:
  virtual ~CallInterruption() = default;
  virtual bool interrupted() = 0;
};

inline constexpr std::chrono::milliseconds kInterruptionCheckInterval{50};

// The interruption that the waits of the calling thread ask, for as long as it is in scope
// (none outside one: such waits are not interrupted). Scopes nest; the innermost one holds.
class InterruptionScope {
 public:
  explicit InterruptionScope(CallInterruption* interruption) : previous_(current_) { current_ = interruption; }
  ~InterruptionScope() { current_ = previous_; }
  InterruptionScope(const InterruptionScope&) = delete;
  InterruptionScope& operator=(const InterruptionScope&) = delete;

  // The calling thread's interruption, or nullptr.
  static CallInterruption* current() { return current_; }

 private:
  CallInterruption* previous_;
  static inline thread_local CallInterruption* current_ = nullptr;
};

}  // namespace velmora

// How the host of a call (the Python interpreter) gets a say while the call waits on a hook.
#pragma once

#include <chrono>

namespace velmora {

// Asked at least every `kInterruptionCheckInterval` while a call waits on a hook process (for
// room to write its input, or for its result). When it answers true, the run kills and reaps
// the hook's process group and fails; the host keeps what it needs to report the reason
// itself (the extension module: the exception that a Python signal handler raised).
class CallInterruption {
 public:
  virtual ~CallInterruption() = default;
  virtual bool interrupted() = 0;
};

inline constexpr std::chrono::milliseconds kInterruptionCheckInterval{50};

}  // namespace velmora

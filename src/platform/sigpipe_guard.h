// Writing to a pipe whose reader may have gone, without the host seeing SIGPIPE.
#pragma once

#include <signal.h>

namespace velmora {

// Keeps the SIGPIPE of a write to a pipe whose reader has gone away from the host: the signal is
// blocked in this thread while we write, and one raised by our write is taken off the
// pending set before the mask is restored, so the write just fails with EPIPE, whatever
// disposition the host set (SIG_DFL, the state of many programs and embedded interpreters,
// would end the process). The signal of a write is sent to the writing thread only.
class SigpipeBlocked {
 public:
  SigpipeBlocked();
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;
  ~SigpipeBlocked();

  // Called when a write failed with EPIPE: the signal it raised is taken off at the end.
  void note_broken_pipe() { broken_pipe_ = true; }

 private:
  sigset_t sigpipe_;
  sigset_t previous_;
  bool pending_before_ = false;
  bool blocked_ = false;
  bool broken_pipe_ = false;
};

}  // namespace velmora

#include "platform/sigpipe_guard.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace velmora {

SigpipeBlocked::SigpipeBlocked() {
  sigemptyset(&sigpipe_);
  sigaddset(&sigpipe_, SIGPIPE);
  sigset_t pending;
  // Standard signals do not queue: one pending before we write is not ours to take.
  pending_before_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  blocked_ = ::pthread_sigmask(SIG_BLOCK, &sigpipe_, &previous_) == 0;
}

SigpipeBlocked::~SigpipeBlocked() {
  if (!blocked_) return;
  if (broken_pipe_ && !pending_before_) {
    const timespec no_wait{};
    while (::sigtimedwait(&sigpipe_, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace velmora

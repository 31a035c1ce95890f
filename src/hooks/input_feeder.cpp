#include "hooks/input_feeder.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace velmora {

namespace {

// Keeps the SIGPIPE of a write to a hook that has gone away from the host: the signal is
// blocked in this thread while we write, and one raised by our write is taken off the
// pending set before the mask is restored, so the write just fails with EPIPE, whatever
// disposition the host set (SIG_DFL, the state of many programs and embedded interpreters,
// would end the process). The signal of a write is sent to the writing thread only.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&sigpipe_);
    sigaddset(&sigpipe_, SIGPIPE);
    sigset_t pending;
    // Standard signals do not queue: one pending before we write is not ours to take.
    pending_before_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    blocked_ = ::pthread_sigmask(SIG_BLOCK, &sigpipe_, &previous_) == 0;
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;
  ~SigpipeBlocked() {
    if (!blocked_) return;
    if (broken_pipe_ && !pending_before_) {
      const timespec no_wait{};
      while (::sigtimedwait(&sigpipe_, nullptr, &no_wait) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

  void note_broken_pipe() { broken_pipe_ = true; }

 private:
  sigset_t sigpipe_;
  sigset_t previous_;
  bool pending_before_ = false;
  bool blocked_ = false;
  bool broken_pipe_ = false;
};

}  // namespace

int poll_timeout_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= left.zero()) return 0;
  const auto millis = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return millis > INT_MAX ? INT_MAX : static_cast<int>(millis);
}

std::expected<FeedResult, IoError> feed_input(ForkPrivateFd stdin_pipe, std::string_view input,
                                              std::chrono::steady_clock::time_point deadline,
                                              CallInterruption* interruption) {
  SigpipeBlocked sigpipe_blocked;
  while (!input.empty()) {
    const ssize_t written = ::write(stdin_pipe.get(), input.data(), input.size());
    if (written > 0) {
      input.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written == 0) return std::unexpected(IoError::write_zero());
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EPIPE) sigpipe_blocked.note_broken_pipe();
    if (error != EAGAIN && error != EWOULDBLOCK) return std::unexpected(IoError::from_errno(error));
    // The pipe is full: wait for the process to read, but never past the limit.
    int timeout = poll_timeout_until(deadline);
    if (timeout == 0) return FeedResult::TimedOut;
    if (interruption != nullptr) {
      if (interruption->interrupted()) return FeedResult::Interrupted;
      timeout = std::min(timeout, static_cast<int>(kInterruptionCheckInterval.count()));
    }
    pollfd polled{stdin_pipe.get(), POLLOUT, 0};
    if (::poll(&polled, 1, timeout) < 0 && errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  return FeedResult::Fed;
}

}  // namespace velmora

#include "hooks/input_feeder.h"

#include <algorithm>
#include <cerrno>

#include "platform/poll_deadline.h"
#include "platform/sigpipe_guard.h"

namespace velmora {

std::expected<FeedResult, IoError> feed_input(ForkPrivateFd stdin_pipe, std::string_view input,
                                              std::chrono::steady_clock::time_point deadline,
                                              CallInterruption* interruption) {
  SigpipeBlocked sigpipe_blocked;
  while (!input.empty()) {
    const auto written = write_once(stdin_pipe.get(), input);
    if (written && *written > 0) {
      input.remove_prefix(*written);
      continue;
    }
    if (written) return std::unexpected(IoError::write_zero());
    const int error = written.error();
    if (error == EINTR) continue;
    if (error == EPIPE) sigpipe_blocked.note_broken_pipe();
    if (error != EAGAIN && error != EWOULDBLOCK) return std::unexpected(IoError::from_errno(error));
    // The pipe is full: wait for the process to read, but never past the limit.
    int timeout = poll_timeout_ms(deadline);
    if (timeout == 0) return FeedResult::TimedOut;
    if (interruption != nullptr) {
      if (interruption->interrupted()) return FeedResult::Interrupted;
      timeout = std::min(timeout, static_cast<int>(kInterruptionCheckInterval.count()));
    }
    const PollOutcome polled = poll_one(stdin_pipe.get(), kPollOut, timeout);
    if (polled.status == PollOutcome::Status::Failed) return std::unexpected(IoError::from_errno(polled.error));
  }
  return FeedResult::Fed;
}

}  // namespace velmora

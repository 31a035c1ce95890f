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
  // Asking takes the interpreter lock: once per check interval, not at every full pipe, which a
  // hook that reads in small pieces makes many times per interval. The first full pipe asks.
  std::chrono::steady_clock::time_point next_question{};
  while (!input.empty()) {
    const auto written = write_some(stdin_pipe.get(), input);
    if (written && *written > 0) {
      input.remove_prefix(*written);
      continue;
    }
    if (written) return std::unexpected(IoError::write_zero());
    if (written.error().code() == EPIPE) sigpipe_blocked.note_broken_pipe();
    if (!written.error().is_would_block()) return std::unexpected(std::move(written.error()));
    // The pipe is full: wait for the process to read, but never past the limit.
    int timeout = poll_timeout_ms(deadline);
    if (timeout == 0) return FeedResult::TimedOut;
    if (interruption != nullptr) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= next_question) {
        if (interruption->interrupted()) return FeedResult::Interrupted;
        next_question = now + kInterruptionCheckInterval;
      }
      timeout = std::min(timeout, poll_timeout_ms(next_question));
    }
    if (auto polled = poll_one(stdin_pipe.get(), kPollOut, timeout); !polled) {
      return std::unexpected(std::move(polled.error()));
    }
  }
  return FeedResult::Fed;
}

}  // namespace velmora

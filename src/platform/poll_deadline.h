// Waiting on descriptors with poll(), no longer than a deadline.
#pragma once

#include <chrono>
#include <span>

#include "platform/os_result.h"

namespace velmora {

using SteadyDeadline = std::chrono::steady_clock::time_point;

// The time-out for poll() that ends its wait at `deadline`: 0 once it has passed, whole
// milliseconds rounded up (so that the wait never ends early), at most INT_MAX.
int poll_timeout_ms(SteadyDeadline deadline);

struct PollOutcome {
  enum class Status {
    Ready,        // `revents` holds what occurred
    TimedOut,     // nothing occurred within the time-out
    Interrupted,  // a signal ended the wait
  };
  Status status = Status::TimedOut;
  short revents = 0;
};

// One poll() of `fd` for `events`, waiting at most `timeout_ms` (negative: without limit): what
// occurred, or the error of poll() itself.
OsResult<PollOutcome> poll_one(int fd, short events, int timeout_ms);

// What a wait on one socket asks for, and what it found there.
struct SocketReadiness {
  bool readable = false;
  bool writable = false;
  bool urgent = false;  // out-of-band data
  bool ended = false;   // found only: an error or hang-up, which the next read or write reports
};

struct SocketWait {
  PollOutcome::Status status = PollOutcome::Status::TimedOut;
  SocketReadiness found;  // when Ready
};

// Waits until `fd` is ready for what `wanted` asks (or has ended), at most `timeout_ms`
// (negative: without limit): what was found, or the error of poll() itself.
OsResult<SocketWait> wait_for_socket(int fd, SocketReadiness wanted, int timeout_ms);

// The events that callers ask for and find in `revents` (poll.h's values).
inline constexpr short kPollIn = 0x001;
inline constexpr short kPollOut = 0x004;

// One descriptor of a poll_many: a negative `fd` is skipped (its `revents` stays 0).
struct PolledFd {
  int fd = -1;
  short events = 0;
  short revents = 0;
};

// One poll() of every entry of `fds`, waiting at most `timeout_ms` (negative: without limit):
// the outcome's `revents` is unused, each entry's holds what occurred on it; or the error of
// poll() itself.
OsResult<PollOutcome> poll_many(std::span<PolledFd> fds, int timeout_ms);

}  // namespace velmora

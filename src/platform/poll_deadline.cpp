#include "platform/poll_deadline.h"

#include <poll.h>

#include <cerrno>
#include <climits>

namespace velmora {

int poll_timeout_ms(SteadyDeadline deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= left.zero()) return 0;
  const auto millis = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return millis > INT_MAX ? INT_MAX : static_cast<int>(millis);
}

PollOutcome poll_one(int fd, short events, int timeout_ms) {
  pollfd watched{};
  watched.fd = fd;
  watched.events = events;
  const int ready = ::poll(&watched, 1, timeout_ms);
  if (ready < 0) {
    const int error = errno;
    if (error == EINTR) return PollOutcome{PollOutcome::Status::Interrupted, 0, error};
    return PollOutcome{PollOutcome::Status::Failed, 0, error};
  }
  if (ready == 0) return PollOutcome{};
  return PollOutcome{PollOutcome::Status::Ready, watched.revents, 0};
}

}  // namespace velmora

#include "platform/poll_deadline.h"

#include <poll.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace velmora {

static_assert(kPollIn == POLLIN && kPollOut == POLLOUT);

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

PollOutcome poll_many(std::span<PolledFd> fds, int timeout_ms) {
  std::vector<pollfd> watched(fds.size());
  for (std::size_t i = 0; i < fds.size(); ++i) watched[i] = pollfd{fds[i].fd, fds[i].events, 0};
  const int ready = ::poll(watched.data(), watched.size(), timeout_ms);
  if (ready < 0) {
    const int error = errno;
    if (error == EINTR) return PollOutcome{PollOutcome::Status::Interrupted, 0, error};
    return PollOutcome{PollOutcome::Status::Failed, 0, error};
  }
  for (std::size_t i = 0; i < fds.size(); ++i) fds[i].revents = watched[i].revents;
  if (ready == 0) return PollOutcome{};
  return PollOutcome{PollOutcome::Status::Ready, 0, 0};
}

}  // namespace velmora

#include "hooks/input_feeder.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace velmora {

int poll_timeout_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= left.zero()) return 0;
  const auto millis = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return millis > INT_MAX ? INT_MAX : static_cast<int>(millis);
}

std::expected<FeedResult, IoError> feed_input(UniqueFd stdin_pipe, std::string_view input,
                                              std::chrono::steady_clock::time_point deadline) {
  while (!input.empty()) {
    const ssize_t written = ::write(stdin_pipe.get(), input.data(), input.size());
    if (written > 0) {
      input.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written == 0) return std::unexpected(IoError::write_zero());
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(IoError::from_errno(errno));
    // The pipe is full: wait for the process to read, but never past the limit.
    const int timeout = poll_timeout_until(deadline);
    if (timeout == 0) return FeedResult::TimedOut;
    pollfd polled{stdin_pipe.get(), POLLOUT, 0};
    if (::poll(&polled, 1, timeout) < 0 && errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  return FeedResult::Fed;
}

}  // namespace velmora

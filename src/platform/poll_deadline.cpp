/*
 * Turns a steady-clock deadline into a poll() time-out and runs poll() over one or several
 * descriptors, mapping its result onto PollOutcome. A count of 0 becomes TimedOut, EINTR becomes
 * Interrupted rather than an error, and any other failure becomes an IoError. wait_for_socket
 * builds on poll_one, translating SocketReadiness flags to and from poll event bits.
 */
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
  // Rounded up: 1.2 ms left gives 2, so poll() returns at or after the deadline, never a
  // millisecond before it.
  const auto millis = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return millis > INT_MAX ? INT_MAX : static_cast<int>(millis);
}

namespace {

// What a failed poll() means: a signal ended the wait, or poll() itself failed.
OsResult<PollOutcome> poll_failure(int error) {
  if (error == EINTR) return PollOutcome{PollOutcome::Status::Interrupted, 0};
  return std::unexpected(IoError::from_errno(error));
}

}  // namespace

OsResult<PollOutcome> poll_one(int fd, short events, int timeout_ms) {
  pollfd watched{};
  watched.fd = fd;
  watched.events = events;
  const int ready = ::poll(&watched, 1, timeout_ms);
  if (ready < 0) return poll_failure(errno);
  if (ready == 0) return PollOutcome{};
  return PollOutcome{PollOutcome::Status::Ready, watched.revents};
}

OsResult<SocketWait> wait_for_socket(int fd, SocketReadiness wanted, int timeout_ms) {
  short events = 0;
  if (wanted.readable) events |= POLLIN;
  if (wanted.writable) events |= POLLOUT;
  if (wanted.urgent) events |= POLLPRI;
  const OsResult<PollOutcome> polled = poll_one(fd, events, timeout_ms);
  if (!polled) return std::unexpected(polled.error());
  SocketWait waited{polled->status, {}};
  if (polled->status != PollOutcome::Status::Ready) return waited;
  waited.found.readable = (polled->revents & POLLIN) != 0;
  waited.found.writable = (polled->revents & POLLOUT) != 0;
  waited.found.urgent = (polled->revents & POLLPRI) != 0;
  // poll() reports POLLERR, POLLHUP and POLLNVAL even when they are not asked for, so they are
  // folded into `ended` whatever `wanted` held.
  waited.found.ended = (polled->revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
  return waited;
}

OsResult<PollOutcome> poll_many(std::span<PolledFd> fds, int timeout_ms) {
  std::vector<pollfd> watched(fds.size());
  for (std::size_t i = 0; i < fds.size(); ++i) watched[i] = pollfd{fds[i].fd, fds[i].events, 0};
  const int ready = ::poll(watched.data(), watched.size(), timeout_ms);
  if (ready < 0) return poll_failure(errno);
  // Copied back even on a time-out, so every entry's revents is current; poll() leaves a negative
  // fd's revents at 0.
  for (std::size_t i = 0; i < fds.size(); ++i) fds[i].revents = watched[i].revents;
  if (ready == 0) return PollOutcome{};
  return PollOutcome{PollOutcome::Status::Ready, 0};
}

}  // namespace velmora

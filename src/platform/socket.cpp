/*
 * Implements TCP client helpers: name lookup held by AddressList, a connect bounded in time,
 * receives that retry after signals, and display of resolver failures. connect_within creates the
 * socket and sets SO_SNDTIMEO so that a blocking connect() ends after the time-out. When a signal
 * interrupts the connect, await_connection polls for writability until the same deadline, then
 * reads SO_ERROR for the result. Resolver codes are shown with the errno nearest in meaning, found
 * by nearest_errno.
 */
#include "platform/socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include "platform/poll_deadline.h"

namespace velmora {

namespace {

// Splits the count into whole seconds and the remaining microseconds: 2500 ms gives tv_sec 2 and
// tv_usec 500000.
timeval as_timeval(std::chrono::milliseconds timeout) {
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
  return limit;
}

// After an interrupted connect(), the connection the kernel still makes: poll() for writability
// until `deadline`, then the socket's own error says how it ended.
OsResult<ConnectOutcome> await_connection(UniqueFd socket, SteadyDeadline deadline) {
  // A signal only restarts the poll, and each pass takes poll_timeout_ms(deadline) anew, so the
  // whole wait stays bounded by the caller's deadline.
  for (;;) {
    const OsResult<PollOutcome> waited = poll_one(socket.get(), kPollOut, poll_timeout_ms(deadline));
    if (!waited) return std::unexpected(waited.error());
    switch (waited->status) {
      case PollOutcome::Status::Interrupted:
        continue;
      case PollOutcome::Status::TimedOut:
        return ConnectOutcome{ConnectOutcome::Status::TimedOut, {}};
      case PollOutcome::Status::Ready:
        break;
    }
    // SO_ERROR holds the outcome of the pending connect, 0 on success; if getsockopt itself fails,
    // its own errno is reported instead.
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) return std::unexpected(IoError::from_errno(error));
    return ConnectOutcome{ConnectOutcome::Status::Connected, std::move(socket)};
  }
}

// The errno nearest in meaning to a resolver failure (getaddrinfo's EAI_* codes are no errno values).
// A name without an address is ENOENT: the name has no entry, as "No such host is known" elsewhere.
int nearest_errno(int resolver_code) {
  switch (resolver_code) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return ENOENT;
    case EAI_AGAIN:
      return EAGAIN;
    case EAI_MEMORY:
      return ENOMEM;
    case EAI_FAMILY:
      return EAFNOSUPPORT;
    default:
      return EIO;
  }
}

}  // namespace

AddressList::AddressList(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  // Any resolver failure leaves list_ null, so first() returns nullptr, the empty list; the
  // resolver's code is not kept.
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list_) != 0) list_ = nullptr;
}

AddressList::~AddressList() {
  if (list_ != nullptr) freeaddrinfo(list_);
}

OsResult<ConnectOutcome> connect_within(const addrinfo& address, std::chrono::milliseconds timeout,
                                        bool receive_timeout) {
  // Taken before the socket is created, so an interrupted connect waits out only the rest of
  // `timeout`, not a fresh one.
  const SteadyDeadline deadline = std::chrono::steady_clock::now() + timeout;
  UniqueFd socket(::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol));
  if (!socket.valid()) return std::unexpected(IoError::from_errno(errno));
  const timeval limit = as_timeval(timeout);
  setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);  // bounds connect() on Linux
  if (receive_timeout) setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(socket.get(), address.ai_addr, address.ai_addrlen) == 0) {
    return ConnectOutcome{ConnectOutcome::Status::Connected, std::move(socket)};
  }
  const int error = errno;
  if (error == EINTR) return await_connection(std::move(socket), deadline);
  // A blocking connect() that its send time-out ends reports EINPROGRESS.
  if (error == EINPROGRESS) return ConnectOutcome{ConnectOutcome::Status::TimedOut, {}};
  return std::unexpected(IoError::from_errno(error));
}

OsResult<std::size_t> receive_some(int socket, std::span<unsigned char> into) {
  for (;;) {
    const ssize_t received = ::recv(socket, into.data(), into.size(), 0);
    // Zero is returned as a count, not an error: it means the peer ended the connection.
    if (received >= 0) return static_cast<std::size_t>(received);
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
}

OsResult<std::size_t> peek_arrived(int socket, std::span<unsigned char> into) {
  for (;;) {
    // MSG_PEEK leaves the bytes queued for a later receive, and MSG_DONTWAIT keeps even a blocking
    // socket from waiting.
    const ssize_t received = ::recv(socket, into.data(), into.size(), MSG_PEEK | MSG_DONTWAIT);
    if (received >= 0) return static_cast<std::size_t>(received);
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
}

void ensure_close_on_exec(int fd) {
  if (fd < 0) return;
  const int flags = fcntl(fd, F_GETFD);
  // Keeps the descriptor's other flags and writes only when the bit is missing; a failing fcntl
  // leaves the descriptor unchanged.
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void clear_last_os_error() { errno = 0; }

std::string resolver_error_display(int resolver_code) {
  // For EAI_AGAIN this gives the resolver's message followed by the number of EAGAIN, in the same
  // form as other OS errors.
  return std::string(gai_strerror(resolver_code)) + " (os error " + std::to_string(nearest_errno(resolver_code)) + ")";
}

}  // namespace velmora

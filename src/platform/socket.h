// TCP client sockets: address lookup, a connect bounded by a time-out, and receiving.
#pragma once

#include <netdb.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/os_result.h"
#include "platform/unique_fd.h"

namespace velmora {

// The stream addresses of host:port (getaddrinfo), in the resolver's order; empty when the host
// cannot be resolved.
class AddressList {
 public:
  AddressList(const std::string& host, std::uint16_t port);
  ~AddressList();
  AddressList(const AddressList&) = delete;
  AddressList& operator=(const AddressList&) = delete;

  const addrinfo* first() const { return list_; }

 private:
  addrinfo* list_ = nullptr;
};

struct ConnectOutcome {
  enum class Status {
    Connected,  // `socket` is connected
    TimedOut,   // the connection was not made within the time-out
  };
  Status status = Status::TimedOut;
  UniqueFd socket;
};

// Opens a close-on-exec stream socket for `address` and connects it, waiting at most `timeout`:
// connected or timed out, or the error of creating or connecting the socket.
// When `receive_timeout` is true, later receives on the socket wait at most `timeout` too.
// A signal that interrupts the connect does not end it: the kernel goes on connecting, and the rest
// of the time-out is waited out with poll() (a second connect() would wait a whole time-out afresh
// and then report EALREADY instead of the time-out).
OsResult<ConnectOutcome> connect_within(const addrinfo& address, std::chrono::milliseconds timeout,
                                        bool receive_timeout);

// Receives what has arrived into `into` (at most its size), retrying after a signal: the count
// received (0 when the peer ended the connection), or the error (EAGAIN or EWOULDBLOCK when
// the receive time-out passed).
OsResult<std::size_t> receive_some(int socket, std::span<unsigned char> into);

// Copies what has arrived on `socket` into `into` (at most its size) without taking it from the
// socket and without waiting: the count copied (0 when the peer ended the connection), or the
// error (EAGAIN or EWOULDBLOCK when nothing has arrived).
OsResult<std::size_t> peek_arrived(int socket, std::span<unsigned char> into);

// Sets close-on-exec on `fd` when it is not set yet (for a socket that a library opened).
void ensure_close_on_exec(int fd);

// Clears the calling thread's errno before a call into a library that shows errno in its messages
// even when the failure it reports set none (the database client): no value left from our own
// calls shows there.
void clear_last_os_error();

// A getaddrinfo() failure as the resolver's message with the nearest errno, shown like every
// other operating-system error: "<message> (os error N)".
std::string resolver_error_display(int resolver_code);

}  // namespace velmora

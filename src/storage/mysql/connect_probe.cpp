#include "storage/mysql/connect_probe.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <span>

namespace velmora {

namespace {

class AddressList {
 public:
  AddressList(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list_) != 0) list_ = nullptr;
  }
  ~AddressList() {
    if (list_ != nullptr) freeaddrinfo(list_);
  }
  AddressList(const AddressList&) = delete;
  AddressList& operator=(const AddressList&) = delete;
  const addrinfo* first() const { return list_; }

 private:
  addrinfo* list_ = nullptr;
};

class Socket {
 public:
  explicit Socket(const addrinfo& address)
      : fd_(socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol)) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A packet begins with its payload length (3 bytes), its sequence number (0 for the server's first
// packet), then the payload: protocol version 10 for a handshake, 0xFF for an error packet. The
// verdict rests on the bytes there are; too few to contradict a handshake count as one.
bool may_begin_handshake(std::span<const unsigned char> bytes) {
  if (bytes.size() >= 3 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0) return false;  // empty packet
  if (bytes.size() >= 4 && bytes[3] != 0) return false;
  if (bytes.size() >= 5 && bytes[4] != 0x0A && bytes[4] != 0xFF) return false;
  return true;
}

}  // namespace

std::optional<int> probe_connect_errno(const std::string& host, std::uint16_t port, std::chrono::seconds timeout) {
  AddressList addresses(host, port);
  std::optional<int> last_error;
  for (const addrinfo* address = addresses.first(); address != nullptr; address = address->ai_next) {
    Socket socket(*address);
    if (socket.fd() < 0) {
      last_error = errno;
      continue;
    }
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(timeout.count());
    setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);  // bounds connect() on Linux
    int result;
    do {
      result = connect(socket.fd(), address->ai_addr, address->ai_addrlen);
    } while (result != 0 && errno == EINTR);
    if (result == 0) return std::nullopt;
    last_error = errno == EINPROGRESS ? ETIMEDOUT : errno;
  }
  return last_error;
}

GreetingProbe probe_greeting(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
  GreetingProbe probe;
  AddressList addresses(host, port);
  const addrinfo* address = addresses.first();
  if (address == nullptr) return probe;
  Socket socket(*address);
  if (socket.fd() < 0) return GreetingProbe{GreetingProbe::Seen::Failed, errno};
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
  setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  int result;
  do {
    result = connect(socket.fd(), address->ai_addr, address->ai_addrlen);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return errno == EINPROGRESS ? probe : GreetingProbe{GreetingProbe::Seen::Failed, errno};

  unsigned char bytes[5];
  std::size_t received = 0;
  while (received < sizeof bytes) {
    const ssize_t n = recv(socket.fd(), bytes + received, sizeof bytes - received, 0);
    if (n > 0) {
      received += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (received > 0) break;
      if (n == 0) return GreetingProbe{GreetingProbe::Seen::Closed, 0};
      if (errno == EAGAIN || errno == EWOULDBLOCK) return probe;  // nothing within the time-out
      return GreetingProbe{GreetingProbe::Seen::Failed, errno};
    }
  }
  probe.seen = may_begin_handshake(std::span<const unsigned char>(bytes, received))
                   ? GreetingProbe::Seen::Handshake
                   : GreetingProbe::Seen::NotAHandshake;
  return probe;
}

}  // namespace velmora

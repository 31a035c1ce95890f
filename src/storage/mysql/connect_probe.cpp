#include "storage/mysql/connect_probe.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace velmora

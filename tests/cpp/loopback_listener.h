// A listening TCP socket on 127.0.0.1 at a port the kernel picks, for tests that play a peer.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace velmora::testing_support {

struct LoopbackListener {
  int fd = -1;  // owned by the caller; -1 (and the test failed) when no listener could be made
  std::uint16_t port = 0;
  sockaddr_in address{};
};

inline LoopbackListener listen_on_loopback(int backlog) {
  LoopbackListener listener;
  listener.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  listener.address.sin_family = AF_INET;
  listener.address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof listener.address;
  auto* address = reinterpret_cast<sockaddr*>(&listener.address);
  if (listener.fd < 0 || bind(listener.fd, address, length) != 0 || listen(listener.fd, backlog) != 0 ||
      getsockname(listener.fd, address, &length) != 0) {
    ADD_FAILURE() << "cannot listen on loopback: " << std::strerror(errno);
    return listener;
  }
  listener.port = ntohs(listener.address.sin_port);
  return listener;
}

}  // namespace velmora::testing_support

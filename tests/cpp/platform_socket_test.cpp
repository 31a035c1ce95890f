// The socket and poll helpers of the platform layer, on real sockets: what they find, and the
// operating system's error when the call itself fails.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

#include "error/os_error.h"
#include "platform/poll_deadline.h"
#include "platform/socket.h"
#include "platform/unique_fd.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// A socket listening on a free loopback port, and that port.
struct Listener {
  UniqueFd socket;
  std::uint16_t port = 0;
};

Listener listen_on_loopback() {
  Listener listener{UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), 0};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!listener.socket.valid() || ::bind(listener.socket.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener.socket.get(), 1) != 0 ||
      ::getsockname(listener.socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "cannot listen on loopback: " << os_error_display(errno);
    return listener;
  }
  listener.port = ntohs(address.sin_port);
  return listener;
}

TEST(ConnectWithinTest, ConnectsToAListenerAndReportsARefusalAsItsError) {
  Listener listener = listen_on_loopback();
  ASSERT_NE(listener.port, 0);
  AddressList open_port("127.0.0.1", listener.port);
  ASSERT_NE(open_port.first(), nullptr);
  auto connected = connect_within(*open_port.first(), 5s, false);
  ASSERT_TRUE(connected) << connected.error().display();
  EXPECT_EQ(connected->status, ConnectOutcome::Status::Connected);
  EXPECT_TRUE(connected->socket.valid());

  // Nobody listens on the port once the listener has gone.
  const std::uint16_t port = listener.port;
  listener.socket.reset();
  AddressList closed_port("127.0.0.1", port);
  ASSERT_NE(closed_port.first(), nullptr);
  auto refused = connect_within(*closed_port.first(), 5s, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), os_error_display(ECONNREFUSED));
}

TEST(SocketWaitTest, FindsNothingThenDataThenTheEnd) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  UniqueFd ours(ends[0]);
  UniqueFd peer(ends[1]);
  SocketReadiness readable;
  readable.readable = true;

  auto quiet = wait_for_socket(ours.get(), readable, 0);
  ASSERT_TRUE(quiet) << quiet.error().display();
  EXPECT_EQ(quiet->status, PollOutcome::Status::TimedOut);
  unsigned char bytes[8];
  auto nothing = peek_arrived(ours.get(), bytes);
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(nothing.error().is_would_block()) << nothing.error().display();

  ASSERT_EQ(::write(peer.get(), "abc", 3), 3);
  auto arrived = wait_for_socket(ours.get(), readable, 5000);
  ASSERT_TRUE(arrived) << arrived.error().display();
  EXPECT_EQ(arrived->status, PollOutcome::Status::Ready);
  EXPECT_TRUE(arrived->found.readable);
  EXPECT_FALSE(arrived->found.ended);
  // A peek leaves the bytes for the receive.
  EXPECT_EQ(peek_arrived(ours.get(), bytes), 3u);
  EXPECT_EQ(receive_some(ours.get(), bytes), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), 3), "abc");

  peer.reset();
  auto ended = wait_for_socket(ours.get(), readable, 5000);
  ASSERT_TRUE(ended) << ended.error().display();
  EXPECT_EQ(ended->status, PollOutcome::Status::Ready);
  EXPECT_TRUE(ended->found.ended);
  EXPECT_EQ(receive_some(ours.get(), bytes), 0u);
}

TEST(PollManyTest, AFailedPollIsItsError) {
  // More descriptors than the process may open: poll() itself fails with EINVAL. In a child, so
  // that the lowered limit stays there.
  const pid_t child = ::fork();
  if (child == 0) {
    const rlimit few{8, 8};
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0) ::_exit(2);
    std::vector<PolledFd> fds(16);
    auto polled = poll_many(fds, 0);
    ::_exit(!polled && polled.error().display() == os_error_display(EINVAL) ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace velmora

// Opening a store against a peer on loopback that is no MySQL server: one that hangs up at once, one
// that resets the connection, ones that answer with bytes of another protocol. The message must say
// what happened, with the operating-system error that really occurred and no other.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "loopback_listener.h"
#include "storage/mysql/mysql_store.h"
#include "storage/mysql/schema.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 that treats every connection it accepts with `answer` (given the
// accepted descriptor, which is closed afterwards), each on a thread of its own, as a service does.
class FakePeer {
 public:
  explicit FakePeer(std::function<void(int)> answer) : answer_(std::move(answer)) {
    const testing_support::LoopbackListener listener = testing_support::listen_on_loopback(16);
    listener_ = listener.fd;
    if (listener.port == 0) return;
    port_ = listener.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~FakePeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (std::thread& connection : connections_) connection.join();
    if (listener_ >= 0) close(listener_);
  }
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd watched{listener_, POLLIN, 0};
      if (poll(&watched, 1, 50) <= 0) continue;
      const int accepted = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted < 0) continue;
      connections_.emplace_back([this, accepted] {
        answer_(accepted);
        close(accepted);
      });
    }
  }

  std::function<void(int)> answer_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
  std::vector<std::thread> connections_;  // touched by the accepting thread alone until it is joined
};

void send_text(int fd, std::string_view text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Closing with a zero linger time sends a reset instead of an orderly end.
void reset(int fd) {
  linger abort_on_close{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
}

// Ends the sending side, then reads what the client still sends until it closes: closing with
// unread bytes would send a reset, and the client would see that instead of the end.
void end_orderly(int fd) {
  shutdown(fd, SHUT_WR);
  char discarded[256];
  for (;;) {
    pollfd watched{fd, POLLIN, 0};
    if (poll(&watched, 1, 2000) <= 0 || recv(fd, discarded, sizeof discarded, 0) <= 0) return;
  }
}

void hold(int fd, std::string_view text) {
  send_text(fd, text);
  std::this_thread::sleep_for(1s);  // an open connection, as a service that waits for its client
}

const std::string kInvalidData =
    "encountered unexpected or invalid data: the server's first packet is not a MySQL handshake";
const std::string kClosedAtGreeting =
    "error communicating with database: the server closed the connection at 'handshake: reading initial "
    "communication packet'";
const std::string kClosedAtLogin =
    "error communicating with database: the server closed the connection at 'reading authorization packet'";
const std::string kReset = "error communicating with database: Connection reset by peer (os error 104)";

// The first 20 bytes of a real greeting: packet header, protocol 10, then the server version.
const std::string kHalfGreeting(
    "\x5b\x00\x00\x00\x0a"
    "10.11.19-MariaDB",
    21);

TEST(MysqlHandshake, APeerThatIsNoMysqlServerIsReportedForWhatItDid) {
  const struct {
    const char* peer;
    std::function<void(int)> answer;
    std::string message;
  } cases[] = {
      {"hangs up at once", [](int fd) { end_orderly(fd); }, kClosedAtGreeting},
      {"resets at once", [](int fd) { reset(fd); }, kReset},
      {"sends half a greeting and hangs up",
       [](int fd) {
         send_text(fd, kHalfGreeting);
         end_orderly(fd);
       },
       kClosedAtGreeting},
      {"sends half a greeting and resets",
       [](int fd) {
         send_text(fd, kHalfGreeting);
         std::this_thread::sleep_for(100ms);  // the client has taken the bytes
         reset(fd);
       },
       kReset},
      {"sends garbage and hangs up", [](int fd) { send_text(fd, "garbage\r\n"); }, kInvalidData},
      {"sends garbage and waits", [](int fd) { hold(fd, "garbage\r\n"); }, kInvalidData},
      {"greets as SSH", [](int fd) { hold(fd, "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n"); }, kInvalidData},
      {"answers as HTTP", [](int fd) { send_text(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"); },
       kInvalidData},
      {"numbers its first packet 7",
       [](int fd) {
         hold(fd, std::string("\x05\x00\x00\x07\x0a"
                              "abcd",
                              9));
       },
       kInvalidData},
      {"speaks protocol version 9",
       [](int fd) {
         send_text(fd, std::string("\x05\x00\x00\x00\x09"
                                   "abcd",
                                   9));
       },
       "encountered unexpected or invalid data: Protocol mismatch. Server Version = 9 Client Version = 10"},
      // A greeting the client takes, then the end: no OS error occurred, and none is shown.
      {"greets briefly and hangs up",
       [](int fd) {
         send_text(fd, std::string("\x05\x00\x00\x00\x0a"
                                   "abcd",
                                   9));
         end_orderly(fd);
       },
       kClosedAtLogin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    FakePeer peer(c.answer);
    auto store = MysqlStore::connect("127.0.0.1", peer.port(), "u", "p", "db", 10s);
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().kind(), ErrorKind::Message);
    EXPECT_EQ(format_error(store.error()), c.message);
    auto bootstrap = ensure_schema("127.0.0.1", peer.port(), "u", "p", "db");
    ASSERT_FALSE(bootstrap.has_value());
    EXPECT_EQ(format_error(bootstrap.error()), c.message);
  }
}

// Each connection's failure is told from what that connection received: a peer whose connections
// each do something else must not have one connection's failure reported with another's cause.
TEST(MysqlHandshake, EachConnectionIsReportedForWhatItReceived) {
  const struct {
    const char* peer;
    std::vector<std::function<void(int)>> answers;  // one per connection, in order; the last one repeats
    std::string message;
  } cases[] = {
      {"garbage, then closes",
       {[](int fd) { hold(fd, "garbage\r\n"); }, [](int fd) { end_orderly(fd); }},
       kInvalidData},
      {"closes, then garbage",
       {[](int fd) { end_orderly(fd); }, [](int fd) { hold(fd, "garbage\r\n"); }},
       kClosedAtGreeting},
      {"half a greeting, then garbage",
       {[](int fd) {
          send_text(fd, kHalfGreeting);
          end_orderly(fd);
        },
        [](int fd) { hold(fd, "garbage\r\n"); }},
       kClosedAtGreeting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    std::atomic<std::size_t> accepted = 0;
    FakePeer peer([&](int fd) {
      const std::size_t index = std::min<std::size_t>(accepted++, c.answers.size() - 1);
      c.answers[index](fd);
    });
    auto bootstrap = ensure_schema("127.0.0.1", peer.port(), "u", "p", "db");
    ASSERT_FALSE(bootstrap.has_value());
    EXPECT_EQ(format_error(bootstrap.error()), c.message);
    EXPECT_EQ(accepted.load(), 1u) << "one connection, and nothing else asked";
  }
}

}  // namespace
}  // namespace velmora

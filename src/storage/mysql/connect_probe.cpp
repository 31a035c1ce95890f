#include "storage/mysql/connect_probe.h"

#include <cerrno>
#include <span>

#include "platform/socket.h"

namespace velmora {

namespace {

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
    const ConnectOutcome attempt = connect_within(*address, timeout, false);
    switch (attempt.status) {
      case ConnectOutcome::Status::Connected:
        return std::nullopt;
      case ConnectOutcome::Status::TimedOut:
        last_error = ETIMEDOUT;
        break;
      case ConnectOutcome::Status::Failed:
        last_error = attempt.error;
        break;
    }
  }
  return last_error;
}

GreetingProbe probe_greeting(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
  GreetingProbe probe;
  AddressList addresses(host, port);
  const addrinfo* address = addresses.first();
  if (address == nullptr) return probe;
  const ConnectOutcome attempt = connect_within(*address, timeout, true);
  if (attempt.status == ConnectOutcome::Status::TimedOut) return probe;
  if (attempt.status == ConnectOutcome::Status::Failed)
    return GreetingProbe{GreetingProbe::Seen::Failed, attempt.error};

  unsigned char bytes[5];
  std::size_t received = 0;
  while (received < sizeof bytes) {
    const auto got = receive_some(attempt.socket, std::span<unsigned char>(bytes + received, sizeof bytes - received));
    if (got && *got > 0) {
      received += *got;
      continue;
    }
    if (received > 0) break;
    if (got) return GreetingProbe{GreetingProbe::Seen::Closed, 0};
    if (got.error() == EAGAIN || got.error() == EWOULDBLOCK) return probe;  // nothing within the time-out
    return GreetingProbe{GreetingProbe::Seen::Failed, got.error()};
  }
  probe.seen = may_begin_handshake(std::span<const unsigned char>(bytes, received))
                   ? GreetingProbe::Seen::Handshake
                   : GreetingProbe::Seen::NotAHandshake;
  return probe;
}

}  // namespace velmora

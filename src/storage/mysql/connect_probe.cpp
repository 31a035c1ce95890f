#include "storage/mysql/connect_probe.h"

#include <cerrno>
#include <span>

#include "platform/socket.h"

namespace velmora {

// A packet begins with its payload length (3 bytes), its sequence number (0 for the server's first
// packet), then the payload: protocol version 10 for a handshake, 0xFF for an error packet. The
// verdict rests on the bytes there are; too few to contradict a handshake count as one.
bool may_begin_handshake(std::span<const unsigned char> bytes) {
  if (bytes.size() >= 3 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0) return false;  // empty packet
  if (bytes.size() >= 4 && bytes[3] != 0) return false;
  if (bytes.size() >= 5 && bytes[4] != 0x0A && bytes[4] != 0xFF) return false;
  return true;
}

std::optional<IoError> probe_connect_error(const std::string& host, std::uint16_t port, std::chrono::seconds timeout) {
  AddressList addresses(host, port);
  std::optional<IoError> last_error;
  for (const addrinfo* address = addresses.first(); address != nullptr; address = address->ai_next) {
    const OsResult<ConnectOutcome> attempt = connect_within(*address, timeout, false);
    if (!attempt) {
      last_error = attempt.error();
    } else if (attempt->status == ConnectOutcome::Status::Connected) {
      return std::nullopt;
    } else {
      last_error = IoError::from_errno(ETIMEDOUT);
    }
  }
  return last_error;
}

}  // namespace velmora

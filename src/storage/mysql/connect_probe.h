// The real reason a TCP connection to the server failed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace velmora {

// Connects to host:port once more, blocking, and returns the errno of the failure (the last address
// tried); absent when the connection succeeds now or the host cannot be resolved.
// The client library reports the errno of its non-blocking connect (EINPROGRESS) instead of the
// socket's own error, so "connection refused" would otherwise show as "operation now in progress".
std::optional<int> probe_connect_errno(const std::string& host, std::uint16_t port, std::chrono::seconds timeout);

// What a peer sends first on a new connection, as far as it tells whether the peer is a MySQL server.
struct GreetingProbe {
  enum class Seen {
    Nothing,        // connected, but nothing arrived in time: no verdict
    Closed,         // the peer ended the connection before sending anything
    Failed,         // connecting or reading failed with `error`
    NotAHandshake,  // bytes that cannot begin a MySQL handshake (nor an error packet)
    Handshake,      // bytes that may begin one
  };
  Seen seen = Seen::Nothing;
  int error = 0;
};

// Connects to host:port once more and reads the first bytes the peer sends, for at most `timeout`.
// The client library reports a peer that hangs up or answers in another protocol during the
// handshake alike, as a lost connection with a stale errno; this tells the two apart.
GreetingProbe probe_greeting(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace velmora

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

}  // namespace velmora

// Why a connection to the server failed, beyond what the client library reports.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "error/core_error.h"

namespace velmora {

// Connects to host:port once more, blocking, and returns the operating system's error of the
// failure (the last address tried); absent when the connection succeeds now or the host cannot be
// resolved.
// The client library reports the errno of its non-blocking connect (EINPROGRESS) instead of the
// socket's own error, so "connection refused" would otherwise show as "operation now in progress".
std::optional<IoError> probe_connect_error(const std::string& host, std::uint16_t port, std::chrono::seconds timeout);

// How many of the first bytes a peer sends tell whether it may be a MySQL server.
inline constexpr std::size_t kGreetingBytesJudged = 5;

// False when `first_bytes`, the first bytes a peer sent on a new connection, cannot begin a MySQL
// handshake (nor an error packet); too few to contradict a handshake count as one.
bool may_begin_handshake(std::span<const unsigned char> first_bytes);

}  // namespace velmora

// How a connection pool lends its connections.
#pragma once

#include <chrono>
#include <cstddef>

namespace velmora {

// How long a caller waits for a connection (and for opening or testing one) unless told otherwise.
inline constexpr std::chrono::milliseconds kDefaultAcquireTimeout = std::chrono::seconds(30);

struct PoolOptions {
  std::size_t max_connections = 5;
  std::chrono::milliseconds acquire_timeout = kDefaultAcquireTimeout;
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(600);
  std::chrono::milliseconds max_lifetime = std::chrono::seconds(1800);
  bool test_before_acquire = true;
};

}  // namespace velmora

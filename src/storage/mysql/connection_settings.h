// What a new connection is opened with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velmora {

struct ConnectionSettings {
  std::string host;
  std::uint16_t port = 3306;
  std::string user;
  std::string password;                 // always handed over, also when empty; never shown anywhere
  std::optional<std::string> database;  // the default database, unquoted; none for the server pool
  // Run every transaction of the connection at READ COMMITTED: a locking read of a missing row
  // then takes no gap lock, so first writes of different new paths do not deadlock each other.
  bool read_committed = false;
};

}  // namespace velmora

// Whether a pool reaches its server.
#pragma once

#include "error/core_error.h"

namespace velmora {

class ConnectionPool;

// "SELECT 1" on a connection of `pool`; opens the pool's first connection.
Result<void> check_reachable(ConnectionPool& pool);

}  // namespace velmora

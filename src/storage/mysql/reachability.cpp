/*
 * Checks that a pool reaches its server by running one trivial query on a borrowed connection. A
 * failure to acquire or to query becomes a mapped error.
 */
#include "storage/mysql/reachability.h"

#include "storage/mysql/connection_pool.h"
#include "storage/mysql/statement.h"
#include "storage/mysql/statements.h"

namespace velmora {

Result<void> check_reachable(ConnectionPool& pool) {
  auto connection = pool.acquire();
  if (!connection) return fail(map_db_error(std::move(connection.error())));
  auto rows = fetch_rows(**connection, sql::kSelectOne, {});
  if (!rows) return fail(map_db_error(std::move(rows.error())));
  return {};
}

}  // namespace velmora

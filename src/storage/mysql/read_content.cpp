/*
 * Fetches the stored text of one key on a pooled connection, mapping any database failure into an
 * error.
 */
#include "storage/mysql/connection_pool.h"
#include "storage/mysql/operations.h"
#include "storage/mysql/statements.h"

namespace velmora {

Result<std::optional<std::string>> fetch_content(ConnectionPool& pool, std::string_view key) {
  auto connection = pool.acquire();
  if (!connection) return fail(map_db_error(std::move(connection.error())));
  const Param params[] = {key};
  auto rows = fetch_rows(**connection, sql::kSelectContent, params, 1);
  if (!rows) return fail(map_db_error(std::move(rows.error())));
  // No row yields an empty optional rather than an error, leaving the caller to decide on
  // NotFound.
  if (rows->empty()) return std::optional<std::string>{};
  auto text = rows->front().text_at(0);
  if (!text) return fail(map_db_error(std::move(text.error())));
  return std::optional<std::string>(std::move(*text));
}

}  // namespace velmora

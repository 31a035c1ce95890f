/*
 * Removes the row of one key inside a single transaction. When the delete touches no row, it rolls
 * back explicitly and reports NotFound. Every connection, statement, rollback or commit failure is
 * mapped into an error instead.
 */
#include "storage/mysql/connection_pool.h"
#include "storage/mysql/operations.h"
#include "storage/mysql/statements.h"
#include "storage/mysql/transaction.h"

namespace velmora {

Result<void> delete_file(ConnectionPool& pool, std::string_view key) {
  auto connection = pool.acquire();
  if (!connection) return fail(map_db_error(std::move(connection.error())));
  auto transaction = Transaction::begin(**connection);
  if (!transaction) return fail(map_db_error(std::move(transaction.error())));

  const Param params[] = {key};
  auto deleted = execute(**connection, sql::kDelete, params);
  if (!deleted) return fail(map_db_error(std::move(deleted.error())));
  // A count of zero means no row had the key. The rollback runs before NotFound is returned, and a
  // failed rollback is reported in place of NotFound.
  if (*deleted == 0) {
    if (auto rolled_back = transaction->rollback(); !rolled_back) {
      return fail(map_db_error(std::move(rolled_back.error())));
    }
    return fail(CoreError::NotFound(std::string(key)));
  }
  if (auto committed = transaction->commit(); !committed) return fail(map_db_error(std::move(committed.error())));
  return {};
}

}  // namespace velmora

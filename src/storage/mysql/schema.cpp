/*
 * Creates the database and the workspace_files table when missing, using a separate two-connection
 * pool that names no database. The database name is checked against a strict identifier alphabet
 * and backquoted before it enters SQL text, since identifiers cannot be bound as parameters. Steps
 * run in order: reachability, quoting, database creation, table creation. The first failure is
 * returned.
 */
#include "storage/mysql/schema.h"

#include "storage/mysql/connection_pool.h"
#include "storage/mysql/reachability.h"
#include "storage/mysql/statement.h"

namespace velmora {

namespace {

bool is_identifier_byte(char c) {
  // Only ASCII letters, digits and underscore are accepted, tested byte by byte.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// One statement on a connection lent by the pool for it alone.
Result<void> execute_on_pool(ConnectionPool& pool, std::string_view statement) {
  auto connection = pool.acquire();
  if (!connection) return fail(map_db_error(std::move(connection.error())));
  if (auto done = execute(**connection, statement, {}); !done) return fail(map_db_error(std::move(done.error())));
  return {};
}

}  // namespace

Result<std::string> quote_mysql_identifier(std::string_view name) {
  // Any byte outside [A-Za-z0-9_] refuses the name, so non-ASCII characters are refused whole.
  bool valid = !name.empty();
  for (char c : name) valid = valid && is_identifier_byte(c);
  if (!valid) {
    return fail(
        CoreError::Message("invalid mysql identifier: '" + std::string(name) + "', only [A-Za-z0-9_] is allowed"));
  }
  // An accepted name can hold no backquote, so wrapping it needs no escaping: files_1 becomes
  // `files_1`.
  return "`" + std::string(name) + "`";
}

std::string create_database_statement(std::string_view quoted_database) {
  return "CREATE DATABASE IF NOT EXISTS " + std::string(quoted_database);
}

// The case-insensitive collation lets keys that differ only in case find the same row. Scoped
// operations therefore compare the stored key byte for byte.
std::string create_table_statement(std::string_view quoted_database) {
  // InnoDB keys hold at most 3072 bytes: 768 utf8mb4 characters is the longest key that fits.
  return "CREATE TABLE IF NOT EXISTS " + std::string(quoted_database) +
         ".workspace_files (\n"
         "                relative_path VARCHAR(768) NOT NULL PRIMARY KEY,\n"
         "                content LONGTEXT NOT NULL,\n"
         "                created_by VARCHAR(255) NOT NULL DEFAULT '',\n"
         "                description TEXT NOT NULL,\n"
         "                created_at DATETIME(6) NOT NULL,\n"
         "                updated_at DATETIME(6) NOT NULL,\n"
         "                size_bytes BIGINT UNSIGNED NOT NULL,\n"
         "                sha256 CHAR(64) NULL\n"
         "            ) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci";
}

Result<void> ensure_schema(const std::string& host, std::uint16_t port, const std::string& user,
                           const std::string& password, std::string_view database,
                           std::chrono::milliseconds acquire_timeout) {
  // No database is set, since it may not exist yet when this pool connects.
  ConnectionSettings settings;
  settings.host = host;
  settings.port = port;
  settings.user = user;
  settings.password = password;
  PoolOptions options;
  // Two connections suffice because the statements run one after another, each on its own acquire.
  options.max_connections = 2;
  options.acquire_timeout = acquire_timeout;
  auto pool = ConnectionPool::create(std::move(settings), options);
  if (!pool) return fail(std::move(pool.error()));
  ConnectionPool& server_pool = **pool;

  // Reachability is checked before the name is validated, so an unreachable server is reported
  // even when the name is also invalid.
  if (auto reached = check_reachable(server_pool); !reached) return reached;
  auto quoted = quote_mysql_identifier(database);
  if (!quoted) return fail(std::move(quoted.error()));
  if (auto created = execute_on_pool(server_pool, create_database_statement(*quoted)); !created) return created;
  return execute_on_pool(server_pool, create_table_statement(*quoted));
}

}  // namespace velmora

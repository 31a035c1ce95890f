/*
 * Implements the MySQL-backed store. connect prepares the schema, builds a pool of at most five
 * connections with read_committed set, and proves the pool reaches the server. list, read, write
 * and remove normalize the caller's path, and the last three refuse sidecar-looking keys as
 * NotFound. All four hand their work to the operation functions on the shared pool. Database
 * failures are mapped into CoreError here, while a false or absent operation result becomes
 * NotFound or PathEscape.
 */
#include "storage/mysql/mysql_store.h"

#include "metadata/sidecar_suffix.h"
#include "paths/paths.h"
#include "storage/mysql/connection_pool.h"
#include "storage/mysql/operations.h"
#include "storage/mysql/reachability.h"
#include "storage/mysql/schema.h"

namespace velmora {

namespace {

PoolOptions database_pool_options(std::chrono::milliseconds acquire_timeout) {
  PoolOptions options;
  // Only the acquire timeout comes from the caller; the idle, lifetime and test-before-acquire
  // settings keep the PoolOptions defaults.
  options.max_connections = 5;
  options.acquire_timeout = acquire_timeout;
  return options;
}

// The store keeps no sidecars, but names that look like one are refused as the file store refuses them.
bool is_sidecar_name(std::string_view key) { return key.ends_with(kMetadataSidecarSuffix); }

}  // namespace

MysqlStore::MysqlStore(std::shared_ptr<ConnectionPool> pool) : pool_(std::move(pool)) {}
MysqlStore::~MysqlStore() = default;

Result<std::unique_ptr<MysqlStore>> MysqlStore::connect(const std::string& host, std::uint16_t port,
                                                        const std::string& user, const std::string& password,
                                                        const std::string& database,
                                                        std::chrono::milliseconds acquire_timeout) {
  // The database and table are created first, on a separate pool, because the store's pool
  // settings name this database.
  if (auto schema = ensure_schema(host, port, user, password, database, acquire_timeout); !schema) {
    return fail(std::move(schema.error()));
  }

  ConnectionSettings settings;
  settings.host = host;
  settings.port = port;
  settings.user = user;
  settings.password = password;
  settings.database = database;
  // With this setting, statements in a transaction can see rows others committed meanwhile. That
  // is why scoped writes and removes lock the row and then name its stored key.
  settings.read_committed = true;
  auto pool = ConnectionPool::create(std::move(settings), database_pool_options(acquire_timeout));
  if (!pool) return fail(std::move(pool.error()));
  // This opens the pool's first connection, so an unreachable server or rejected login fails
  // connect rather than the first operation.
  if (auto checked = check_reachable(**pool); !checked) return fail(std::move(checked.error()));
  return std::unique_ptr<MysqlStore>(new MysqlStore(std::move(*pool)));
}

Result<FileListing> MysqlStore::list(const std::optional<std::string_view>& scope,
                                     const ScopeBoundary& boundary) const {
  std::optional<std::string> normalized_scope;
  if (scope) {
    // A scope that normalizes to an empty string counts as no scope, and the whole table is
    // listed.
    std::string normalized = normalize_relative_path(*scope);
    if (!normalized.empty()) normalized_scope = std::move(normalized);
  }
  std::optional<std::string> directory_prefix;
  // Appending "/" makes scope "docs" match the key "docs" and keys under "docs/", but not
  // "docs2/a".
  if (normalized_scope) directory_prefix = *normalized_scope + "/";

  auto records = list_rows(*pool_, directory_prefix, boundary);
  if (!records) return fail(map_db_error(std::move(records.error())));

  FileListing listing;
  listing.files = std::move(*records);
  listing.scope = std::move(normalized_scope);
  listing.file_count = listing.files.size();
  for (const FileMetadata& file : listing.files) listing.total_size_bytes += file.size_bytes;  // wraps mod 2^64
  return listing;
}

Result<std::string> MysqlStore::read(std::string_view path, const std::optional<std::vector<LineRange>>& ranges,
                                     const ScopeBoundary& boundary) const {
  const std::string key = normalize_relative_path(path);
  // Sidecar-looking names are refused before any query, exactly as if no such file existed.
  if (is_sidecar_name(key)) return fail(CoreError::NotFound(key));
  auto content = fetch_content(*pool_, key, boundary);
  if (!content) return fail(map_db_error(std::move(content.error())));
  // An empty optional means no row in reach of the boundary, reported the same as a missing key.
  if (!*content) return fail(CoreError::NotFound(key));
  // With ranges, only the requested lines are returned; otherwise the whole text is moved out.
  if (ranges) return extract_ranges(**content, *ranges);
  return std::move(**content);
}

Result<void> MysqlStore::write(std::string_view path, const std::optional<LineRange>& range, std::string_view content,
                               std::string_view created_by, std::string_view desc,
                               const ScopeBoundary& boundary) const {
  const std::string key = normalize_relative_path(path);
  if (is_sidecar_name(key)) return fail(CoreError::NotFound(key));
  auto written = upsert_file(*pool_, key, range, content, created_by, desc, boundary);
  if (!written) return fail(map_db_error(std::move(written.error())));
  // False means the key found a row of another scope, so nothing changed and the write is reported
  // as PathEscape.
  if (!*written) return fail(CoreError::PathEscape(key));
  return {};
}

Result<void> MysqlStore::remove(std::string_view path, const ScopeBoundary& boundary) const {
  const std::string key = normalize_relative_path(path);
  if (is_sidecar_name(key)) return fail(CoreError::NotFound(key));
  auto deleted = delete_file(*pool_, key, boundary);
  if (!deleted) return fail(map_db_error(std::move(deleted.error())));
  // False covers both no row and a row outside the boundary; either is reported as NotFound.
  if (!*deleted) return fail(CoreError::NotFound(key));
  return {};
}

}  // namespace velmora

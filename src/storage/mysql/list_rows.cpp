/*
 * Builds file listings. scope_match turns a directory prefix into an exact key and an escaped LIKE
 * pattern. list_rows runs the scoped or the full listing statement on one pooled connection, and
 * row_to_metadata maps each row into FileMetadata. The first connection, query or column failure
 * ends the listing with a mapped error, and no partial list is returned.
 */
#include "storage/mysql/connection_pool.h"
#include "storage/mysql/operations.h"
#include "storage/mysql/statements.h"

namespace velmora {

ScopeMatch scope_match(std::string_view directory_prefix) {
  ScopeMatch match;
  // Trailing slashes are stripped only for the exact value. For example, prefix "a_b/" gives exact
  // "a_b" while the pattern keeps the slash.
  std::string_view exact = directory_prefix;
  while (exact.ends_with('/')) exact.remove_suffix(1);
  match.exact = exact;
  // The backslash is LIKE's default escape character, so the prefix matches only literally.
  for (char c : directory_prefix) {
    // Each LIKE wildcard and the escape byte get a backslash in front, so "a_b/" becomes "a\_b/".
    // Without it, the "_" would also match "axb/".
    if (c == '\\' || c == '%' || c == '_') match.pattern += '\\';
    match.pattern += c;
  }
  // The final % matches anything after the literal prefix, giving "a\_b/%".
  match.pattern += '%';
  return match;
}

Result<std::vector<FileMetadata>> list_rows(ConnectionPool& pool, const std::optional<std::string>& directory_prefix) {
  auto connection = pool.acquire();
  if (!connection) return fail(map_db_error(std::move(connection.error())));
  DbResult<std::vector<Row>> rows;
  if (directory_prefix) {
    const ScopeMatch match = scope_match(*directory_prefix);
    const Param params[] = {std::string_view(match.exact), std::string_view(match.pattern)};
    rows = fetch_rows(**connection, sql::kListScope, params);
  } else {
    rows = fetch_rows(**connection, sql::kListAll, {});
  }
  if (!rows) return fail(map_db_error(std::move(rows.error())));

  std::vector<FileMetadata> records;
  // Each row yields exactly one record, so reserving the row count avoids regrowth.
  records.reserve(rows->size());
  for (const Row& row : *rows) {
    auto record = row_to_metadata(row);
    if (!record) return fail(std::move(record.error()));
    records.push_back(std::move(*record));
  }
  return records;
}

// Columns are read by name, and each failure returns at once, so a row with a bad date, text or
// size yields no metadata. Only sha256 may be absent.
Result<FileMetadata> row_to_metadata(const Row& row) {
  auto created_at = row.date_time("created_at");
  if (!created_at) return fail(map_db_error(std::move(created_at.error())));
  auto updated_at = row.date_time("updated_at");
  if (!updated_at) return fail(map_db_error(std::move(updated_at.error())));
  auto relative_path = row.text("relative_path");
  if (!relative_path) return fail(map_db_error(std::move(relative_path.error())));
  auto created_by = row.text("created_by");
  if (!created_by) return fail(map_db_error(std::move(created_by.error())));
  auto description = row.text("description");
  if (!description) return fail(map_db_error(std::move(description.error())));
  auto size_bytes = row.unsigned_integer("size_bytes");
  if (!size_bytes) return fail(map_db_error(std::move(size_bytes.error())));
  auto sha256 = row.optional_text("sha256");
  if (!sha256) return fail(map_db_error(std::move(sha256.error())));

  FileMetadata metadata;
  metadata.relative_path = std::move(*relative_path);
  metadata.created_by = std::move(*created_by);
  metadata.desc = std::move(*description);
  metadata.created_at = *created_at;
  metadata.updated_at = *updated_at;
  metadata.size_bytes = *size_bytes;
  metadata.sha256 = std::move(*sha256);
  return metadata;
}

}  // namespace velmora

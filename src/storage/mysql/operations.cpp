#include "storage/mysql/operations.h"

#include "metadata/sha256.h"
#include "platform/clock.h"
#include "storage/mysql/connection_pool.h"
#include "storage/mysql/statements.h"
#include "storage/mysql/transaction.h"

namespace velmora {

namespace {

constexpr unsigned kDuplicateKey = 1062;  // ER_DUP_ENTRY
constexpr int kDuplicateKeyReruns = 10;

bool is_duplicate_key(const DbResult<bool>& written) {
  return !written && written.error().kind() == DbFailure::Kind::ServerError &&
         written.error().number() == kDuplicateKey;
}

// The UTC clock to whole microseconds, which is all that DATETIME(6) keeps.
DateTime clock_reading() {
  DateTime now = now_utc();
  now.nanos -= now.nanos % 1000;
  now.offset_seconds = 0;
  return now;
}

// The stored key of the row that `key` finds, locked until the transaction ends; absent when no
// row has it, or its row lies outside `boundary`. Every later statement of a scoped operation names
// this key, compared byte for byte, so that it reaches this row alone: under READ COMMITTED a
// statement that matched `key` under the collation could meet a row another scope committed since.
DbResult<std::optional<std::string>> lock_scope_row(Connection& connection, std::string_view key,
                                                    const ScopeBoundary& boundary) {
  const Param key_param[] = {key};
  auto locked = fetch_rows(connection, sql::kSelectKeyForUpdate, key_param, 1);
  if (!locked) return db_fail(std::move(locked.error()));
  if (locked->empty()) return std::optional<std::string>{};
  auto stored_key = locked->front().text_at(0);
  if (!stored_key) return db_fail(std::move(stored_key.error()));
  if (!within_scope(boundary, *stored_key)) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(*stored_key));
}

DbResult<bool> upsert_once(ConnectionPool& pool, std::string_view key, const std::optional<LineRange>& range,
                           std::string_view content, std::string_view created_by, std::string_view desc,
                           const ScopeBoundary& boundary) {
  auto connection = pool.acquire();
  if (!connection) return db_fail(std::move(connection.error()));
  auto transaction = Transaction::begin(**connection);
  if (!transaction) return db_fail(std::move(transaction.error()));

  // The row lock taken here orders writers of one path: a range always splices into the latest text.
  const Param key_param[] = {key};
  auto locked = fetch_rows(**connection, sql::kSelectForUpdate, key_param, 1);
  if (!locked) return db_fail(std::move(locked.error()));

  std::string new_text;
  DbResult<std::uint64_t> stored;
  if (!locked->empty()) {
    // The row is locked now, so the key read next is this row's. A row of another scope is left
    // as it was (the guard rolls the transaction back).
    std::optional<std::string> scope_key;
    if (boundary) {
      auto locked_key = lock_scope_row(**connection, key, boundary);
      if (!locked_key) return db_fail(std::move(locked_key.error()));
      if (!*locked_key) return false;
      scope_key = std::move(*locked_key);
    }
    {
      auto old_text = locked->front().text("content");
      if (!old_text) return db_fail(std::move(old_text.error()));
      new_text = range ? splice_range(std::string_view(*old_text), *range, content) : std::string(content);
    }
    locked->clear();
    const DateTime updated_at = clock_reading();
    const std::string sha256 = sha256_hex(new_text);
    const std::string_view row_key = scope_key ? std::string_view(*scope_key) : key;
    const Param params[] = {std::string_view(new_text), desc,   updated_at, static_cast<std::uint64_t>(new_text.size()),
                            std::string_view(sha256),   row_key};
    stored = execute(**connection, scope_key ? sql::kUpdateLocked : sql::kUpdate, params);
  } else {
    new_text = range ? splice_range(std::nullopt, *range, content) : std::string(content);
    // Two readings on purpose, each column the moment it was taken, as every writer of this table
    // stores them: a new row's updated_at may lie a few microseconds after its created_at, and
    // readers must not take equal times to mean "never updated".
    const DateTime created_at = clock_reading();
    const DateTime updated_at = clock_reading();
    const std::string sha256 = sha256_hex(new_text);
    const Param params[] = {key,
                            std::string_view(new_text),
                            created_by,
                            desc,
                            created_at,
                            updated_at,
                            static_cast<std::uint64_t>(new_text.size()),
                            std::string_view(sha256)};
    // A row of any scope committed since the locking read makes this a duplicate key: run again.
    stored = execute(**connection, sql::kInsert, params);
  }
  if (!stored) return db_fail(std::move(stored.error()));
  if (auto committed = transaction->commit(); !committed) return db_fail(std::move(committed.error()));
  return true;
}

}  // namespace

DbResult<std::optional<std::string>> fetch_content(ConnectionPool& pool, std::string_view key,
                                                   const ScopeBoundary& boundary) {
  auto connection = pool.acquire();
  if (!connection) return db_fail(std::move(connection.error()));
  const Param params[] = {key};
  // A read runs in no transaction, so a scoped read takes the key from the very row it reads.
  auto rows = fetch_rows(**connection, boundary ? sql::kSelectKeyAndContent : sql::kSelectContent, params, 1);
  if (!rows) return db_fail(std::move(rows.error()));
  if (rows->empty()) return std::optional<std::string>{};
  if (boundary) {
    auto stored_key = rows->front().text_at(0);
    if (!stored_key) return db_fail(std::move(stored_key.error()));
    if (!within_scope(boundary, *stored_key)) return std::optional<std::string>{};
  }
  auto text = rows->front().text_at(boundary ? 1 : 0);
  if (!text) return db_fail(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

ScopeMatch scope_match(std::string_view directory_prefix) {
  ScopeMatch match;
  std::string_view exact = directory_prefix;
  while (exact.ends_with('/')) exact.remove_suffix(1);
  match.exact = exact;
  // The backslash is LIKE's default escape character, so the prefix matches only literally.
  for (char c : directory_prefix) {
    if (c == '\\' || c == '%' || c == '_') match.pattern += '\\';
    match.pattern += c;
  }
  match.pattern += '%';
  return match;
}

DbResult<std::vector<FileMetadata>> list_rows(ConnectionPool& pool, const std::optional<std::string>& directory_prefix,
                                              const ScopeBoundary& boundary) {
  auto connection = pool.acquire();
  if (!connection) return db_fail(std::move(connection.error()));
  DbResult<std::vector<Row>> rows;
  if (directory_prefix) {
    const ScopeMatch match = scope_match(*directory_prefix);
    const Param params[] = {std::string_view(match.exact), std::string_view(match.pattern)};
    rows = fetch_rows(**connection, sql::kListScope, params);
  } else {
    rows = fetch_rows(**connection, sql::kListAll, {});
  }
  if (!rows) return db_fail(std::move(rows.error()));

  std::vector<FileMetadata> records;
  records.reserve(rows->size());
  for (const Row& row : *rows) {
    if (boundary) {
      auto stored_key = row.text("relative_path");
      if (!stored_key) return db_fail(std::move(stored_key.error()));
      if (!within_scope(boundary, *stored_key)) continue;  // another scope's row, equal only under the collation
    }
    auto record = row_to_metadata(row);
    if (!record) return db_fail(std::move(record.error()));
    records.push_back(std::move(*record));
  }
  return records;
}

DbResult<FileMetadata> row_to_metadata(const Row& row) {
  auto created_at = row.date_time("created_at");
  if (!created_at) return db_fail(std::move(created_at.error()));
  auto updated_at = row.date_time("updated_at");
  if (!updated_at) return db_fail(std::move(updated_at.error()));
  auto relative_path = row.text("relative_path");
  if (!relative_path) return db_fail(std::move(relative_path.error()));
  auto created_by = row.text("created_by");
  if (!created_by) return db_fail(std::move(created_by.error()));
  auto description = row.text("description");
  if (!description) return db_fail(std::move(description.error()));
  auto size_bytes = row.unsigned_integer("size_bytes");
  if (!size_bytes) return db_fail(std::move(size_bytes.error()));
  auto sha256 = row.optional_text("sha256");
  if (!sha256) return db_fail(std::move(sha256.error()));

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

DbResult<bool> upsert_file(ConnectionPool& pool, std::string_view key, const std::optional<LineRange>& range,
                           std::string_view content, std::string_view created_by, std::string_view desc,
                           const ScopeBoundary& boundary) {
  auto written = upsert_once(pool, key, range, content, created_by, desc, boundary);
  // Writers of a path that has no row all take the INSERT; once one commits, the others fail with a
  // duplicate key. Run again as a whole, the row is found and updated under its lock, unless a remove
  // took it away in between. Every duplicate means another writer made progress, so the reruns end.
  for (int rerun = 0; rerun < kDuplicateKeyReruns && is_duplicate_key(written); ++rerun) {
    written = upsert_once(pool, key, range, content, created_by, desc, boundary);
  }
  return written;
}

DbResult<bool> delete_file(ConnectionPool& pool, std::string_view key, const ScopeBoundary& boundary) {
  auto connection = pool.acquire();
  if (!connection) return db_fail(std::move(connection.error()));
  auto transaction = Transaction::begin(**connection);
  if (!transaction) return db_fail(std::move(transaction.error()));

  // A scoped remove locks the row first and deletes that row alone; with no row of the scope
  // there is nothing to delete, whatever another scope commits meanwhile.
  std::optional<std::string> scope_key;
  if (boundary) {
    auto locked_key = lock_scope_row(**connection, key, boundary);
    if (!locked_key) return db_fail(std::move(locked_key.error()));
    if (!*locked_key) {
      if (auto rolled_back = transaction->rollback(); !rolled_back) return db_fail(std::move(rolled_back.error()));
      return false;
    }
    scope_key = std::move(*locked_key);
  }

  const Param params[] = {scope_key ? std::string_view(*scope_key) : key};
  auto deleted = execute(**connection, scope_key ? sql::kDeleteLocked : sql::kDelete, params);
  if (!deleted) return db_fail(std::move(deleted.error()));
  if (*deleted == 0) {
    if (auto rolled_back = transaction->rollback(); !rolled_back) return db_fail(std::move(rolled_back.error()));
    return false;
  }
  if (auto committed = transaction->commit(); !committed) return db_fail(std::move(committed.error()));
  return true;
}

}  // namespace velmora

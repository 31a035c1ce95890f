#include "metadata/sidecar.h"
#include "platform/clock.h"
#include "storage/mysql/connection_pool.h"
#include "storage/mysql/operations.h"
#include "storage/mysql/statements.h"
#include "storage/mysql/transaction.h"

namespace velmora {

namespace {

// The UTC clock to whole microseconds, which is all that DATETIME(6) keeps.
DateTime clock_reading() {
  DateTime now = now_utc();
  now.nanos -= now.nanos % 1000;
  now.offset_seconds = 0;
  return now;
}

constexpr unsigned kDuplicateKey = 1062;  // ER_DUP_ENTRY

DbResult<void> upsert_once(ConnectionPool& pool, std::string_view key, const std::optional<LineRange>& range,
                           std::string_view content, std::string_view created_by, std::string_view desc) {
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
    {
      auto old_text = locked->front().text("content");
      if (!old_text) return db_fail(std::move(old_text.error()));
      new_text = range ? splice_range(std::string_view(*old_text), *range, content) : std::string(content);
    }
    locked->clear();
    const DateTime updated_at = clock_reading();
    const std::string sha256 = sha256_hex(new_text);
    const Param params[] = {std::string_view(new_text), desc, updated_at, static_cast<std::uint64_t>(new_text.size()),
                            std::string_view(sha256),   key};
    stored = execute(**connection, sql::kUpdate, params);
  } else {
    new_text = range ? splice_range(std::nullopt, *range, content) : std::string(content);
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
    stored = execute(**connection, sql::kInsert, params);
  }
  if (!stored) return db_fail(std::move(stored.error()));
  return transaction->commit();
}

}  // namespace

Result<void> upsert_file(ConnectionPool& pool, std::string_view key, const std::optional<LineRange>& range,
                         std::string_view content, std::string_view created_by, std::string_view desc) {
  auto written = upsert_once(pool, key, range, content, created_by, desc);
  // Two first writes of one path both find no row; the later INSERT fails once the earlier commits.
  // Run again, the row is found and updated under its lock.
  if (!written && written.error().kind() == DbFailure::Kind::ServerError && written.error().number() == kDuplicateKey) {
    written = upsert_once(pool, key, range, content, created_by, desc);
  }
  if (!written) return fail(map_db_error(std::move(written.error())));
  return {};
}

}  // namespace velmora

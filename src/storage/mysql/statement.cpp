/*
 * Runs one SQL statement on a connection and turns the results into typed rows. fetch_rows and
 * execute both go through prepare_and_execute, which prepares the statement, binds the parameters
 * and runs it. The parameter buffers live in a BoundParams owned by the caller, so they outlast
 * the run, and StatementUse frees the result on every return. fetch_rows reads the column
 * metadata, buffers the whole result on the client and binds one RowBuffers, then copies each
 * fetched row into a Row. Row accessors find a column by name and check its reported type and
 * charset before handing out a value.
 */
#include "storage/mysql/statement.h"

#include <utility>

#include "storage/mysql/mysql_time.h"
#include "util/text.h"

namespace velmora {

namespace {

// Columns that report this charset number hold raw bytes. type_name uses it to tell BLOB from TEXT
// and VARBINARY from VARCHAR, and decode_text refuses such columns as text.
constexpr unsigned int kBinaryCharset = 63;

enum class CellKind { Text, Integer, Time };

// Chooses how each column is fetched: integer types into a 64-bit slot, date and time types into a
// MYSQL_TIME, and everything else as bytes through the text path, including DECIMAL, FLOAT and
// JSON.
CellKind kind_of(enum_field_types type) {
  switch (type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return CellKind::Integer;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return CellKind::Time;
    default:
      return CellKind::Text;
  }
}

// The only types decode_text accepts. SET, JSON and DECIMAL are still fetched as bytes, but
// reading them as text is refused.
bool is_text_type(enum_field_types type) {
  switch (type) {
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_ENUM:
      return true;
    default:
      return false;
  }
}

// Used only in error messages. For example, a VARCHAR column with the binary charset is reported
// as "VARBINARY". Only BIGINT shows its UNSIGNED flag, and unlisted type codes appear as their
// number.
std::string type_name(const ColumnInfo& column) {
  const bool binary = column.charset == kBinaryCharset;
  switch (column.type) {
    case MYSQL_TYPE_TINY:
      return "TINYINT";
    case MYSQL_TYPE_SHORT:
      return "SMALLINT";
    case MYSQL_TYPE_LONG:
      return "INT";
    case MYSQL_TYPE_INT24:
      return "MEDIUMINT";
    case MYSQL_TYPE_LONGLONG:
      return (column.flags & UNSIGNED_FLAG) ? "BIGINT UNSIGNED" : "BIGINT";
    case MYSQL_TYPE_YEAR:
      return "YEAR";
    case MYSQL_TYPE_FLOAT:
      return "FLOAT";
    case MYSQL_TYPE_DOUBLE:
      return "DOUBLE";
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return "DECIMAL";
    case MYSQL_TYPE_DATE:
      return "DATE";
    case MYSQL_TYPE_TIME:
      return "TIME";
    case MYSQL_TYPE_DATETIME:
      return "DATETIME";
    case MYSQL_TYPE_TIMESTAMP:
      return "TIMESTAMP";
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
      return binary ? "VARBINARY" : "VARCHAR";
    case MYSQL_TYPE_STRING:
      return binary ? "BINARY" : "CHAR";
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
      return binary ? "BLOB" : "TEXT";
    case MYSQL_TYPE_ENUM:
      return "ENUM";
    case MYSQL_TYPE_SET:
      return "SET";
    case MYSQL_TYPE_BIT:
      return "BIT";
    case MYSQL_TYPE_JSON:
      return "JSON";
    case MYSQL_TYPE_NULL:
      return "NULL";
    default:
      return "type " + std::to_string(static_cast<int>(column.type));
  }
}

// For example, asking for text from an INT column gives "mismatched types; a text value cannot be
// decoded from a column of type INT".
std::string mismatch(const ColumnInfo& column, std::string_view wanted) {
  return "mismatched types; a " + std::string(wanted) + " value cannot be decoded from a column of type " +
         type_name(column);
}

// Column names are shown in double quotes in errors, while text_at shows the bare index.
std::string quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

// Keeps the buffers that the parameter binds point into alive until the statement has run.
struct BoundParams {
  std::vector<MYSQL_BIND> binds;
  std::vector<unsigned long> lengths;
  // Each vector holds one slot per parameter, whatever its kind, so index i always matches
  // binds[i].
  std::vector<std::uint64_t> integers;
  std::vector<MYSQL_TIME> times;
};

BoundParams bind_params(std::span<const Param> params) {
  BoundParams bound;
  // The vectors are sized once, before any pointer into them is taken, so no reallocation can move
  // a buffer that a bind points to.
  bound.binds.resize(params.size());
  bound.lengths.resize(params.size());
  bound.integers.resize(params.size());
  bound.times.resize(params.size());
  // An empty view may have no data pointer, so a one-byte static buffer stands in; the length of 0
  // still sends no bytes.
  static char empty_text[1] = {0};
  for (std::size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& bind = bound.binds[i];
    if (const auto* text = std::get_if<std::string_view>(&params[i])) {
      bound.lengths[i] = static_cast<unsigned long>(text->size());
      bind.buffer_type = MYSQL_TYPE_STRING;
      bind.buffer = text->empty() ? empty_text : const_cast<char*>(text->data());
      bind.buffer_length = bound.lengths[i];
      // The length is read through this pointer when the statement runs, so it must point into
      // `bound` and not at a local.
      bind.length = &bound.lengths[i];
    } else if (const auto* integer = std::get_if<std::uint64_t>(&params[i])) {
      bound.integers[i] = *integer;
      bind.buffer_type = MYSQL_TYPE_LONGLONG;
      bind.buffer = &bound.integers[i];
      // Marked unsigned so that values above the signed 64-bit maximum reach the server unchanged.
      bind.is_unsigned = 1;
    } else {
      bound.times[i] = to_mysql_datetime(std::get<DateTime>(params[i]));
      bind.buffer_type = MYSQL_TYPE_DATETIME;
      bind.buffer = &bound.times[i];
    }
  }
  // Returning by value moves the vectors, which keeps their heap buffers and therefore every
  // pointer stored in binds.
  return bound;
}

// Frees the statement's result when the use ends, however it ends, so the cached statement can run again.
class StatementUse {
 public:
  explicit StatementUse(MYSQL_STMT* stmt) : stmt_(stmt) {}
  ~StatementUse() { mysql_stmt_free_result(stmt_); }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;

 private:
  MYSQL_STMT* stmt_;
};

// `bound` belongs to the caller so that the buffers stay alive through the run. For example, a
// statement with 2 placeholders given 3 parameters fails with "the statement takes 2 parameters, 3
// were given" before anything is bound.
DbResult<MYSQL_STMT*> prepare_and_execute(Connection& connection, std::string_view sql, std::span<const Param> params,
                                          BoundParams& bound) {
  auto prepared = connection.prepare(sql);
  if (!prepared) return db_fail(std::move(prepared.error()));
  MYSQL_STMT* stmt = *prepared;
  const unsigned long expected = mysql_stmt_param_count(stmt);
  if (expected != params.size()) {
    return db_fail(DbFailure::encode("the statement takes " + std::to_string(expected) + " parameters, " +
                                     std::to_string(params.size()) + " were given"));
  }
  bound = bind_params(params);
  // With no parameters there is nothing to bind, and an empty binds array is never handed to the
  // client.
  if (!params.empty() && mysql_stmt_bind_param(stmt, bound.binds.data()) != 0) {
    return db_fail(connection.statement_failure(stmt));
  }
  if (auto executed = connection.execute(stmt); !executed) return db_fail(std::move(executed.error()));
  return stmt;
}

std::vector<ColumnInfo> result_columns(MYSQL_RES* metadata) {
  std::vector<ColumnInfo> columns;
  const unsigned int count = mysql_num_fields(metadata);
  MYSQL_FIELD* fields = mysql_fetch_fields(metadata);
  columns.reserve(count);
  for (unsigned int i = 0; i < count; ++i) {
    // The name is copied using its reported length, so it does not depend on a terminating zero.
    columns.push_back(
        {std::string(fields[i].name, fields[i].name_length), fields[i].type, fields[i].charsetnr, fields[i].flags});
  }
  return columns;
}

using Columns = std::shared_ptr<const std::vector<ColumnInfo>>;

// The columns of the executed statement's result; null when it has no result set.
DbResult<Columns> columns_of(Connection& connection, MYSQL_STMT* stmt) {
  const ResultSet metadata(mysql_stmt_result_metadata(stmt));
  // Null metadata with no statement error means the statement makes no result set, for example an
  // UPDATE. Fetch_rows then returns no rows rather than failing.
  if (!metadata) {
    if (mysql_stmt_errno(stmt) != 0) return db_fail(connection.statement_failure(stmt));
    return Columns();
  }
  return std::make_shared<const std::vector<ColumnInfo>>(result_columns(metadata.get()));
}

// Where each fetch puts the values of one row: integers and times whole, texts only their length
// (a zero-length buffer), to be copied column by column afterwards. Bound in place, so never moved.
class RowBuffers {
 public:
  explicit RowBuffers(const std::vector<ColumnInfo>& columns)
      : binds_(columns.size()),
        lengths_(columns.size()),
        nulls_(columns.size()),
        integers_(columns.size()),
        times_(columns.size()) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const ColumnInfo& column = columns[i];
      MYSQL_BIND& bind = binds_[i];
      bind.length = &lengths_[i];
      bind.is_null = &nulls_[i];
      switch (kind_of(column.type)) {
        case CellKind::Integer:
          bind.buffer_type = MYSQL_TYPE_LONGLONG;
          bind.buffer = &integers_[i];
          // The signedness follows the column, so a signed -1 lands as all bits set and
          // unsigned_integer later rejects it.
          bind.is_unsigned = (column.flags & UNSIGNED_FLAG) ? 1 : 0;
          break;
        case CellKind::Time:
          // The column's own time type is kept, so DATE, TIME and TIMESTAMP fill the MYSQL_TIME
          // each in their own form.
          bind.buffer_type = column.type;
          bind.buffer = &times_[i];
          break;
        case CellKind::Text:
          // A zero-length buffer: the fetch reports each value's length, then fetch_text copies it.
          bind.buffer_type = MYSQL_TYPE_STRING;
          // The fetch writes no bytes here but records the true length. Every non-empty text
          // therefore ends as MYSQL_DATA_TRUNCATED, which fetch_rows accepts.
          bind.buffer = probe_;
          bind.buffer_length = 0;
          break;
      }
    }
  }
  RowBuffers(const RowBuffers&) = delete;
  RowBuffers& operator=(const RowBuffers&) = delete;

  DbResult<void> bind_to(Connection& connection, MYSQL_STMT* stmt) {
    // A result with no columns gets no bind call.
    if (!binds_.empty() && mysql_stmt_bind_result(stmt, binds_.data()) != 0) {
      return db_fail(connection.statement_failure(stmt));
    }
    return {};
  }

  // The row just fetched, its texts copied from the buffered result.
  DbResult<std::vector<Row::Cell>> cells(Connection& connection, MYSQL_STMT* stmt,
                                         const std::vector<ColumnInfo>& columns) const {
    std::vector<Row::Cell> cells(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
      Row::Cell& cell = cells[i];
      cell.is_null = nulls_[i] != 0;
      // A null leaves the cell's defaults in place. The accessors check is_null before they read
      // anything else.
      if (cell.is_null) continue;
      switch (kind_of(columns[i].type)) {
        case CellKind::Integer:
          cell.integer = integers_[i];
          break;
        case CellKind::Time:
          cell.time = times_[i];
          break;
        case CellKind::Text:
          if (!fetch_text(stmt, i, cell.bytes)) return db_fail(connection.statement_failure(stmt));
          break;
      }
    }
    return cells;
  }

 private:
  // Copies the text of column `index` of the fetched row into `bytes`; false when the client fails.
  bool fetch_text(MYSQL_STMT* stmt, std::size_t index, std::string& bytes) const {
    // The string is sized to the recorded length first. An empty value returns without a client
    // call, and offset 0 copies the value from its start.
    bytes.resize(lengths_[index]);
    if (lengths_[index] == 0) return true;
    unsigned long copied = 0;
    MYSQL_BIND column_bind{};
    column_bind.buffer_type = MYSQL_TYPE_STRING;
    column_bind.buffer = bytes.data();
    column_bind.buffer_length = lengths_[index];
    column_bind.length = &copied;
    return mysql_stmt_fetch_column(stmt, &column_bind, static_cast<unsigned int>(index), 0) == 0;
  }

  std::vector<MYSQL_BIND> binds_;
  std::vector<unsigned long> lengths_;
  std::vector<my_bool> nulls_;
  std::vector<std::uint64_t> integers_;
  std::vector<MYSQL_TIME> times_;
  char probe_[1] = {0};
};

}  // namespace

DbResult<std::vector<Row>> fetch_rows(Connection& connection, std::string_view sql, std::span<const Param> params,
                                      std::size_t max_rows) {
  BoundParams bound;
  auto executed = prepare_and_execute(connection, sql, params, bound);
  if (!executed) return db_fail(std::move(executed.error()));
  MYSQL_STMT* stmt = *executed;
  // Declared only after a successful run, so the result is freed on every later return, including
  // early failures.
  StatementUse use(stmt);

  auto columns = columns_of(connection, stmt);
  if (!columns) return db_fail(std::move(columns.error()));
  if (!*columns) return std::vector<Row>{};
  // Buffer the whole result on the client so that long texts can be fetched column by column.
  if (auto stored = connection.store_result(stmt); !stored) return db_fail(std::move(stored.error()));
  RowBuffers buffers(**columns);
  if (auto bound_result = buffers.bind_to(connection, stmt); !bound_result)
    return db_fail(std::move(bound_result.error()));

  std::vector<Row> rows;
  // For example, with max_rows 1 the loop fetches once and stops. Any rows left in the client
  // buffer are freed by StatementUse.
  while (rows.size() < max_rows) {
    const int status = mysql_stmt_fetch(stmt);
    if (status == MYSQL_NO_DATA) break;
    // Truncation is expected, because text columns are bound with zero-length buffers and copied
    // afterwards.
    if (status != 0 && status != MYSQL_DATA_TRUNCATED) return db_fail(connection.statement_failure(stmt));
    auto cells = buffers.cells(connection, stmt, **columns);
    if (!cells) return db_fail(std::move(cells.error()));
    // All rows share one column list through the shared pointer.
    rows.emplace_back(*columns, std::move(*cells));
  }
  return rows;
}

DbResult<std::uint64_t> execute(Connection& connection, std::string_view sql, std::span<const Param> params) {
  BoundParams bound;
  auto executed = prepare_and_execute(connection, sql, params, bound);
  if (!executed) return db_fail(std::move(executed.error()));
  MYSQL_STMT* stmt = *executed;
  StatementUse use(stmt);
  // No rows are fetched. The client reports (my_ulonglong)-1 when it has no count, and that is
  // returned as 0.
  const my_ulonglong affected = mysql_stmt_affected_rows(stmt);
  return affected == static_cast<my_ulonglong>(-1) ? 0 : static_cast<std::uint64_t>(affected);
}

// This is a linear scan with exact byte comparison, so names are case-sensitive and the first of
// any duplicate names wins.
DbResult<std::size_t> Row::index_of(std::string_view column) const {
  for (std::size_t i = 0; i < columns_->size(); ++i) {
    if ((*columns_)[i].name == column) return i;
  }
  return db_fail(DbFailure::column_not_found(std::string(column)));
}

DbResult<std::optional<std::string>> Row::decode_text(std::size_t index, const std::string& shown) const {
  const ColumnInfo& column = (*columns_)[index];
  // The type is checked before null, so asking for text from a null INT column still fails as a
  // mismatch rather than yielding an empty value.
  if (!is_text_type(column.type) || column.charset == kBinaryCharset) {
    return db_fail(DbFailure::column_decode(shown, mismatch(column, "text")));
  }
  const Cell& cell = cells_[index];
  if (cell.is_null) return std::optional<std::string>{};
  // Bytes that are not valid UTF-8 fail with a description of the problem instead of being
  // returned.
  if (auto problem = find_utf8_problem(cell.bytes)) {
    return db_fail(DbFailure::column_decode(shown, describe_utf8_problem(*problem)));
  }
  return std::optional<std::string>(cell.bytes);
}

DbResult<std::optional<std::string>> Row::optional_text(std::string_view column) const {
  auto index = index_of(column);
  if (!index) return db_fail(std::move(index.error()));
  return decode_text(*index, quoted(column));
}

DbResult<std::string> Row::text(std::string_view column) const {
  auto value = optional_text(column);
  if (!value) return db_fail(std::move(value.error()));
  // Unlike optional_text, a null is an error here.
  if (!*value) return db_fail(DbFailure::column_decode(quoted(column), "unexpected null value"));
  return std::move(**value);
}

DbResult<std::string> Row::text_at(std::size_t index) const {
  // The index is checked against the cells because decode_text indexes without checking. Errors
  // name the column by its index.
  if (index >= cells_.size()) return db_fail(DbFailure::column_index_out_of_bounds(cells_.size(), index));
  const std::string shown = std::to_string(index);
  auto value = decode_text(index, shown);
  if (!value) return db_fail(std::move(value.error()));
  if (!*value) return db_fail(DbFailure::column_decode(shown, "unexpected null value"));
  return std::move(**value);
}

DbResult<std::uint64_t> Row::unsigned_integer(std::string_view column) const {
  auto index = index_of(column);
  if (!index) return db_fail(std::move(index.error()));
  const ColumnInfo& info = (*columns_)[*index];
  const Cell& cell = cells_[*index];
  if (kind_of(info.type) != CellKind::Integer) {
    return db_fail(DbFailure::column_decode(quoted(column), mismatch(info, "unsigned integer")));
  }
  if (cell.is_null) return db_fail(DbFailure::column_decode(quoted(column), "unexpected null value"));
  const bool is_unsigned = (info.flags & UNSIGNED_FLAG) != 0;
  // Signed values come back in two's complement: a stored -5 reads as 2^64-5, casts back to -5,
  // and fails with "the value -5 is negative". An unsigned column passes values above the signed
  // maximum.
  if (!is_unsigned && static_cast<std::int64_t>(cell.integer) < 0) {
    return db_fail(DbFailure::column_decode(
        quoted(column), "the value " + std::to_string(static_cast<std::int64_t>(cell.integer)) + " is negative"));
  }
  return cell.integer;
}

DbResult<DateTime> Row::date_time(std::string_view column) const {
  auto index = index_of(column);
  if (!index) return db_fail(std::move(index.error()));
  const ColumnInfo& info = (*columns_)[*index];
  const Cell& cell = cells_[*index];
  // Only DATETIME and TIMESTAMP qualify. DATE and TIME columns are fetched as times but refused
  // here.
  if (info.type != MYSQL_TYPE_DATETIME && info.type != MYSQL_TYPE_TIMESTAMP) {
    return db_fail(DbFailure::column_decode(quoted(column), mismatch(info, "date-time")));
  }
  if (cell.is_null) return db_fail(DbFailure::column_decode(quoted(column), "unexpected null value"));
  auto instant = from_mysql_datetime(cell.time);
  // A stored value that from_mysql_datetime cannot turn into an instant fails here instead of
  // yielding a date.
  if (!instant) return db_fail(DbFailure::column_decode(quoted(column), "the value is no valid date and time"));
  return *instant;
}

}  // namespace velmora

// Prepared statements on one connection: bound parameters in, typed rows out.
#pragma once

#include <mysql.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "storage/mysql/connection.h"
#include "storage/mysql/db_error.h"
#include "util/date_time.h"

namespace velmora {

// One bound parameter: text, BIGINT UNSIGNED, or a DATETIME (the instant's UTC wall-clock time).
using Param = std::variant<std::string_view, std::uint64_t, DateTime>;

struct ColumnInfo {
  std::string name;
  enum_field_types type;
  unsigned int charset;
  unsigned int flags;
};

// One fetched row; values are read by column name (or position) with the wanted type.
class Row {
 public:
  struct Cell {
    bool is_null = true;
    std::string bytes;          // text-like columns
    std::uint64_t integer = 0;  // integer columns, as fetched (two's complement when signed)
    MYSQL_TIME time{};          // date and time columns
  };

  Row(std::shared_ptr<const std::vector<ColumnInfo>> columns, std::vector<Cell> cells)
      : columns_(std::move(columns)), cells_(std::move(cells)) {}

  std::size_t size() const { return cells_.size(); }
  DbResult<std::string> text(std::string_view column) const;
  DbResult<std::string> text_at(std::size_t index) const;
  DbResult<std::optional<std::string>> optional_text(std::string_view column) const;
  DbResult<std::uint64_t> unsigned_integer(std::string_view column) const;
  DbResult<DateTime> date_time(std::string_view column) const;

 private:
  DbResult<std::size_t> index_of(std::string_view column) const;
  DbResult<std::optional<std::string>> decode_text(std::size_t index, const std::string& shown) const;

  std::shared_ptr<const std::vector<ColumnInfo>> columns_;
  std::vector<Cell> cells_;
};

// Runs `sql` with `params` and returns up to `max_rows` rows (all of them by default).
DbResult<std::vector<Row>> fetch_rows(Connection& connection, std::string_view sql, std::span<const Param> params,
                                      std::size_t max_rows = std::numeric_limits<std::size_t>::max());

// Runs `sql` with `params`, discards any rows and returns the number of affected rows.
DbResult<std::uint64_t> execute(Connection& connection, std::string_view sql, std::span<const Param> params);

}  // namespace velmora

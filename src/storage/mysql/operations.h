// The bodies of the store's operations, each run to completion on the calling thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/core_error.h"
#include "metadata/file_metadata.h"
#include "ranges/line_range.h"
#include "storage/mysql/statement.h"

namespace velmora {

class ConnectionPool;

// The stored text of `key`, absent when no row has it.
Result<std::optional<std::string>> fetch_content(ConnectionPool& pool, std::string_view key);

// The parameters of the scoped listing for a directory prefix ending in "/".
struct ScopeMatch {
  std::string exact;    // the prefix without its trailing "/"
  std::string pattern;  // LIKE pattern: the prefix with \ % _ escaped, then "%"
};
ScopeMatch scope_match(std::string_view directory_prefix);

// The metadata of every row, or of the rows at and under `directory_prefix`, in the server's order.
Result<std::vector<FileMetadata>> list_rows(ConnectionPool& pool, const std::optional<std::string>& directory_prefix);

Result<FileMetadata> row_to_metadata(const Row& row);

// Inserts or replaces the row of `key` in one transaction that locks the row first.
Result<void> upsert_file(ConnectionPool& pool, std::string_view key, const std::optional<LineRange>& range,
                         std::string_view content, std::string_view created_by, std::string_view desc);

// Deletes the row of `key`; NotFound (after an explicit rollback) when there is none.
Result<void> delete_file(ConnectionPool& pool, std::string_view key);

}  // namespace velmora

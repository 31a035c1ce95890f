// The bodies of the store's operations, each run to completion on the calling thread. They report
// the client's failures as they are; MysqlStore maps each into a CoreError once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metadata/file_metadata.h"
#include "ranges/line_range.h"
#include "storage/mysql/db_error.h"
#include "storage/mysql/scope_boundary.h"
#include "storage/mysql/statement.h"

namespace velmora {

class ConnectionPool;

// The stored text of `key`, absent when no row has it or its row lies outside `boundary`.
DbResult<std::optional<std::string>> fetch_content(ConnectionPool& pool, std::string_view key,
                                                   const ScopeBoundary& boundary = {});

// The parameters of the scoped listing for a directory prefix ending in "/".
struct ScopeMatch {
  std::string exact;    // the prefix without its trailing "/"
  std::string pattern;  // LIKE pattern: the prefix with \ % _ escaped, then "%"
};
ScopeMatch scope_match(std::string_view directory_prefix);

// The metadata of every row, or of the rows at and under `directory_prefix`, in the server's order;
// rows outside `boundary` are left out before they are mapped.
DbResult<std::vector<FileMetadata>> list_rows(ConnectionPool& pool, const std::optional<std::string>& directory_prefix,
                                              const ScopeBoundary& boundary = {});

DbResult<FileMetadata> row_to_metadata(const Row& row);

// Inserts or replaces the row of `key` in one transaction that locks the row first; false (and
// nothing changed) when the row that `key` finds lies outside `boundary`.
DbResult<bool> upsert_file(ConnectionPool& pool, std::string_view key, const std::optional<LineRange>& range,
                           std::string_view content, std::string_view created_by, std::string_view desc,
                           const ScopeBoundary& boundary = {});

// Deletes the row of `key`; false (after an explicit rollback) when there is none, or when the row
// that `key` finds lies outside `boundary`.
DbResult<bool> delete_file(ConnectionPool& pool, std::string_view key, const ScopeBoundary& boundary = {});

}  // namespace velmora

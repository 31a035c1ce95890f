// The MySQL backend: one table `workspace_files` reached through a connection pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/core_error.h"
#include "metadata/file_metadata.h"
#include "ranges/line_range.h"
#include "storage/mysql/pool_options.h"
#include "storage/mysql/scope_boundary.h"

namespace velmora {

class ConnectionPool;

class MysqlStore {
 public:
  // Ensures the database and table exist (ensure_schema), then opens the store's pool on the
  // database and checks that it reaches the server. `acquire_timeout` bounds every wait for a
  // connection of both pools; only tests shorten it.
  static Result<std::unique_ptr<MysqlStore>> connect(
      const std::string& host, std::uint16_t port, const std::string& user, const std::string& password,
      const std::string& database, std::chrono::milliseconds acquire_timeout = kDefaultAcquireTimeout);
  ~MysqlStore();

  // With a `boundary` (a scoped workspace's prefix), an operation reaches only the rows whose stored
  // key is the prefix or lies under it, byte for byte: another scope's row that the key's collation
  // counts equal is not found, is left out of a listing, and is never changed (a write that would
  // update it fails with PathEscape naming the key).
  Result<FileListing> list(const std::optional<std::string_view>& scope, const ScopeBoundary& boundary = {}) const;
  Result<std::string> read(std::string_view path, const std::optional<std::vector<LineRange>>& ranges,
                           const ScopeBoundary& boundary = {}) const;
  Result<void> write(std::string_view path, const std::optional<LineRange>& range, std::string_view content,
                     std::string_view created_by, std::string_view desc, const ScopeBoundary& boundary = {}) const;
  Result<void> remove(std::string_view path, const ScopeBoundary& boundary = {}) const;

 private:
  explicit MysqlStore(std::shared_ptr<ConnectionPool> pool);
  // The client is blocking: each operation runs to its end on the calling thread.
  std::shared_ptr<ConnectionPool> pool_;
};

}  // namespace velmora

// The MySQL store against a real MariaDB server: schema, read, list, write, remove.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "metadata/sidecar.h"
#include "mysql_test_server.h"
#include "platform/clock.h"
#include "storage/mysql/connection_pool.h"
#include "storage/mysql/mysql_store.h"
#include "storage/mysql/schema.h"
#include "storage/mysql/statement.h"

namespace velmora {
namespace {

using testing::MysqlStoreTest;
using testing::MysqlTest;
using testing::run_sql;

// Every row of the table, keyed and ordered by the server.
std::vector<Row> table_rows(Connection& admin) {
  auto rows = fetch_rows(admin,
                         "SELECT relative_path, content, created_by, description, created_at, updated_at, "
                         "size_bytes, sha256 FROM workspace_files ORDER BY relative_path",
                         {});
  EXPECT_TRUE(rows.has_value()) << rows.error().full_text();
  return rows ? std::move(*rows) : std::vector<Row>{};
}

std::string show_create_table(Connection& admin) {
  auto rows = fetch_rows(admin, "SHOW CREATE TABLE workspace_files", {});
  EXPECT_TRUE(rows.has_value()) << rows.error().full_text();
  return rows && !rows->empty() ? rows->front().text_at(1).value_or("") : "";
}

std::vector<std::string> listed_paths(const FileListing& listing) {
  std::vector<std::string> paths;
  for (const FileMetadata& file : listing.files) paths.push_back(file.relative_path);
  return paths;
}

TEST_F(MysqlStoreTest, ConnectCreatesTheDatabaseAndTheTable) {
  EXPECT_EQ(show_create_table(*admin_),
            "CREATE TABLE `workspace_files` (\n"
            "  `relative_path` varchar(768) NOT NULL,\n"
            "  `content` longtext NOT NULL,\n"
            "  `created_by` varchar(255) NOT NULL DEFAULT '',\n"
            "  `description` text NOT NULL,\n"
            "  `created_at` datetime(6) NOT NULL,\n"
            "  `updated_at` datetime(6) NOT NULL,\n"
            "  `size_bytes` bigint(20) unsigned NOT NULL,\n"
            "  `sha256` char(64) DEFAULT NULL,\n"
            "  PRIMARY KEY (`relative_path`)\n"
            ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci");

  // A second connect finds both and leaves them as they are.
  ASSERT_TRUE(store_->write("kept.txt", std::nullopt, "x", "me", "d").has_value());
  auto again = MysqlStore::connect(server().host, server().port, server().user, server().password, database_);
  ASSERT_TRUE(again.has_value()) << format_error(again.error());
  EXPECT_EQ((*again)->read("kept.txt", std::nullopt).value(), "x");
}

}  // namespace
}  // namespace velmora

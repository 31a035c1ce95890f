// The MariaDB server of the MySQL tests: one named by VELMORA_TEST_MYSQL_HOST/PORT/USER/PASSWORD;
// else the throwaway one that ctest started for all the cases of its run (its directory in
// VELMORA_TEST_MYSQL_SERVER_DIR, tests/cpp/mysql-server-fixture); else a throwaway one
// (scripts/mariadb-test-server) started on first use and stopped after the run.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "storage/mysql/connection.h"
#include "storage/mysql/mysql_store.h"

namespace velmora::testing {

struct MysqlServer {
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::string password;
};

// The server, or null with `reason` filled when none can be had.
const MysqlServer* mysql_server(std::string& reason);

// True when the server was started by this run or by ctest for it, so that its global settings
// are ours to change.
bool server_is_throwaway();

// The process id of the throwaway server; absent for a server this run did not start.
std::optional<int> server_process_id();

// A database name not used before in this run.
std::string fresh_database_name();

// Settings for connections to the server, with an optional default database.
ConnectionSettings settings_for(const MysqlServer& server, std::optional<std::string> database = std::nullopt);

// An administrative connection to the server (no default database), for setting up and inspecting.
std::unique_ptr<Connection> admin_connection(const MysqlServer& server);

// Runs one statement on `connection` over the text protocol and fails the test on an error.
void run_sql(Connection& connection, const std::string& sql);

// A test that needs the server: skipped without one, failed instead under CI=true.
class MysqlTest : public ::testing::Test {
 protected:
  void SetUp() override;
  const MysqlServer& server() const { return *server_; }

 private:
  const MysqlServer* server_ = nullptr;
};

// A test with a store connected to a database of its own.
class MysqlStoreTest : public MysqlTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string database_;
  std::unique_ptr<MysqlStore> store_;
  std::unique_ptr<Connection> admin_;  // default database: database_
};

// Polls `condition` until it holds; false after a generous bound (a hang, not a timing check).
bool eventually(const std::function<bool()>& condition);

}  // namespace velmora::testing

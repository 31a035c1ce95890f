// The connection pool and per-connection behaviour against a real MariaDB server.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mysql_test_server.h"
#include "storage/mysql/connection_pool.h"
#include "storage/mysql/statement.h"
#include "storage/mysql/transaction.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::MysqlTest;
using testing::run_sql;
using testing::settings_for;

// Records a non-fatal failure when create fails and returns null in that case, so each test can
// build its pool in one line.
std::shared_ptr<ConnectionPool> make_pool(const ConnectionSettings& settings, PoolOptions options) {
  auto pool = ConnectionPool::create(settings, options);
  EXPECT_TRUE(pool.has_value());
  return pool ? *pool : nullptr;
}

// Runs `sql` and returns the first column of the first row as text. It gives "" when the query
// fails or yields no row, and "<not text>" when that value is not text, which is why the numeric
// queries below cast to CHAR.
std::string scalar(Connection& connection, const std::string& sql) {
  auto rows = fetch_rows(connection, sql, {});
  EXPECT_TRUE(rows.has_value()) << sql << ": " << rows.error().full_text();
  if (!rows || rows->empty()) return "";
  return rows->front().text_at(0).value_or("<not text>");
}

// The server's id for this session, or 0 if the query fails; equal ids mean the pool handed out
// the same physical connection.
std::uint64_t connection_id(Connection& connection) {
  auto rows = fetch_rows(connection, "SELECT CONNECTION_ID() AS id", {});
  EXPECT_TRUE(rows.has_value());
  return rows ? rows->front().unsigned_integer("id").value_or(0) : 0;
}

// Creating the pool opens nothing. Each acquire with no idle connection opens one until
// max_connections is reached, after which a caller waits up to acquire_timeout and then gets a
// plain Message error.
TEST_F(MysqlTest, PoolsOpenLazilyAndNeverExceedTheirSize) {
  PoolOptions options;
  options.max_connections = 2;
  options.acquire_timeout = 1s;  // also bounds opening each connection
  auto pool = make_pool(settings_for(server()), options);
  EXPECT_EQ(pool->open_connections(), 0u);
  {
    auto first = pool->acquire();
    auto second = pool->acquire();
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ(pool->open_connections(), 2u);
    auto third = pool->acquire();
    ASSERT_FALSE(third.has_value());
    EXPECT_EQ(third.error().full_text(), "pool timed out while waiting for an open connection");
    EXPECT_EQ(map_db_error(third.error()).kind(), ErrorKind::Message);
  }
  // Leaving the block destroyed both handles, which returned the two connections to the pool as
  // idle rather than closing them.
  EXPECT_EQ(pool->idle_connections(), 2u);
  auto again = pool->acquire();
  ASSERT_TRUE(again.has_value());
  // Reusing an idle connection opens nothing, so the count stays at two.
  EXPECT_EQ(pool->open_connections(), 2u);
}

// Each waiter starts only after waiting_callers counts the one before it, which fixes the arrival
// order. Releasing the only connection then passes it down the queue as each waiter's handle goes
// out of scope.
TEST_F(MysqlTest, WaitingCallersAreServedInArrivalOrder) {
  PoolOptions options;
  options.max_connections = 1;
  auto pool = make_pool(settings_for(server()), options);
  std::mutex order_mutex;
  std::vector<std::string> order;
  // Held in an optional so that reset() can give the connection back at a chosen moment while the
  // waiters block.
  auto held = std::make_optional(pool->acquire());
  ASSERT_TRUE(held->has_value());

  auto waiter = [&](std::string name) {
    auto connection = pool->acquire();
    // The lock is declared after `connection`, so it is released first and the name is recorded
    // before the connection passes to the next waiter; a waiter that times out records "failed".
    std::lock_guard lock(order_mutex);
    order.push_back(connection ? name : "failed");
  };
  std::thread first(waiter, "first");
  ASSERT_TRUE(eventually([&] { return pool->waiting_callers() == 1; }));
  std::thread second(waiter, "second");
  ASSERT_TRUE(eventually([&] { return pool->waiting_callers() == 2; }));
  std::thread third(waiter, "third");
  ASSERT_TRUE(eventually([&] { return pool->waiting_callers() == 3; }));
  held.reset();
  first.join();
  second.join();
  third.join();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third"}));
}

// close_expired takes the time to judge by, so the test can ask about future moments. With default
// options an idle connection survives 599 s and is closed after 601 s; with a 24 h idle limit
// another limit closes it between 1799 s and 1801 s.
TEST_F(MysqlTest, IdleAndOldConnectionsAreClosed) {
  auto pool = make_pool(settings_for(server()), PoolOptions{});
  { ASSERT_TRUE(pool->acquire().has_value()); }
  ASSERT_EQ(pool->idle_connections(), 1u);
  // Taken after the connection went idle, so the one-second margins absorb the time between
  // release and this reading.
  const auto now = ConnectionPool::Clock::now();
  EXPECT_EQ(pool->close_expired(now + 599s), 0u);
  EXPECT_EQ(pool->close_expired(now + 601s), 1u);
  EXPECT_EQ(pool->open_connections(), 0u);

  PoolOptions long_idle;
  long_idle.idle_timeout = 24h;
  auto old_pool = make_pool(settings_for(server()), long_idle);
  { ASSERT_TRUE(old_pool->acquire().has_value()); }
  EXPECT_EQ(old_pool->close_expired(ConnectionPool::Clock::now() + 1799s), 0u);
  EXPECT_EQ(old_pool->close_expired(ConnectionPool::Clock::now() + 1801s), 1u);
  EXPECT_EQ(old_pool->open_connections(), 0u);
}

// With a 20 ms idle limit the pool's own background work closes the connection. No close_expired
// call is made, so eventually() polls until the count drops.
TEST_F(MysqlTest, TheMaintenanceThreadClosesExpiredConnections) {
  PoolOptions options;
  options.idle_timeout = 20ms;
  auto pool = make_pool(settings_for(server()), options);
  { ASSERT_TRUE(pool->acquire().has_value()); }
  EXPECT_TRUE(eventually([&] { return pool->open_connections() == 0; }));
  // The pool still opens a new connection afterwards.
  EXPECT_TRUE(pool->acquire().has_value());
}

// KILL ends the idle session on the server while the pool still holds it. The next acquire must
// notice, drop it and open a fresh one, so the id changes and only one connection stays open.
TEST_F(MysqlTest, ADeadIdleConnectionIsReplacedBeforeItIsHandedOut) {
  auto pool = make_pool(settings_for(server()), PoolOptions{});
  std::uint64_t first_id = 0;
  {
    auto connection = pool->acquire();
    ASSERT_TRUE(connection.has_value());
    first_id = connection_id(**connection);
  }
  // A separate session outside the pool, so the kill does not go through the connection it ends.
  auto admin = testing::admin_connection(server());
  ASSERT_NE(admin, nullptr);
  run_sql(*admin, "KILL CONNECTION " + std::to_string(first_id));

  auto connection = pool->acquire();
  ASSERT_TRUE(connection.has_value()) << connection.error().full_text();
  EXPECT_NE(connection_id(**connection), first_id);
  EXPECT_EQ(pool->open_connections(), 1u);
}

// A new connection runs with UTC time, utf8mb4 in both directions, a sql_mode in which ||
// concatenates, REPEATABLE-READ and no default database. The second pool checks that a named
// database and read_committed take effect.
TEST_F(MysqlTest, EachConnectionGetsTheSessionSettings) {
  auto server_pool = make_pool(settings_for(server()), PoolOptions{});
  auto connection = server_pool->acquire();
  ASSERT_TRUE(connection.has_value());
  EXPECT_EQ(scalar(**connection, "SELECT @@time_zone"), "+00:00");
  EXPECT_EQ(scalar(**connection, "SELECT @@character_set_client"), "utf8mb4");
  EXPECT_EQ(scalar(**connection, "SELECT @@character_set_results"), "utf8mb4");
  EXPECT_EQ(scalar(**connection, "SELECT 'con' || 'cat'"), "concat");
  const std::string mode = scalar(**connection, "SELECT @@sql_mode");
  EXPECT_NE(mode.find("PIPES_AS_CONCAT"), std::string::npos) << mode;
  EXPECT_NE(mode.find("NO_ENGINE_SUBSTITUTION"), std::string::npos) << mode;
  EXPECT_NE(mode.find("STRICT_ALL_TABLES"), std::string::npos) << mode;
  EXPECT_EQ(scalar(**connection, "SELECT @@tx_isolation"), "REPEATABLE-READ");
  EXPECT_EQ(scalar(**connection, "SELECT IFNULL(DATABASE(), 'none')"), "none");

  ConnectionSettings database_settings = settings_for(server(), "mysql");
  database_settings.read_committed = true;
  auto database_pool = make_pool(database_settings, PoolOptions{});
  auto database_connection = database_pool->acquire();
  ASSERT_TRUE(database_connection.has_value());
  EXPECT_EQ(scalar(**database_connection, "SELECT @@tx_isolation"), "READ-COMMITTED");
  EXPECT_EQ(scalar(**database_connection, "SELECT DATABASE()"), "mysql");
}

// Com_stmt_prepare counts this session's server-side prepares. Once the first SELECT 1 and the
// first status query are prepared, repeating both adds nothing, which shows they are taken from
// the cache.
TEST_F(MysqlTest, PreparedStatementsAreCachedPerConnectionUpToOneHundred) {
  auto pool = make_pool(settings_for(server()), PoolOptions{});
  auto connection = pool->acquire();
  ASSERT_TRUE(connection.has_value());
  auto prepares = [&] {
    auto rows = fetch_rows(**connection, "SHOW SESSION STATUS LIKE 'Com_stmt_prepare'", {});
    return rows ? rows->front().text_at(1).value_or("") : "";
  };
  ASSERT_TRUE(fetch_rows(**connection, "SELECT 1", {}).has_value());
  const std::string before = prepares();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(fetch_rows(**connection, "SELECT 1", {}).has_value());
  // Both statements came from the cache: the server prepared nothing more.
  EXPECT_EQ(prepares(), before);

  // 150 distinct statement texts overflow the cache, which then holds exactly its capacity rather
  // than growing.
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(fetch_rows(**connection, "SELECT " + std::to_string(i) + " + 0", {}).has_value());
  }
  EXPECT_EQ((*connection)->cached_statements(), Connection::kStatementCacheCapacity);
}

// With one connection the second acquire must receive the same session, so a transaction left open
// by the destroyed guard would show as a row in t or as @@in_transaction 1.
TEST_F(MysqlTest, AnAbandonedTransactionIsRolledBackBeforeTheConnectionIsReused) {
  const std::string database = testing::fresh_database_name();
  auto admin = testing::admin_connection(server());
  ASSERT_NE(admin, nullptr);
  run_sql(*admin, "CREATE DATABASE " + database);
  run_sql(*admin, "CREATE TABLE " + database + ".t (k INT PRIMARY KEY) ENGINE=InnoDB");

  PoolOptions options;
  options.max_connections = 1;
  auto pool = make_pool(settings_for(server(), database), options);
  {
    auto connection = pool->acquire();
    ASSERT_TRUE(connection.has_value());
    auto transaction = Transaction::begin(**connection);
    ASSERT_TRUE(transaction.has_value());
    ASSERT_TRUE(execute(**connection, "INSERT INTO t VALUES (1)", {}).has_value());
    // Neither committed nor rolled back: the guard ends it.
  }
  auto connection = pool->acquire();
  ASSERT_TRUE(connection.has_value());
  EXPECT_EQ(scalar(**connection, "SELECT CAST(COUNT(*) AS CHAR) FROM t"), "0");
  EXPECT_EQ(scalar(**connection, "SELECT CAST(@@in_transaction AS CHAR)"), "0");
  run_sql(*admin, "DROP DATABASE " + database);
}

}  // namespace
}  // namespace velmora

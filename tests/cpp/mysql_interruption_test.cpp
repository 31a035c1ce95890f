// A wait on the database ends when the calling thread's host interrupts it (Ctrl-C in Python):
// a statement waiting on a row lock, a caller waiting for a pooled connection, a connection
// attempt to a peer that never answers. An interrupted call changes nothing, and its connection
// is never used again. Threads without an interruption wait as before. Every wait here is also
// bounded by its own limit (the server's lock wait time-out, the acquire time-out), so a fault
// fails the test instead of hanging it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "interruption_support.h"
#include "loopback_listener.h"
#include "mysql_test_server.h"
#include "storage/mysql/connection_pool.h"
#include "storage/mysql/statement.h"
#include "storage/mysql/transaction.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::MysqlStoreTest;
using testing::MysqlTest;
using testing::run_sql;
using testing::settings_for;
using testing_support::InterruptAfter;
using testing_support::run_interruptible;

constexpr const char* kInterrupted = "the database call was interrupted";

std::string error_of(const Result<void>& result) { return result ? "<ok>" : format_error(result.error()); }

TEST_F(MysqlStoreTest, AWriteOrRemoveWaitingOnARowLockEndsWhenInterruptedAndChangesNothing) {
  ASSERT_TRUE(store_->write("locked.txt", std::nullopt, "one\ntwo\n", "u", "d").has_value());
  const struct {
    const char* operation;
    std::function<Result<void>()> call;
  } cases[] = {
      {"write", [&] { return store_->write("locked.txt", std::nullopt, "changed", "u", "d"); }},
      {"range write",
       [&] {
         return store_->write("locked.txt", LineRange{1, 1}, "changed\n", "u", "d");
       }},
      {"remove", [&] { return store_->remove("locked.txt"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    run_sql(*admin_, "BEGIN");
    ASSERT_TRUE(
        fetch_rows(*admin_, "SELECT content FROM workspace_files WHERE relative_path = 'locked.txt' FOR UPDATE", {})
            .has_value());
    InterruptAfter interruption(300ms);
    const Result<void> result = run_interruptible(&interruption, c.call);
    EXPECT_EQ(error_of(result), kInterrupted);
    EXPECT_GT(interruption.questions(), 0);
    run_sql(*admin_, "ROLLBACK");
    EXPECT_EQ(store_->read("locked.txt", std::nullopt).value_or("<error>"), "one\ntwo\n");
  }
  // The given-up statements end on the server with their connections; the row is free again.
  ASSERT_EQ(error_of(store_->write("locked.txt", LineRange{2, 2}, "after\n", "u", "d")), "<ok>");
  EXPECT_EQ(store_->read("locked.txt", std::nullopt).value_or("<error>"), "one\nafter\n");
}

TEST_F(MysqlStoreTest, AThreadWithoutAnInterruptionStillWaitsForTheLock) {
  ASSERT_TRUE(store_->write("locked.txt", std::nullopt, "original", "u", "d").has_value());
  run_sql(*admin_, "BEGIN");
  ASSERT_TRUE(
      fetch_rows(*admin_, "SELECT content FROM workspace_files WHERE relative_path = 'locked.txt' FOR UPDATE", {})
          .has_value());
  InterruptAfter elsewhere(0ms);  // another thread's: never asked by this call
  InterruptionScope other_scope(&elsewhere);
  const Result<void> result =
      run_interruptible(nullptr, [&] { return store_->write("locked.txt", std::nullopt, "changed", "u", "d"); });
  EXPECT_EQ(error_of(result), "lock conflict: Lock wait timeout exceeded; try restarting transaction");
  EXPECT_EQ(elsewhere.questions(), 0);
  run_sql(*admin_, "ROLLBACK");
}

TEST_F(MysqlTest, AnInterruptedStatementBreaksItsConnectionWhichThePoolCloses) {
  const std::string database = testing::fresh_database_name();
  auto admin = testing::admin_connection(server());
  ASSERT_NE(admin, nullptr);
  run_sql(*admin, "CREATE DATABASE " + database);
  run_sql(*admin, "CREATE TABLE " + database + ".t (k INT PRIMARY KEY, v INT)");
  run_sql(*admin, "INSERT INTO " + database + ".t VALUES (1, 1)");
  run_sql(*admin, "BEGIN");
  ASSERT_TRUE(fetch_rows(*admin, "SELECT v FROM " + database + ".t WHERE k = 1 FOR UPDATE", {}).has_value());

  auto pool = ConnectionPool::create(settings_for(server(), database), PoolOptions{.max_connections = 1});
  ASSERT_TRUE(pool.has_value());
  InterruptAfter interruption(300ms);
  const std::string failure = run_interruptible(&interruption, [&]() -> std::string {
    auto connection = (*pool)->acquire();
    if (!connection) return connection.error().full_text();
    auto transaction = Transaction::begin(**connection);
    if (!transaction) return transaction.error().full_text();
    auto updated = execute(**connection, "UPDATE t SET v = 2 WHERE k = 1", {});
    if (updated) return "<updated>";
    return std::string((*connection)->broken() ? "broken: " : "usable: ") + updated.error().full_text();
  });
  EXPECT_EQ(failure, std::string("broken: ") + kInterrupted);
  EXPECT_EQ((*pool)->open_connections(), 0u) << "the interrupted connection is closed, not kept";
  run_sql(*admin, "ROLLBACK");

  // The server ends the given-up UPDATE with its connection: v stays 1, and the row is free.
  auto connection = (*pool)->acquire();
  ASSERT_TRUE(connection.has_value());
  ASSERT_TRUE(execute(**connection, "UPDATE t SET v = v + 10 WHERE k = 1", {}).has_value());
  auto rows = fetch_rows(**connection, "SELECT v FROM t WHERE k = 1", {});
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->front().unsigned_integer("v").value_or(0), 11u);
  run_sql(*admin, "DROP DATABASE " + database);
}

TEST_F(MysqlTest, WaitingForAPooledConnectionEndsWhenInterrupted) {
  auto pool = ConnectionPool::create(settings_for(server()), PoolOptions{.max_connections = 1});
  ASSERT_TRUE(pool.has_value());
  auto held = (*pool)->acquire();
  ASSERT_TRUE(held.has_value());

  InterruptAfter interruption(300ms);
  const std::string failure = run_interruptible(&interruption, [&]() -> std::string {
    auto connection = (*pool)->acquire();
    return connection ? "<acquired>" : connection.error().full_text();
  });
  EXPECT_EQ(failure, kInterrupted);
  EXPECT_GT(interruption.questions(), 0);
  EXPECT_EQ((*pool)->waiting_callers(), 0u);

  // Without an interruption the wait still ends at the acquire time-out only.
  auto short_pool =
      ConnectionPool::create(settings_for(server()), PoolOptions{.max_connections = 1, .acquire_timeout = 300ms});
  ASSERT_TRUE(short_pool.has_value());
  auto short_held = (*short_pool)->acquire();
  ASSERT_TRUE(short_held.has_value());
  auto timed_out = (*short_pool)->acquire();
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().full_text(), "pool timed out while waiting for an open connection");
}

TEST(MysqlInterruption, ConnectingToAPeerThatNeverAnswersEndsWhenInterrupted) {
  // The kernel completes connections into the backlog; nobody accepts or sends anything.
  const testing_support::LoopbackListener listener = testing_support::listen_on_loopback(8);
  ASSERT_NE(listener.port, 0);
  InterruptAfter interruption(300ms);
  const std::string failure = run_interruptible(&interruption, [&]() -> std::string {
    auto store = MysqlStore::connect("127.0.0.1", listener.port, "u", "p", "db", 10s);
    return store ? "<connected>" : format_error(store.error());
  });
  EXPECT_EQ(failure, kInterrupted);
  EXPECT_GT(interruption.questions(), 0);
  ::close(listener.fd);
}

}  // namespace
}  // namespace velmora

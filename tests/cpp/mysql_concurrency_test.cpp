// Row locks, lock conflicts and many threads on one MySQL store, against a real MariaDB server.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mysql_test_server.h"
#include "storage/mysql/statement.h"
#include "stress_support.h"

namespace velmora {
namespace {

using testing::eventually;
using testing::MysqlStoreTest;
using testing::run_sql;
using testing_support::run_threads;

// True once some transaction of the server waits for a row lock. Ask from a connection outside
// any transaction: inside one, the server may show a stale list. The server refills its table of
// transactions only when it was last read more than 100 ms ago, so a faster poll would be shown the
// same stale table for ever; pause well beyond that before each look.
bool someone_waits_for_a_lock(Connection& observer) {
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  auto rows =
      fetch_rows(observer, "SELECT COUNT(*) AS n FROM information_schema.innodb_trx WHERE trx_state = 'LOCK WAIT'", {});
  return rows && rows->front().unsigned_integer("n").value_or(0) > 0;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

TEST_F(MysqlStoreTest, ARowHeldByAnotherTransactionIsALockConflict) {
  ASSERT_TRUE(store_->write("locked.txt", std::nullopt, "original", "u", "d").has_value());
  run_sql(*admin_, "BEGIN");
  ASSERT_TRUE(
      fetch_rows(*admin_, "SELECT content FROM workspace_files WHERE relative_path = 'locked.txt' FOR UPDATE", {})
          .has_value());

  auto written = store_->write("locked.txt", std::nullopt, "changed", "u", "d");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), ErrorKind::LockConflict);
  EXPECT_EQ(format_error(written.error()), "lock conflict: Lock wait timeout exceeded; try restarting transaction");
  auto ranged = store_->write("locked.txt", LineRange{1, 1}, "changed\n", "u", "d");
  ASSERT_FALSE(ranged.has_value());
  EXPECT_EQ(ranged.error().kind(), ErrorKind::LockConflict);
  EXPECT_EQ(format_error(ranged.error()), "lock conflict: Lock wait timeout exceeded; try restarting transaction");
  auto removed = store_->remove("locked.txt");
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().kind(), ErrorKind::LockConflict);
  EXPECT_EQ(format_error(removed.error()), "lock conflict: Lock wait timeout exceeded; try restarting transaction");

  // Readers take no lock.
  EXPECT_EQ(store_->read("locked.txt", std::nullopt).value(), "original");
  EXPECT_EQ(store_->list(std::nullopt).value().file_count, 1u);
  run_sql(*admin_, "ROLLBACK");
  EXPECT_EQ(store_->read("locked.txt", std::nullopt).value(), "original");
  // The store's connections are usable again afterwards.
  EXPECT_TRUE(store_->write("locked.txt", std::nullopt, "after", "u", "d").has_value());
  EXPECT_EQ(store_->read("locked.txt", std::nullopt).value(), "after");
}

// Gives every session opened while it lives a long lock wait time-out (on the throwaway server only,
// whose short one would otherwise end a wait that a slow machine has not yet observed).
class PatientSessions {
 public:
  PatientSessions(Connection& admin, bool allowed) : admin_(admin) {
    if (!allowed) return;
    auto rows = fetch_rows(admin_, "SELECT @@GLOBAL.innodb_lock_wait_timeout AS t", {});
    if (!rows) {
      ADD_FAILURE() << rows.error().full_text();
      return;
    }
    auto seconds = rows->front().unsigned_integer("t");
    if (!seconds) {
      ADD_FAILURE() << seconds.error().full_text();
      return;
    }
    auto set = admin_.run_text("SET GLOBAL innodb_lock_wait_timeout = 300");
    if (!set) {
      ADD_FAILURE() << set.error().full_text();
      return;
    }
    saved_ = *seconds;
  }
  ~PatientSessions() {
    if (saved_) run_sql(admin_, "SET GLOBAL innodb_lock_wait_timeout = " + std::to_string(*saved_));
  }

 private:
  Connection& admin_;
  std::optional<std::uint64_t> saved_;
};

TEST_F(MysqlStoreTest, AWaitingRangeWriteAppliesToTheTextTheHolderCommitted) {
  ASSERT_TRUE(store_->write("shared.txt", std::nullopt, "a\nb\nc\n", "u", "d").has_value());
  // The long time-out stays in force until the waiting writer has finished: whichever connection
  // the waiting store opens, it cannot give up before the holder commits.
  PatientSessions long_waits(*admin_, testing::server_is_throwaway());
  ASSERT_FALSE(HasFailure());
  auto patient = MysqlStore::connect(server().host, server().port, server().user, server().password, database_);
  ASSERT_TRUE(patient.has_value()) << format_error(patient.error());

  run_sql(*admin_, "BEGIN");
  run_sql(*admin_, "SELECT content FROM workspace_files WHERE relative_path = 'shared.txt' FOR UPDATE");
  run_sql(*admin_, "UPDATE workspace_files SET content = 'one\\ntwo\\n' WHERE relative_path = 'shared.txt'");

  Result<void> waiting_write;
  std::atomic<bool> finished{false};
  std::thread writer([&] {
    waiting_write = (*patient)->write("shared.txt", LineRange{2, 2}, "TWO\n", "u", "d");
    finished = true;
  });
  auto observer = testing::admin_connection(server());
  const bool waited = observer != nullptr && eventually([&] { return someone_waits_for_a_lock(*observer); });
  const bool finished_before_commit = finished.load();
  run_sql(*admin_, "COMMIT");
  writer.join();
  ASSERT_TRUE(waited);
  EXPECT_FALSE(finished_before_commit);
  ASSERT_TRUE(waiting_write.has_value()) << format_error(waiting_write.error());
  EXPECT_EQ(store_->read("shared.txt", std::nullopt).value(), "one\nTWO\n");
}

TEST_F(MysqlStoreTest, ConcurrentRangeWritesOfOneRowLoseNoUpdate) {
  ASSERT_TRUE(store_->write("log.txt", std::nullopt, "start\n", "u", "d").has_value());
  constexpr int kThreads = 16;
  constexpr int kAppends = 8;
  std::latch go(kThreads);
  std::atomic<int> failures{0};
  run_threads(kThreads, [&](int t) {
    go.arrive_and_wait();
    for (int i = 0; i < kAppends; ++i) {
      // A range past the last line appends, so every write builds on the latest committed text.
      const std::string line = "t" + std::to_string(t) + "-" + std::to_string(i) + "\n";
      auto written = store_->write("log.txt", LineRange{1000000, 1000000}, line, "u", "d");
      if (!written) {
        ADD_FAILURE() << format_error(written.error());
        ++failures;
      }
    }
  });
  ASSERT_EQ(failures.load(), 0);

  const std::vector<std::string> lines = lines_of(store_->read("log.txt", std::nullopt).value());
  ASSERT_EQ(lines.size(), 1u + kThreads * kAppends);
  EXPECT_EQ(lines[0], "start");
  const std::set<std::string> distinct(lines.begin() + 1, lines.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kAppends));
  // Each thread's own appends stay in its order.
  for (int t = 0; t < kThreads; ++t) {
    int next = 0;
    for (const std::string& line : lines) {
      const std::string own = "t" + std::to_string(t) + "-";
      if (line.starts_with(own)) {
        EXPECT_EQ(line, own + std::to_string(next++));
      }
    }
    EXPECT_EQ(next, kAppends);
  }
}

TEST_F(MysqlStoreTest, ManyThreadsCreatingDifferentNewFilesAllSucceed) {
  // First writes of new paths next to each other: their locking reads find no row, and must not
  // block or deadlock each other on the gap between existing keys.
  ASSERT_TRUE(store_->write("dir/a", std::nullopt, "", "u", "d").has_value());
  ASSERT_TRUE(store_->write("dir/z", std::nullopt, "", "u", "d").has_value());
  constexpr int kThreads = 24;
  constexpr int kFiles = 4;
  std::latch go(kThreads);
  std::vector<std::string> errors(kThreads);
  run_threads(kThreads, [&](int t) {
    go.arrive_and_wait();
    for (int i = 0; i < kFiles && errors[t].empty(); ++i) {
      const std::string path = "dir/m" + std::to_string(i) + "-" + std::to_string(t);
      auto written = store_->write(path, std::nullopt, path, "u", "d");
      if (!written) errors[t] = format_error(written.error());
    }
  });
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(errors[t], "") << "thread " << t;
  EXPECT_EQ(store_->list("dir").value().file_count, 2u + kThreads * kFiles);
}

TEST_F(MysqlStoreTest, WritersAndRemoversOfSharedKeysNeverSeeADuplicateKey) {
  // Three stores with pools of their own, as three processes would have, and 16 threads on each:
  // removes make the keys new again and again, so writers keep racing each other's INSERTs.
  constexpr int kStores = 3;
  constexpr int kThreadsPerStore = 16;
  constexpr int kRounds = 60;
  const std::string keys[] = {"shared/a.txt", "shared/b.txt", "shared/c.txt"};
  std::vector<std::unique_ptr<MysqlStore>> stores;
  for (int s = 0; s < kStores; ++s) {
    auto store = MysqlStore::connect(server().host, server().port, server().user, server().password, database_);
    ASSERT_TRUE(store.has_value()) << format_error(store.error());
    stores.push_back(std::move(*store));
  }
  std::latch go(kStores * kThreadsPerStore);
  std::vector<std::vector<std::string>> failures(kStores * kThreadsPerStore);
  run_threads(kStores * kThreadsPerStore, [&](int t) {
    const MysqlStore& store = *stores[t % kStores];
    std::minstd_rand chance(static_cast<unsigned>(t) + 1);
    go.arrive_and_wait();
    for (int round = 0; round < kRounds; ++round) {
      const std::string& key = keys[chance() % 3];
      const std::string line = std::to_string(t) + "-" + std::to_string(round) + "\n";
      Result<void> done;
      switch (chance() % 3) {
        case 0:
          done = store.write(key, std::nullopt, line, "w", "d");
          break;
        case 1:
          done = store.write(key, LineRange{2, 2}, line, "w", "d");
          break;
        default:
          done = store.remove(key);
          if (!done && done.error().kind() == ErrorKind::NotFound) done = {};  // another remove came first
      }
      if (!done) failures[t].push_back(format_error(done.error()));
    }
  });
  for (const auto& thread_failures : failures) {
    for (const std::string& failure : thread_failures) {
      EXPECT_EQ(failure.find("1062"), std::string::npos) << failure;
      // A deadlock the server resolves by refusing one transaction is the caller's LockConflict.
      EXPECT_TRUE(failure.starts_with("lock conflict: ")) << failure;
    }
  }
}

TEST_F(MysqlStoreTest, MoreThreadsThanPoolConnectionsAllSucceed) {
  constexpr int kThreads = 12;  // the database pool holds 5
  std::latch go(kThreads);
  std::vector<std::string> errors(kThreads);
  run_threads(kThreads, [&](int t) {
    go.arrive_and_wait();
    const std::string path = "worker/" + std::to_string(t) + ".txt";
    for (int round = 0; round < 5 && errors[t].empty(); ++round) {
      const std::string text = "round " + std::to_string(round) + "\n";
      if (auto w = store_->write(path, std::nullopt, text, "u", "d"); !w)
        errors[t] = format_error(w.error());
      else if (auto r = store_->read(path, std::nullopt); !r || *r != text)
        errors[t] = "read back differs";
      else if (auto l = store_->list("worker"); !l)
        errors[t] = format_error(l.error());
      else if (auto d = store_->remove(path); !d)
        errors[t] = format_error(d.error());
    }
  });
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(errors[t], "") << "thread " << t;
  EXPECT_EQ(store_->list(std::nullopt).value().file_count, 0u);
}

TEST_F(MysqlStoreTest, WithTheDatabaseGoneSidecarNamesAreStillRefusedWithoutAStatement) {
  // A store whose user loses its account: every statement now fails at the connection.
  const std::string user = "velmora_gone_" + database_.substr(database_.size() - 6);
  if (!admin_->run_text("CREATE USER '" + user + "'@'%' IDENTIFIED BY 'gone-password'") ||
      !admin_->run_text("GRANT ALL PRIVILEGES ON " + database_ + ".* TO '" + user + "'@'%'")) {
    (void)admin_->run_text("DROP USER IF EXISTS '" + user + "'@'%'");
    GTEST_SKIP() << "the test user may not create users";
  }
  auto store = MysqlStore::connect(server().host, server().port, user, "gone-password", database_);
  ASSERT_TRUE(store.has_value()) << format_error(store.error());
  run_sql(*admin_, "DROP USER '" + user + "'@'%'");
  auto sessions = fetch_rows(*admin_, "SELECT id FROM information_schema.processlist WHERE user = ?",
                             std::vector<Param>{std::string_view(user)});
  ASSERT_TRUE(sessions.has_value());
  for (const Row& session : *sessions) {
    run_sql(*admin_, "KILL " + std::to_string(session.unsigned_integer("id").value()));
  }

  auto refused = (*store)->read("notes.meta.yaml", std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(format_error(refused.error()), "not found: notes.meta.yaml");
  EXPECT_EQ((*store)->write("dir/x.meta.yaml", std::nullopt, "x", "u", "d").error().kind(), ErrorKind::NotFound);
  EXPECT_EQ((*store)->remove(".meta.yaml").error().kind(), ErrorKind::NotFound);

  auto written = (*store)->write("plain.txt", std::nullopt, "x", "u", "d");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), ErrorKind::Message);
  // The server refuses the vanished account with 1045, or 1698 when it fakes the handshake of an
  // unknown user with another authentication plugin.
  const std::string& refusal = written.error().text();
  EXPECT_TRUE(refusal.starts_with("error returned from database: 1045 (28000): Access denied") ||
              refusal.starts_with("error returned from database: 1698 (28000): Access denied"))
      << refusal;
  // Every call meets the same refusal when it opens its connection.
  EXPECT_EQ(format_error((*store)->remove("plain.txt").error()), refusal);
  EXPECT_EQ(format_error((*store)->read("plain.txt", std::nullopt).error()), refusal);
  EXPECT_EQ(format_error((*store)->list(std::nullopt).error()), refusal);
  EXPECT_EQ(store_->list(std::nullopt).value().file_count, 0u);
}

}  // namespace
}  // namespace velmora

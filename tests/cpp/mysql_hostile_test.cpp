// The MySQL store under hostile conditions, against a real MariaDB server: names outside the Basic
// Multilingual Plane, a non-strict server, racing first writes, a frozen server, fork(), a host
// name that does not resolve, descriptors inherited by programs we start.
#include <errmsg.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "interruption_support.h"
#include "mysql_test_server.h"
#include "storage/mysql/connection_pool.h"
#include "storage/mysql/statement.h"
#include "stress_support.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::MysqlStoreTest;
using testing::MysqlTest;
using testing::run_sql;
using testing::settings_for;
using testing_support::run_threads;

std::vector<std::string> listed_paths(const Result<FileListing>& listing) {
  EXPECT_TRUE(listing.has_value()) << format_error(listing.error());
  if (!listing) return {};
  return testing_support::listed_paths(*listing);
}

std::uint64_t connection_id(Connection& connection) {
  auto rows = fetch_rows(connection, "SELECT CONNECTION_ID() AS id", {});
  EXPECT_TRUE(rows.has_value());
  return rows ? rows->front().unsigned_integer("id").value_or(0) : 0;
}

// Names whose first character after the directory lies outside the Basic Multilingual Plane, each
// with its own text: a listing must show them all, and each must stay its own row.
const std::vector<std::string> kSupplementaryNames = {
    "\xF0\x9F\x98\x80 plan.txt",  // U+1F600
    "\xF0\x9F\x99\x82 plan.txt",  // U+1F642
    "\xF0\xA0\x80\x80.txt",       // U+20000
    "\xF0\x9F\x98\x80",           // U+1F600 alone
};

TEST_F(MysqlStoreTest, NamesOutsideTheBasicPlaneAreListedAndKeptApart) {
  for (const std::string& name : kSupplementaryNames) {
    for (const std::string& path : {"docs/" + name, "alice/s1/" + name, name}) {
      ASSERT_TRUE(store_->write(path, std::nullopt, "text of " + path, "u", "d").has_value()) << path;
    }
  }
  ASSERT_TRUE(store_->write("docs/a.txt", std::nullopt, "a", "u", "d").has_value());
  for (const std::string& name : kSupplementaryNames) {
    for (const std::string& path : {"docs/" + name, "alice/s1/" + name, name}) {
      EXPECT_EQ(store_->read(path, std::nullopt).value_or("<error>"), "text of " + path);
    }
  }
  EXPECT_EQ(listed_paths(store_->list("docs")).size(), kSupplementaryNames.size() + 1);
  EXPECT_EQ(listed_paths(store_->list("alice")).size(), kSupplementaryNames.size());
  EXPECT_EQ(listed_paths(store_->list("alice/s1")).size(), kSupplementaryNames.size());
  const std::vector<std::string> all = listed_paths(store_->list(std::nullopt));
  EXPECT_EQ(all.size(), 3 * kSupplementaryNames.size() + 1);
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());

  // Letter case is still ignored in keys.
  ASSERT_TRUE(store_->write("DOCS/A.TXT", std::nullopt, "A", "u", "d").has_value());
  EXPECT_EQ(store_->read("docs/a.txt", std::nullopt).value_or(""), "A");
  EXPECT_EQ(listed_paths(store_->list("docs")).size(), kSupplementaryNames.size() + 1);
}

// Sets the server's global SQL mode for the test and puts the old one back afterwards.
class GlobalSqlMode {
 public:
  GlobalSqlMode(Connection& admin, const std::string& mode) : admin_(admin) {
    auto rows = fetch_rows(admin_, "SELECT @@GLOBAL.sql_mode AS mode", {});
    EXPECT_TRUE(rows.has_value());
    if (rows) saved_ = rows->front().text("mode").value_or("");
    run_sql(admin_, "SET GLOBAL sql_mode = '" + mode + "'");
  }
  ~GlobalSqlMode() { run_sql(admin_, "SET GLOBAL sql_mode = '" + saved_ + "'"); }
  GlobalSqlMode(const GlobalSqlMode&) = delete;
  GlobalSqlMode& operator=(const GlobalSqlMode&) = delete;

 private:
  Connection& admin_;
  std::string saved_;
};

TEST_F(MysqlStoreTest, ANonStrictServerStillRefusesValuesThatDoNotFit) {
  if (!testing::server_is_throwaway()) GTEST_SKIP() << "changes the server's global SQL mode";
  GlobalSqlMode non_strict(*admin_, "NO_ENGINE_SUBSTITUTION");
  // A store opened now: its connections start from the non-strict global mode.
  auto store = MysqlStore::connect(server().host, server().port, server().user, server().password, database_);
  ASSERT_TRUE(store.has_value()) << format_error(store.error());

  auto long_key = (*store)->write(std::string(769, 'k'), std::nullopt, "x", "u", "d");
  ASSERT_FALSE(long_key.has_value());
  EXPECT_TRUE(long_key.error().text().starts_with("error returned from database: 1406 (22001): "))
      << long_key.error().text();
  auto long_creator = (*store)->write("ok.txt", std::nullopt, "x", std::string(256, 'c'), "d");
  ASSERT_FALSE(long_creator.has_value());
  EXPECT_TRUE(long_creator.error().text().starts_with("error returned from database: 1406 (22001): "))
      << long_creator.error().text();
  EXPECT_EQ((*store)->list(std::nullopt).value().file_count, 0u);
}

TEST_F(MysqlStoreTest, ConcurrentFirstWritesOfOnePathAllSucceed) {
  constexpr int kThreads = 8;
  constexpr int kPaths = 30;
  std::barrier round(kThreads);
  std::vector<std::string> errors(kThreads);
  run_threads(kThreads, [&](int t) {
    for (int p = 0; p < kPaths; ++p) {
      round.arrive_and_wait();  // every thread writes the same new path at once
      const std::string path = "race/" + std::to_string(p) + ".txt";
      auto written = store_->write(path, std::nullopt, "by " + std::to_string(t), "writer" + std::to_string(t), "d");
      if (!written && errors[t].empty()) errors[t] = path + ": " + format_error(written.error());
    }
  });
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(errors[t], "") << "thread " << t;
  auto listing = store_->list("race");
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(listing->file_count, static_cast<std::uint64_t>(kPaths));
}

// True once every thread of process `pid` has stopped (a stop signal takes effect asynchronously).
bool all_threads_stopped(int pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t after_name = line.rfind(')');
    if (after_name == std::string::npos || after_name + 2 >= line.size()) return false;
    const char state = line[after_name + 2];
    if (state != 'T' && state != 't') return false;
  }
  return !error;
}

// Stops the throwaway server's process; it is continued when the guard ends, whatever happened.
class FrozenServer {
 public:
  explicit FrozenServer(int pid) : pid_(pid) {
    signalled_ = kill(pid_, SIGSTOP) == 0;
    frozen_ = signalled_ && eventually([&] { return all_threads_stopped(pid_); });
  }
  ~FrozenServer() { thaw(); }
  FrozenServer(const FrozenServer&) = delete;
  FrozenServer& operator=(const FrozenServer&) = delete;
  bool frozen() const { return frozen_; }
  void thaw() {
    if (signalled_) kill(pid_, SIGCONT);
    signalled_ = frozen_ = false;
  }

 private:
  int pid_;
  bool signalled_ = false;
  bool frozen_ = false;
};

TEST_F(MysqlTest, AFrozenServerCostsNoMoreThanTheAcquireTimeOut) {
  const std::optional<int> pid = testing::server_process_id();
  if (!pid) GTEST_SKIP() << "needs a server that this run started";
  const std::string database = testing::fresh_database_name();
  auto store = MysqlStore::connect(server().host, server().port, server().user, server().password, database, 2s);
  ASSERT_TRUE(store.has_value()) << format_error(store.error());
  ASSERT_TRUE((*store)->write("a.txt", std::nullopt, "alive", "u", "d").has_value());
  {
    FrozenServer frozen(*pid);
    ASSERT_TRUE(frozen.frozen());
    // The idle connection's test before hand-out gets no answer; then a new connection's login gets none.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto read = (*store)->read("a.txt", std::nullopt);
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().kind(), ErrorKind::Message);
      EXPECT_EQ(read.error().text(), "pool timed out while waiting for an open connection");
    }
    // Opening a workspace: the server pool's first connection.
    auto opened = MysqlStore::connect(server().host, server().port, server().user, server().password, database, 2s);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(format_error(opened.error()), "pool timed out while waiting for an open connection");
  }
  // Continued, the server serves the same store again.
  EXPECT_EQ((*store)->read("a.txt", std::nullopt).value_or("<error>"), "alive");
  auto admin = testing::admin_connection(server());
  ASSERT_NE(admin, nullptr);
  run_sql(*admin, "DROP DATABASE " + database);
}

// A frozen server keeps a call waiting up to the acquire time-out, unless its host interrupts it:
// the test of an idle connection, a new connection's login, opening a store.
TEST_F(MysqlTest, AWaitOnAFrozenServerEndsWhenInterrupted) {
  const std::optional<int> pid = testing::server_process_id();
  if (!pid) GTEST_SKIP() << "needs a server that this run started";
  const std::string database = testing::fresh_database_name();
  auto store = MysqlStore::connect(server().host, server().port, server().user, server().password, database);
  ASSERT_TRUE(store.has_value()) << format_error(store.error());
  ASSERT_TRUE((*store)->write("a.txt", std::nullopt, "alive", "u", "d").has_value());
  {
    FrozenServer frozen(*pid);
    ASSERT_TRUE(frozen.frozen());
    for (int attempt = 0; attempt < 2; ++attempt) {
      testing_support::InterruptAfter interruption(300ms);
      auto read =
          testing_support::run_interruptible(&interruption, [&] { return (*store)->read("a.txt", std::nullopt); });
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(format_error(read.error()), "the database call was interrupted");
    }
    testing_support::InterruptAfter interruption(300ms);
    auto opened = testing_support::run_interruptible(&interruption, [&] {
      return MysqlStore::connect(server().host, server().port, server().user, server().password, database);
    });
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(format_error(opened.error()), "the database call was interrupted");
  }
  EXPECT_EQ((*store)->read("a.txt", std::nullopt).value_or("<error>"), "alive");
  auto admin = testing::admin_connection(server());
  ASSERT_NE(admin, nullptr);
  run_sql(*admin, "DROP DATABASE " + database);
}

// Runs `child` in a forked process and returns its exit status; a child that does not end within a
// generous bound (a hang, not a timing check) is killed and reported as -1.
int status_of_child(const std::function<int()>& child) {
  const pid_t pid = fork();
  if (pid == 0) _exit(child());
  if (pid < 0) return -2;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(MysqlTest, AForkedChildAbandonsTheParentsConnectionsAndOpensItsOwn) {
  PoolOptions options;
  options.max_connections = 1;
  auto created = ConnectionPool::create(settings_for(server()), options);
  ASSERT_TRUE(created.has_value());
  std::shared_ptr<ConnectionPool> pool = *created;
  std::uint64_t parent_id = 0;
  int parent_socket = -1;
  {
    auto connection = pool->acquire();
    ASSERT_TRUE(connection.has_value());
    parent_id = connection_id(**connection);
    parent_socket = (*connection)->socket();
  }
  ASSERT_EQ(pool->idle_connections(), 1u);

  const int child_status = status_of_child([&] {
    struct stat inherited {};
    if (fstat(parent_socket, &inherited) == 0 && S_ISSOCK(inherited.st_mode)) return 10;  // still the session
    {
      auto connection = pool->acquire();
      if (!connection) return 11;
      auto rows = fetch_rows(**connection, "SELECT CONNECTION_ID() AS id", {});
      if (!rows || rows->front().unsigned_integer("id").value_or(0) == parent_id) return 12;
    }
    pool.reset();  // must neither join the parent's maintenance thread nor say goodbye on its session
    return 0;
  });
  EXPECT_EQ(child_status, 0);

  // The parent's connection was neither used nor closed by the child.
  auto connection = pool->acquire();
  ASSERT_TRUE(connection.has_value()) << connection.error().full_text();
  EXPECT_EQ(connection_id(**connection), parent_id);
  EXPECT_EQ(pool->open_connections(), 1u);
}

TEST_F(MysqlStoreTest, AForkedChildDropsAnInheritedStoreAndUsesOneOfItsOwn) {
  ASSERT_TRUE(store_->write("parent.txt", std::nullopt, "parent", "u", "d").has_value());
  const int child_status = status_of_child([&] {
    store_.reset();
    auto own = MysqlStore::connect(server().host, server().port, server().user, server().password, database_);
    if (!own) return 20;
    if (!(*own)->write("child.txt", std::nullopt, "child", "u", "d")) return 21;
    if ((*own)->read("parent.txt", std::nullopt).value_or("") != "parent") return 22;
    return 0;
  });
  EXPECT_EQ(child_status, 0);
  EXPECT_EQ(store_->read("child.txt", std::nullopt).value_or("<error>"), "child");
  EXPECT_EQ(store_->read("parent.txt", std::nullopt).value_or("<error>"), "parent");
}

TEST(MysqlResolver, AnUnresolvableHostShowsTheResolversMessageWithTheNearestErrno) {
  const struct {
    const char* client_text;
    std::string shown;
  } cases[] = {
      {"Unknown server host 'nowhere.invalid' (-2)", std::string(gai_strerror(EAI_NONAME)) + " (os error 2)"},
      {"Unknown server host 'nowhere.invalid' (-3)", std::string(gai_strerror(EAI_AGAIN)) + " (os error 11)"},
      {"Unknown server host 'nowhere.invalid' (-10)", std::string(gai_strerror(EAI_MEMORY)) + " (os error 12)"},
      {"Unknown server host 'nowhere.invalid' (-4)", std::string(gai_strerror(EAI_FAIL)) + " (os error 5)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(map_db_error(failure_from_client(CR_UNKNOWN_HOST, "HY000", c.client_text)).text(),
              "error communicating with database: " + c.shown);
  }

  addrinfo* found = nullptr;
  const int code = getaddrinfo("nowhere.invalid", "3306", nullptr, &found);
  if (found != nullptr) freeaddrinfo(found);
  if (code != EAI_NONAME) GTEST_SKIP() << "the resolver here does not report nowhere.invalid as unknown";
  auto store = MysqlStore::connect("nowhere.invalid", 3306, "u", "p", "db");
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(format_error(store.error()),
            "error communicating with database: " + std::string(gai_strerror(EAI_NONAME)) + " (os error 2)");
}

TEST_F(MysqlTest, ConnectionSocketsAreCloseOnExec) {
  auto created = ConnectionPool::create(settings_for(server()), PoolOptions{});
  ASSERT_TRUE(created.has_value());
  auto first = (*created)->acquire();
  auto second = (*created)->acquire();
  ASSERT_TRUE(first.has_value() && second.has_value());
  for (const PooledConnection* connection : {&*first, &*second}) {
    const int fd = (*connection)->socket();
    ASSERT_GE(fd, 0);
    const int flags = fcntl(fd, F_GETFD);
    EXPECT_NE(flags & FD_CLOEXEC, 0);
  }
}

}  // namespace
}  // namespace velmora

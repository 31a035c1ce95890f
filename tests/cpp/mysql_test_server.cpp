/*
 * Finds a MariaDB server for the MySQL tests and gives each store test a database of its own.
 * mysql_server runs start_server once per process. start_server takes the server from environment
 * variables, else from the env file in a shared directory, else by running the server script in a
 * fresh temporary directory. The outcome, a server or a reason, lands in one process-wide
 * ServerState. A gtest environment stops a server this process started once all tests end, and
 * MysqlStoreTest drops its database in TearDown.
 */
#include "mysql_test_server.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace velmora::testing {

namespace {

// An unset variable and one set to the empty string both give nullopt, so an empty setting falls
// back exactly like a missing one.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

bool under_ci() {
  auto ci = env("CI");
  // Only the exact texts "true" and "1" count; "TRUE" or "yes" leave the tests skippable.
  return ci && (*ci == "true" || *ci == "1");
}

// The three parent_path steps go from this file to tests/cpp, then tests, then the repository
// root.
std::filesystem::path server_script() {
  // The sources are compiled by absolute path, so this file's path leads to the repository.
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "scripts" / "mariadb-test-server";
}

// Single quotes stop all shell expansion; each embedded quote becomes '\'' (close, escaped quote,
// reopen), so a'b turns into 'a'\''b'.
std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

// At most one of started_dir and shared_dir is set, and neither for a server named by environment
// variables; TearDown and server_is_throwaway read them.
struct ServerState {
  std::optional<MysqlServer> server;
  std::string reason;
  std::string started_dir;  // set when this run started the server
  std::string shared_dir;   // set when the ctest run started it for every case
};

// The NAME=VALUE lines of `text`.
std::map<std::string, std::string> assignments(const std::string& text) {
  std::map<std::string, std::string> values;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // Splits at the first '=', so "A=b=c" maps A to "b=c"; lines without '=' are dropped and a
    // repeated name keeps its last value.
    if (std::size_t eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    // A last line without a trailing newline is still read, since end becomes text.size() and the
    // loop then stops.
    start = end + 1;
  }
  return values;
}

// The whole text of the file at `path`; absent when it cannot be read.
std::optional<std::string> file_text(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return std::nullopt;
  std::string text;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file)) text.append(buffer, n);
  std::fclose(file);
  return text;
}

// The server from the lines the server script prints (and keeps in its directory's env file).
MysqlServer server_from(std::map<std::string, std::string>& values) {
  MysqlServer server;
  server.host = values["VELMORA_TEST_MYSQL_HOST"];
  server.port = static_cast<std::uint16_t>(std::stoi(values["VELMORA_TEST_MYSQL_PORT"]));
  server.user = values["VELMORA_TEST_MYSQL_USER"];
  server.password = values["VELMORA_TEST_MYSQL_PASSWORD"];
  return server;
}

// The server that tests/cpp/mysql-server-fixture started in `dir` for the whole ctest run.
void use_shared_server(ServerState& s, const std::string& dir) {
  std::optional<std::string> env_file = file_text(dir + "/env");
  if (!env_file) {
    // When the env file is missing, the text of a failed file in the same directory becomes the
    // reason if it exists.
    s.reason = file_text(dir + "/failed").value_or("the shared test server was not started in " + dir);
    return;
  }
  std::map<std::string, std::string> values = assignments(*env_file);
  if (!values.contains("VELMORA_TEST_MYSQL_PORT")) {
    s.reason = "no port in " + dir + "/env";
    return;
  }
  // shared_dir is set only once the env file parsed, so an unusable shared server never counts as
  // throwaway.
  s.shared_dir = dir;
  s.server = server_from(values);
}

ServerState& state() {
  static ServerState instance;
  return instance;
}

void start_server(ServerState& s) {
  // Precedence: an explicit host wins over a shared directory, which wins over starting a server;
  // defaults are port 3306, user root and an empty password.
  if (auto host = env("VELMORA_TEST_MYSQL_HOST")) {
    MysqlServer server;
    server.host = *host;
    server.port = static_cast<std::uint16_t>(std::stoi(env("VELMORA_TEST_MYSQL_PORT").value_or("3306")));
    server.user = env("VELMORA_TEST_MYSQL_USER").value_or("root");
    server.password = env("VELMORA_TEST_MYSQL_PASSWORD").value_or("");
    s.server = server;
    return;
  }
  if (auto shared = env("VELMORA_TEST_MYSQL_SERVER_DIR")) {
    use_shared_server(s, *shared);
    return;
  }
  const std::filesystem::path script = server_script();
  if (!std::filesystem::exists(script)) {
    s.reason = "the test server script " + script.string() + " was not found";
    return;
  }
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather than a
  // string literal.
  char dir_template[] = "/tmp/velmora-mysql-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) {
    s.reason = "cannot create a directory for the test server";
    return;
  }
  const std::string dir = dir_template;
  const std::string command =
      shell_quote(script.string()) + " start " + shell_quote(dir) + " --watch " + std::to_string(getpid()) + " 2>&1";
  FILE* output = popen(command.c_str(), "r");
  if (output == nullptr) {
    s.reason = "cannot run " + script.string();
    return;
  }
  std::string text;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, output)) text.append(buffer, n);
  // pclose waits for the script to exit; success needs both a zero status and a printed port line.
  const int status = pclose(output);
  std::map<std::string, std::string> values = assignments(text);
  if (status != 0 || !values.contains("VELMORA_TEST_MYSQL_PORT")) {
    s.reason = "the throwaway MariaDB server did not start: " + text;
    return;
  }
  // Recording the directory is what makes TearDown stop this server later.
  s.started_dir = dir;
  s.server = server_from(values);
}

// Runs after every test of the process and stops only a server this process started, never a
// shared or externally named one.
class StopServerAfterRun : public ::testing::Environment {
 public:
  void TearDown() override {
    ServerState& s = state();
    if (s.started_dir.empty()) return;
    const std::string command =
        shell_quote(server_script().string()) + " stop " + shell_quote(s.started_dir) + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "stopping the test server failed\n");
    // Clearing makes a second TearDown do nothing and server_is_throwaway report false afterwards.
    s.started_dir.clear();
  }
};

// Registered during static initialization, before the tests run; gtest owns the environment from
// then on.
[[maybe_unused]] ::testing::Environment* const stop_server_after_run =
    ::testing::AddGlobalTestEnvironment(new StopServerAfterRun);

}  // namespace

const MysqlServer* mysql_server(std::string& reason) {
  static std::once_flag once;
  // call_once lets concurrent first callers start one server only; later calls reuse the stored
  // result, failures included.
  std::call_once(once, [] { start_server(state()); });
  reason = state().reason;
  return state().server ? &*state().server : nullptr;
}

bool server_is_throwaway() { return !state().started_dir.empty() || !state().shared_dir.empty(); }

std::optional<int> server_process_id() {
  if (!server_is_throwaway()) return std::nullopt;
  // A server this process started takes priority over a shared one.
  const std::string& dir = state().started_dir.empty() ? state().shared_dir : state().started_dir;
  FILE* file = std::fopen((dir + "/mariadbd.pid").c_str(), "r");
  if (file == nullptr) return std::nullopt;
  int pid = 0;
  const bool read = std::fscanf(file, "%d", &pid) == 1;
  std::fclose(file);
  // A missing, unparsable or non-positive pid file gives nullopt.
  if (!read || pid <= 0) return std::nullopt;
  return pid;
}

std::string fresh_database_name() {
  // The cases of a ctest run share the server, each in a process of its own: the process id
  // and the time of the first name tell their databases apart, even where an id is used again.
  static const std::string process = std::to_string(getpid()) + "_" +
                                     std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                                        std::chrono::system_clock::now().time_since_epoch())
                                                        .count());
  static std::atomic<int> counter{0};
  // The atomic counter gives distinct names across threads: process 4242 yields
  // velmora_test_4242_<micros>_0, then _1.
  return "velmora_test_" + process + "_" + std::to_string(counter++);
}

ConnectionSettings settings_for(const MysqlServer& server, std::optional<std::string> database) {
  ConnectionSettings settings;
  settings.host = server.host;
  settings.port = server.port;
  settings.user = server.user;
  settings.password = server.password;
  settings.database = std::move(database);
  return settings;
}

std::unique_ptr<Connection> admin_connection(const MysqlServer& server) {
  auto connection = Connection::create();
  if (!connection) {
    ADD_FAILURE() << "admin connection: " << connection.error().full_text();
    return nullptr;
  }
  // No default database, with a ten-second deadline for connecting.
  auto connected = (*connection)->connect(settings_for(server), Connection::Clock::now() + std::chrono::seconds(10));
  if (!connected) {
    ADD_FAILURE() << "admin connection: " << connected.error().full_text();
    return nullptr;
  }
  return std::move(*connection);
}

void run_sql(Connection& connection, const std::string& sql) {
  auto done = connection.run_text(sql);
  // ASSERT_TRUE only returns from run_sql, so callers must check HasFatalFailure to stop the test.
  ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().full_text();
}

void MysqlTest::SetUp() {
  std::string reason;
  server_ = mysql_server(reason);
  if (server_ != nullptr) return;
  // FAIL returns at once, so under CI the skip below is never reached.
  if (under_ci()) FAIL() << "no MariaDB server for the MySQL tests: " << reason;
  GTEST_SKIP() << "no MariaDB server for the MySQL tests: " << reason;
}

void MysqlStoreTest::SetUp() {
  MysqlTest::SetUp();
  // server_ is null after a skip or failure, and server() would dereference it.
  if (IsSkipped() || HasFatalFailure()) return;
  database_ = fresh_database_name();
  auto store = MysqlStore::connect(server().host, server().port, server().user, server().password, database_);
  ASSERT_TRUE(store.has_value()) << format_error(store.error());
  store_ = std::move(*store);
  admin_ = admin_connection(server());
  ASSERT_NE(admin_, nullptr);
  run_sql(*admin_, "USE " + database_);
}

void MysqlStoreTest::TearDown() {
  // The store is released first, so its connection is gone before the database it used is dropped.
  store_.reset();
  // admin_ is null when SetUp stopped early, and then nothing is dropped.
  if (admin_) {
    auto dropped = admin_->run_text("DROP DATABASE IF EXISTS " + database_);
    EXPECT_TRUE(dropped.has_value());
  }
}

bool eventually(const std::function<bool()>& condition) {
  // Polls every 5 ms; a condition that turns true after the 60-second bound still returns true if
  // the check comes before the deadline test.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace velmora::testing

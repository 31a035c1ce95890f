#include "storage/mysql/connection.h"

#include <errmsg.h>

#include <algorithm>
#include <cerrno>

#include "error/os_error.h"
#include "platform/socket.h"
#include "storage/mysql/client_wait.h"
#include "storage/mysql/connect_probe.h"
#include "storage/mysql/mysql_client.h"

namespace velmora {

namespace {

// STRICT_ALL_TABLES: a value that does not fit its column fails instead of being cut, whatever the
// server's own mode.
constexpr std::string_view kSessionSetup =
    "SET time_zone='+00:00', "
    "sql_mode=CONCAT(@@sql_mode, ',PIPES_AS_CONCAT,NO_ENGINE_SUBSTITUTION,STRICT_ALL_TABLES')";
constexpr std::string_view kReadCommitted = "SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED";

// The stack of the client's non-blocking calls; host-name resolution runs on it.
constexpr std::size_t kNonBlockingStackBytes = 256 * 1024;

DbFailure failure_of(MYSQL* mysql) {
  return failure_from_client(mysql_errno(mysql), mysql_sqlstate(mysql), mysql_error(mysql));
}

std::chrono::seconds seconds_left(Connection::Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::seconds>(deadline - Connection::Clock::now());
  return std::max(left, std::chrono::seconds(1));
}

// The longest look at what a peer that failed the handshake sends first.
constexpr std::chrono::milliseconds kGreetingProbeLimit{2000};

std::chrono::milliseconds probe_time_left(Connection::Clock::time_point deadline) {
  auto left = std::chrono::floor<std::chrono::milliseconds>(deadline - Connection::Clock::now());
  return std::clamp(left, std::chrono::milliseconds(100), kGreetingProbeLimit);
}

// The client reports a lost connection during the handshake alike whether the peer hung up or
// answered in another protocol (a port of some other service). Look at what the peer sends.
std::optional<DbFailure> handshake_failure(const ConnectionSettings& settings, Connection::Clock::time_point deadline) {
  const GreetingProbe probe = probe_greeting(settings.host, settings.port, probe_time_left(deadline));
  switch (probe.seen) {
    case GreetingProbe::Seen::NotAHandshake:
      return DbFailure::protocol("the server's first packet is not a MySQL handshake");
    case GreetingProbe::Seen::Closed:
      // An orderly end before the handshake is shown as the reset it amounts to for the client.
      return DbFailure::communication(os_error_display(ECONNRESET));
    case GreetingProbe::Seen::Failed:  // the client's own errno tells of its connection, not this one
    case GreetingProbe::Seen::Nothing:
    case GreetingProbe::Seen::Handshake:
      break;
  }
  return std::nullopt;
}

// The client reports a refused or unreachable server with the errno of its non-blocking connect
// ("... (115)"); ask the network once more for the real reason.
DbFailure connect_failure(MYSQL* mysql, const ConnectionSettings& settings, Connection::Clock::time_point deadline) {
  const unsigned number = mysql_errno(mysql);
  const std::string_view message = mysql_error(mysql);
  const bool in_progress = trailing_errno(message) == EINPROGRESS;
  if ((number == CR_CONNECTION_ERROR || number == CR_CONN_HOST_ERROR) && in_progress) {
    if (std::optional<int> code = probe_connect_errno(settings.host, settings.port, seconds_left(deadline))) {
      return DbFailure::communication(os_error_display(*code));
    }
  }
  if (number == CR_SERVER_LOST || number == CR_SERVER_LOST_EXTENDED) {
    if (std::optional<DbFailure> failure = handshake_failure(settings, deadline)) return std::move(*failure);
  }
  return failure_of(mysql);
}

bool leaves_connection_unusable(const DbFailure& failure) {
  return failure.kind() == DbFailure::Kind::Communication || failure.kind() == DbFailure::Kind::Protocol;
}

// Connector/C opens its sockets without close-on-exec.
void mark_close_on_exec(MYSQL* mysql) { ensure_close_on_exec(mysql_get_socket(mysql)); }

}  // namespace

DbResult<std::unique_ptr<Connection>> Connection::create() {
  ensure_mysql_library();
  MYSQL* mysql = mysql_init(nullptr);
  if (mysql == nullptr) return db_fail(DbFailure::communication("out of memory while creating a connection"));
  std::unique_ptr<Connection> connection(new Connection(mysql));

  // The configured host and port always mean TCP: the client would take "localhost" as its default socket.
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  my_bool reconnect = 0;
  unsigned int local_infile = 0;
  std::size_t stack_bytes = kNonBlockingStackBytes;
  mysql_options(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_options(mysql, MYSQL_OPT_PROTOCOL, &protocol);
  // A silent reconnect would lose the session settings and any open transaction.
  mysql_options(mysql, MYSQL_OPT_RECONNECT, &reconnect);
  mysql_options(mysql, MYSQL_OPT_LOCAL_INFILE, &local_infile);
  // Connecting, login and the session setup run as non-blocking calls, so that each waits only for
  // what is left of the deadline; later statements are ordinary blocking calls without a time limit
  // (a statement may rightly wait on a row lock).
  if (mysql_options(mysql, MYSQL_OPT_NONBLOCK, &stack_bytes) != 0) return db_fail(failure_of(mysql));
  return connection;
}

DbResult<void> Connection::connect(const ConnectionSettings& settings, Clock::time_point deadline) {
  if (settings.port == 0) {
    // The client would quietly take port 0 for its default port; the configured port is the one to try.
    if (std::optional<int> code = probe_connect_errno(settings.host, 0, seconds_left(deadline))) {
      return db_fail(DbFailure::communication(os_error_display(*code)));
    }
    return db_fail(DbFailure::communication("Can't connect to server on '" + settings.host + "' (port 0)"));
  }
  const char* database = settings.database ? settings.database->c_str() : nullptr;
  MYSQL* connected = nullptr;
  errno = 0;  // the client puts errno into some messages also when no call failed
  const int status = mysql_real_connect_start(&connected, mysql_, settings.host.c_str(), settings.user.c_str(),
                                              settings.password.c_str(), database, settings.port, nullptr, 0);
  const bool in_time = finish_before(mysql_, status, deadline, [&](int events) {
    mark_close_on_exec(mysql_);  // as soon as the socket exists
    return mysql_real_connect_cont(&connected, mysql_, events);
  });
  mark_close_on_exec(mysql_);
  opened_at_ = Clock::now();
  if (!in_time) return db_fail(DbFailure::pool_timed_out());
  if (connected == nullptr) return db_fail(connect_failure(mysql_, settings, deadline));
  if (auto setup = run_setup(kSessionSetup, deadline); !setup) return setup;
  if (settings.read_committed) return run_setup(kReadCommitted, deadline);
  return {};
}

DbResult<void> Connection::run_setup(std::string_view sql, Clock::time_point deadline) {
  int result = 0;
  const int status = mysql_real_query_start(&result, mysql_, sql.data(), static_cast<unsigned long>(sql.size()));
  const bool in_time = finish_before(mysql_, status, deadline,
                                     [&](int events) { return mysql_real_query_cont(&result, mysql_, events); });
  if (!in_time) {
    broken_ = true;
    return db_fail(DbFailure::pool_timed_out());
  }
  if (result != 0) return db_fail(last_failure());
  return {};
}

Connection::~Connection() {
  for (auto& entry : cache_) mysql_stmt_close(entry.second);
  mysql_close(mysql_);
}

DbResult<MYSQL_STMT*> Connection::prepare(std::string_view sql) {
  if (auto found = cache_index_.find(sql); found != cache_index_.end()) {
    cache_.splice(cache_.begin(), cache_, found->second);
    return found->second->second;
  }
  MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
  if (stmt == nullptr) return db_fail(last_failure());
  if (mysql_stmt_prepare(stmt, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
    DbFailure failure = statement_failure(stmt);
    mysql_stmt_close(stmt);
    return db_fail(std::move(failure));
  }
  cache_.emplace_front(std::string(sql), stmt);
  cache_index_.emplace(cache_.front().first, cache_.begin());
  if (cache_.size() > kStatementCacheCapacity) {
    auto& oldest = cache_.back();
    cache_index_.erase(oldest.first);
    mysql_stmt_close(oldest.second);
    cache_.pop_back();
  }
  return stmt;
}

DbResult<void> Connection::run_text(std::string_view sql) {
  if (mysql_real_query(mysql_, sql.data(), static_cast<unsigned long>(sql.size())) != 0) return db_fail(last_failure());
  // Drain every result so the connection is ready for the next command.
  for (;;) {
    if (MYSQL_RES* result = mysql_store_result(mysql_)) {
      mysql_free_result(result);
    } else if (mysql_field_count(mysql_) != 0) {
      return db_fail(last_failure());
    }
    int next = mysql_next_result(mysql_);
    if (next < 0) return {};
    if (next > 0) return db_fail(last_failure());
  }
}

DbResult<void> Connection::ping(Clock::time_point deadline) {
  if (broken_) return db_fail(DbFailure::communication("the connection is broken"));
  int result = 0;
  const int status = mysql_ping_start(&result, mysql_);
  const bool in_time =
      finish_before(mysql_, status, deadline, [&](int events) { return mysql_ping_cont(&result, mysql_, events); });
  if (!in_time) {
    broken_ = true;
    return db_fail(DbFailure::pool_timed_out());
  }
  if (result != 0) {
    DbFailure failure = last_failure();
    broken_ = true;
    return db_fail(std::move(failure));
  }
  return {};
}

DbFailure Connection::last_failure() {
  DbFailure failure = failure_of(mysql_);
  if (leaves_connection_unusable(failure)) broken_ = true;
  return failure;
}

DbFailure Connection::statement_failure(MYSQL_STMT* stmt) {
  DbFailure failure = failure_from_client(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
  if (leaves_connection_unusable(failure)) broken_ = true;
  return failure;
}

}  // namespace velmora

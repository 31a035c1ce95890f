#include "storage/mysql/connection.h"

#include <errmsg.h>

#include <algorithm>
#include <cerrno>

#include "platform/poll_deadline.h"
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

// The client reports a refused or unreachable server with the errno of its non-blocking connect
// ("... (115)"); ask the network once more for the real reason.
// `not_a_handshake`: the first bytes this connection received cannot begin a MySQL handshake (the
// client reports a peer that answers in another protocol as a lost connection).
DbFailure connect_failure(MYSQL* mysql, const ConnectionSettings& settings, Connection::Clock::time_point deadline,
                          bool not_a_handshake) {
  const unsigned number = mysql_errno(mysql);
  const std::string_view message = mysql_error(mysql);
  const bool in_progress = trailing_errno(message) == EINPROGRESS;
  if ((number == CR_CONNECTION_ERROR || number == CR_CONN_HOST_ERROR) && in_progress) {
    if (std::optional<IoError> error = probe_connect_error(settings.host, settings.port, seconds_left(deadline))) {
      return DbFailure::communication(error->display());
    }
  }
  if ((number == CR_SERVER_LOST || number == CR_SERVER_LOST_EXTENDED) && not_a_handshake) {
    return DbFailure::protocol("the server's first packet is not a MySQL handshake");
  }
  return failure_of(mysql);
}

bool leaves_connection_unusable(const DbFailure& failure) {
  return failure.kind() == DbFailure::Kind::Communication || failure.kind() == DbFailure::Kind::Protocol;
}

// Connector/C opens its sockets without close-on-exec.
void mark_close_on_exec(MYSQL* mysql) { ensure_close_on_exec(mysql_get_socket(mysql)); }

// The failure of a client call that was given up rather than finished.
DbFailure given_up(ClientCallEnd end) {
  return end == ClientCallEnd::Interrupted ? DbFailure::interrupted() : DbFailure::pool_timed_out();
}

// Sets one option of a handle not yet connected; the client refuses only an unknown option or value.
template <typename Value>
DbResult<void> set_option(MYSQL* mysql, mysql_option option, const Value* value, std::string_view name) {
  if (mysql_options(mysql, option, value) == 0) return {};
  return db_fail(DbFailure::communication("the MySQL client refused the connection option " + std::string(name)));
}

}  // namespace

DbResult<std::unique_ptr<Connection>> Connection::create() {
  if (!ensure_mysql_library()) {
    return db_fail(DbFailure::communication("the MySQL client library could not be initialised"));
  }
  MYSQL* mysql = mysql_init(nullptr);
  if (mysql == nullptr) return db_fail(DbFailure::communication("out of memory while creating a connection"));
  std::unique_ptr<Connection> connection(new Connection(mysql));

  // The configured host and port always mean TCP: the client would take "localhost" as its default socket.
  const unsigned int protocol = MYSQL_PROTOCOL_TCP;
  const my_bool reconnect = 0;
  const unsigned int local_infile = 0;
  const std::size_t stack_bytes = kNonBlockingStackBytes;
  // A silent reconnect would lose the session settings and any open transaction. Every exchange
  // with the server runs as a non-blocking call, so that a wait can end at a deadline (connecting,
  // login, the session setup) or when the caller's host interrupts it; statements have no deadline
  // (a statement may rightly wait on a row lock).
  for (auto set : {set_option(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4", "MYSQL_SET_CHARSET_NAME"),
                   set_option(mysql, MYSQL_OPT_PROTOCOL, &protocol, "MYSQL_OPT_PROTOCOL"),
                   set_option(mysql, MYSQL_OPT_RECONNECT, &reconnect, "MYSQL_OPT_RECONNECT"),
                   set_option(mysql, MYSQL_OPT_LOCAL_INFILE, &local_infile, "MYSQL_OPT_LOCAL_INFILE"),
                   set_option(mysql, MYSQL_OPT_NONBLOCK, &stack_bytes, "MYSQL_OPT_NONBLOCK")}) {
    if (!set) return db_fail(std::move(set.error()));
  }
  return connection;
}

DbResult<void> Connection::connect(const ConnectionSettings& settings, Clock::time_point deadline) {
  if (settings.port == 0) {
    // The client would quietly take port 0 for its default port; the configured port is the one to try.
    if (std::optional<IoError> error = probe_connect_error(settings.host, 0, seconds_left(deadline))) {
      return db_fail(DbFailure::communication(error->display()));
    }
    return db_fail(DbFailure::communication("Can't connect to server on '" + settings.host + "' (port 0)"));
  }
  const char* database = settings.database ? settings.database->c_str() : nullptr;
  MYSQL* connected = nullptr;
  clear_last_os_error();  // the client puts errno into some messages also when no call failed
  const int status = mysql_real_connect_start(&connected, mysql_, settings.host.c_str(), settings.user.c_str(),
                                              settings.password.c_str(), database, settings.port, nullptr, 0);
  const auto resume = [&](int events) {
    mark_close_on_exec(mysql_);  // as soon as the socket exists
    return mysql_real_connect_cont(&connected, mysql_, events);
  };
  mark_close_on_exec(mysql_);
  bool not_a_handshake = false;
  ClientCallEnd end = look_at_first_bytes(status, deadline, not_a_handshake);
  if (end == ClientCallEnd::Finished) {
    end = finish_client_call(mysql_, status, deadline, resume);
  } else {
    give_up_client_call(status, resume);
  }
  mark_close_on_exec(mysql_);
  opened_at_ = Clock::now();
  if (end != ClientCallEnd::Finished) return db_fail(given_up(end));
  if (connected == nullptr) return db_fail(connect_failure(mysql_, settings, deadline, not_a_handshake));
  if (auto setup = run_setup(kSessionSetup, deadline); !setup) return setup;
  if (settings.read_committed) return run_setup(kReadCommitted, deadline);
  return {};
}

ClientCallEnd Connection::look_at_first_bytes(int status, Clock::time_point deadline, bool& not_a_handshake) {
  not_a_handshake = false;
  // Suspended while connecting (or at its first read): nothing of the peer's has been read yet.
  if ((status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE)) == 0 || mysql_get_socket(mysql_) < 0) {
    return ClientCallEnd::Finished;
  }
  SocketReadiness found;
  const ClientCallEnd end = await_readable(mysql_, deadline, found);
  // A failed connection keeps its error for the client to report: reading it here would take it.
  if (end != ClientCallEnd::Finished || !found.readable || found.ended) return end;
  unsigned char bytes[kGreetingBytesJudged];
  if (auto peeked = peek_arrived(mysql_get_socket(mysql_), bytes); peeked && *peeked > 0) {
    not_a_handshake = !may_begin_handshake(std::span<const unsigned char>(bytes, *peeked));
  }
  return ClientCallEnd::Finished;
}

DbResult<void> Connection::run_setup(std::string_view sql, Clock::time_point deadline) {
  int result = 0;
  const int status = mysql_real_query_start(&result, mysql_, sql.data(), static_cast<unsigned long>(sql.size()));
  const ClientCallEnd end = finish_client_call(
      mysql_, status, deadline, [&](int events) { return mysql_real_query_cont(&result, mysql_, events); });
  if (end != ClientCallEnd::Finished) {
    broken_ = true;
    return db_fail(given_up(end));
  }
  if (result != 0) return db_fail(last_failure());
  return {};
}

DbResult<void> Connection::await_call(int status, const std::function<int(int)>& resume) {
  const ClientCallEnd end = finish_client_call(mysql_, status, kNoDeadline, resume);
  if (end == ClientCallEnd::Finished) return {};
  broken_ = true;  // the server may still be running the statement: only closing ends the session
  return db_fail(given_up(end));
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
  int result = 0;
  const int status = mysql_stmt_prepare_start(&result, stmt, sql.data(), static_cast<unsigned long>(sql.size()));
  auto prepared = await_call(status, [&](int events) { return mysql_stmt_prepare_cont(&result, stmt, events); });
  if (!prepared || result != 0) {
    DbFailure failure = prepared ? statement_failure(stmt) : std::move(prepared.error());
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
  int result = 0;
  const int status = mysql_real_query_start(&result, mysql_, sql.data(), static_cast<unsigned long>(sql.size()));
  if (auto ran = await_call(status, [&](int events) { return mysql_real_query_cont(&result, mysql_, events); }); !ran) {
    return ran;
  }
  if (result != 0) return db_fail(last_failure());
  // Drain every result so the connection is ready for the next command.
  for (;;) {
    MYSQL_RES* stored = nullptr;
    const int store_status = mysql_store_result_start(&stored, mysql_);
    if (auto got =
            await_call(store_status, [&](int events) { return mysql_store_result_cont(&stored, mysql_, events); });
        !got) {
      return got;
    }
    const ResultSet result_set(stored);
    if (!result_set && mysql_field_count(mysql_) != 0) return db_fail(last_failure());
    int next = 0;
    const int next_status = mysql_next_result_start(&next, mysql_);
    if (auto got = await_call(next_status, [&](int events) { return mysql_next_result_cont(&next, mysql_, events); });
        !got) {
      return got;
    }
    if (next < 0) return {};
    if (next > 0) return db_fail(last_failure());
  }
}

DbResult<void> Connection::execute(MYSQL_STMT* stmt) {
  int result = 0;
  const int status = mysql_stmt_execute_start(&result, stmt);
  if (auto ran = await_call(status, [&](int events) { return mysql_stmt_execute_cont(&result, stmt, events); }); !ran) {
    return ran;
  }
  if (result != 0) return db_fail(statement_failure(stmt));
  return {};
}

DbResult<void> Connection::store_result(MYSQL_STMT* stmt) {
  int result = 0;
  const int status = mysql_stmt_store_result_start(&result, stmt);
  if (auto ran = await_call(status, [&](int events) { return mysql_stmt_store_result_cont(&result, stmt, events); });
      !ran) {
    return ran;
  }
  if (result != 0) return db_fail(statement_failure(stmt));
  return {};
}

DbResult<void> Connection::ping(Clock::time_point deadline) {
  if (broken_) return db_fail(DbFailure::communication("the connection is broken"));
  int result = 0;
  const int status = mysql_ping_start(&result, mysql_);
  const ClientCallEnd end = finish_client_call(mysql_, status, deadline,
                                               [&](int events) { return mysql_ping_cont(&result, mysql_, events); });
  if (end != ClientCallEnd::Finished) {
    broken_ = true;
    return db_fail(given_up(end));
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

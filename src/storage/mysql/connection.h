// One open connection to the server: per-connection setup and a cache of prepared statements.
#pragma once

#include <mysql.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "storage/mysql/client_wait.h"
#include "storage/mysql/connection_settings.h"
#include "storage/mysql/db_error.h"

namespace velmora {

// A result set of the client, freed however its use ends.
struct ResultSetFree {
  void operator()(MYSQL_RES* result) const { mysql_free_result(result); }
};
using ResultSet = std::unique_ptr<MYSQL_RES, ResultSetFree>;

class Connection {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kStatementCacheCapacity = 100;

  // A client handle with the options of every connection, not yet connected.
  static DbResult<std::unique_ptr<Connection>> create();
  // Connects, authenticates and applies the session settings (time zone, SQL mode, isolation), all
  // before `deadline`; past it the attempt is given up with the pool's time-out failure. The socket
  // is close-on-exec, so no program started by this process inherits the session. Once only.
  DbResult<void> connect(const ConnectionSettings& settings, Clock::time_point deadline);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A prepared statement for `sql`, prepared once and then taken from the cache.
  DbResult<MYSQL_STMT*> prepare(std::string_view sql);
  // A statement over the text protocol whose result is discarded (BEGIN).
  DbResult<void> run_text(std::string_view sql);
  // Executes the prepared `stmt` with the parameters bound to it.
  DbResult<void> execute(MYSQL_STMT* stmt);
  // Reads the whole result of the executed `stmt` into the client.
  DbResult<void> store_result(MYSQL_STMT* stmt);
  // Asks the server whether the connection still works, waiting no longer than `deadline`; past it
  // the failure is the pool's time-out and the connection is fit only to be closed.
  DbResult<void> ping(Clock::time_point deadline);

  // The failure the connection reports now; a client-side failure also marks the connection broken.
  DbFailure last_failure();
  // The failure of `stmt`, with the same rule.
  DbFailure statement_failure(MYSQL_STMT* stmt);

  // A broken connection is closed instead of going back to its pool.
  void mark_broken() { broken_ = true; }
  bool broken() const { return broken_; }
  Clock::time_point opened_at() const { return opened_at_; }
  std::size_t cached_statements() const { return cache_.size(); }
  MYSQL* handle() { return mysql_; }
  // The connection's socket descriptor, -1 when it has none.
  int socket() const { return mysql_get_socket(mysql_); }

 private:
  explicit Connection(MYSQL* mysql) : mysql_(mysql), opened_at_(Clock::now()) {}
  // A text statement of the session setup, before `deadline`.
  DbResult<void> run_setup(std::string_view sql, Clock::time_point deadline);
  // Before the client reads anything of the peer's: waits (before `deadline`) until the peer has
  // sent something and looks at it without taking it, so that a failed handshake is reported from
  // what this very connection received. `status` is the connect call's, still suspended.
  ClientCallEnd look_at_first_bytes(int status, Clock::time_point deadline, bool& not_a_handshake);
  // Runs a suspended statement call to its end without a time limit. Every statement of the
  // connection runs so, and the wait ends early when the calling thread's host interrupts it: the
  // call then fails with DbFailure::interrupted() and the connection is broken (closed, never
  // reused; the server rolls back its open transaction).
  DbResult<void> await_call(int status, const std::function<int(int)>& resume);
  using CacheList = std::list<std::pair<std::string, MYSQL_STMT*>>;

  MYSQL* mysql_;
  Clock::time_point opened_at_;
  bool broken_ = false;
  CacheList cache_;                                                        // most recently used first
  std::unordered_map<std::string_view, CacheList::iterator> cache_index_;  // keys point into cache_
};

}  // namespace velmora

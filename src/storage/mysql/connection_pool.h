// A thread-safe pool of connections with the same settings.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "error/core_error.h"
#include "platform/unique_fd.h"
#include "storage/mysql/connection.h"
#include "storage/mysql/connection_settings.h"
#include "storage/mysql/db_error.h"
#include "storage/mysql/pool_options.h"

namespace velmora {

class ConnectionPool;

// A connection lent by the pool; it goes back (or, when broken, is closed) when the handle ends.
class PooledConnection {
 public:
  PooledConnection(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<Connection> connection)
      : pool_(std::move(pool)), connection_(std::move(connection)) {}
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) = delete;
  ~PooledConnection();

  Connection& operator*() const { return *connection_; }
  Connection* operator->() const { return connection_.get(); }

 private:
  std::shared_ptr<ConnectionPool> pool_;
  std::unique_ptr<Connection> connection_;
};

// Connections are opened lazily, at most `max_connections` at a time. Callers that find none free
// wait in arrival order up to the acquire time-out, which also bounds opening a connection and
// testing an idle one; a caller whose host interrupts it (CallInterruption) stops waiting. A maintenance thread owned
// by the pool closes connections that have been idle or open too long; it stops when the pool is destroyed.
//
// In a child made by fork() the pool starts afresh: the parent's connections and maintenance thread
// are abandoned without being used (no goodbye to the server, no join); their sockets are closed in
// the child only, and the child opens connections of its own.
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens no connection. Fails only when the maintenance thread cannot be started.
  static Result<std::shared_ptr<ConnectionPool>> create(ConnectionSettings settings, PoolOptions options);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  DbResult<PooledConnection> acquire();

  // Closes idle connections past the idle time-out or the maximum lifetime at `now`; returns how many.
  std::size_t close_expired(Clock::time_point now);

  std::size_t open_connections() const;
  std::size_t idle_connections() const;
  std::size_t waiting_callers() const;
  const PoolOptions& options() const { return options_; }

 private:
  friend class PooledConnection;
  friend struct PoolForkHandlers;
  struct Idle {
    std::unique_ptr<Connection> connection;
    Clock::time_point since;
  };
  // What the pool's threads share. A child process abandons it whole and starts from a fresh one:
  // its lock may have been taken, and its condition variables waited on, by threads that do not
  // exist there.
  struct State {
    // Guards every field below, and is never held while talking to the server.
    std::mutex mutex;
    std::condition_variable available;     // a slot or an idle connection may be free
    std::condition_variable maintenance;   // the maintenance thread's wake-up
    std::deque<Idle> idle;                 // most recently returned at the back
    std::unordered_set<Connection*> lent;  // handed out, or being tested before hand-out
    std::deque<std::uint64_t> waiters;     // tickets in arrival order
    std::uint64_t next_ticket = 0;
    std::size_t open = 0;  // idle + lent + being opened
    bool stopping = false;
    std::unique_ptr<std::thread> maintenance_thread;  // absent until started (in a child: until first use)
  };

  ConnectionPool(ConnectionSettings settings, PoolOptions options);
  enum class WaitEnd { Served, TimedOut, Interrupted };
  // Waits with `lock` (on the state's mutex) until `my_turn` holds, at most until `deadline`; on a
  // thread with an interruption in scope, that is asked at every check interval too.
  template <typename Turn>
  WaitEnd wait_for_turn(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, Turn my_turn);
  // Starts the maintenance thread unless it runs already; `state_->mutex` is held.
  void start_maintenance();
  void give_back(std::unique_ptr<Connection> connection);
  // Adds `connection` to, or removes it from, the connections lent or being made ready.
  void track(Connection* connection, bool lent);
  // A connection ready for use in a slot the caller has already reserved; the candidate, taken from
  // the idle ones, is tracked already, and so is the connection returned.
  DbResult<std::unique_ptr<Connection>> ready_connection(std::unique_ptr<Connection> candidate,
                                                         Clock::time_point deadline);
  bool expired(const Idle& idle, Clock::time_point now) const;
  void maintain();
  // In the child after fork(), with `state_->mutex` held since before the fork.
  void abandon_inherited_state(const UniqueFd& null_device);

  const ConnectionSettings settings_;
  const PoolOptions options_;
  std::unique_ptr<State> state_;  // replaced only in a child process, while it has a single thread
};

}  // namespace velmora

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
#include <vector>

#include "error/core_error.h"
#include "storage/mysql/connection.h"
#include "storage/mysql/connection_settings.h"
#include "storage/mysql/db_error.h"

namespace velmora {

struct PoolOptions {
  std::size_t max_connections = 5;
  std::chrono::milliseconds acquire_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(600);
  std::chrono::milliseconds max_lifetime = std::chrono::seconds(1800);
  bool test_before_acquire = true;
};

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
// wait in arrival order up to the acquire time-out. A maintenance thread owned by the pool closes
// connections that have been idle or open too long; it stops when the pool is destroyed.
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens no connection. Fails only when the maintenance thread cannot be started.
  static Result<std::shared_ptr<ConnectionPool>> create(ConnectionSettings settings, PoolOptions options);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  DbResult<PooledConnection> acquire();
  // Refuses every later acquire; idle connections are closed now, lent ones when they come back.
  void close();

  // Closes idle connections past the idle time-out or the maximum lifetime at `now`; returns how many.
  std::size_t close_expired(Clock::time_point now);

  std::size_t open_connections() const;
  std::size_t idle_connections() const;
  std::size_t waiting_callers() const;
  const PoolOptions& options() const { return options_; }

 private:
  friend class PooledConnection;
  struct Idle {
    std::unique_ptr<Connection> connection;
    Clock::time_point since;
  };

  ConnectionPool(ConnectionSettings settings, PoolOptions options);
  void give_back(std::unique_ptr<Connection> connection);
  // A connection ready for use in a slot the caller has already reserved.
  DbResult<std::unique_ptr<Connection>> ready_connection(std::unique_ptr<Connection> candidate,
                                                         Clock::time_point deadline);
  bool expired(const Idle& idle, Clock::time_point now) const;
  void maintain();

  const ConnectionSettings settings_;
  const PoolOptions options_;

  mutable std::mutex mutex_;
  std::condition_variable available_;    // a slot or an idle connection may be free
  std::condition_variable maintenance_;  // the maintenance thread's wake-up
  std::deque<Idle> idle_;                // most recently returned at the back
  std::deque<std::uint64_t> waiters_;    // tickets in arrival order
  std::uint64_t next_ticket_ = 0;
  std::size_t open_ = 0;                 // idle + lent + being opened
  bool closed_ = false;
  bool stopping_ = false;
  std::thread maintenance_thread_;
};

}  // namespace velmora

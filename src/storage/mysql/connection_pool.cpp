#include "storage/mysql/connection_pool.h"

#include <algorithm>
#include <system_error>

#include "platform/os_error.h"

namespace velmora {

PooledConnection::~PooledConnection() {
  if (pool_ && connection_) pool_->give_back(std::move(connection_));
}

Result<std::shared_ptr<ConnectionPool>> ConnectionPool::create(ConnectionSettings settings, PoolOptions options) {
  std::shared_ptr<ConnectionPool> pool(new ConnectionPool(std::move(settings), options));
  try {
    pool->maintenance_thread_ = std::thread([raw = pool.get()] { raw->maintain(); });
  } catch (const std::system_error& error) {
    return fail(CoreError::Message("failed to start the database connection pool: " +
                                   os_error_display(error.code().value())));
  }
  return pool;
}

ConnectionPool::ConnectionPool(ConnectionSettings settings, PoolOptions options)
    : settings_(std::move(settings)), options_(options) {}

ConnectionPool::~ConnectionPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    closed_ = true;
  }
  maintenance_.notify_all();
  if (maintenance_thread_.joinable()) maintenance_thread_.join();
  idle_.clear();
}

DbResult<PooledConnection> ConnectionPool::acquire() {
  const Clock::time_point deadline = Clock::now() + options_.acquire_timeout;
  std::unique_ptr<Connection> candidate;
  {
    std::unique_lock lock(mutex_);
    if (closed_) return db_fail(DbFailure::pool_closed());
    const std::uint64_t ticket = next_ticket_++;
    waiters_.push_back(ticket);
    const auto my_turn = [&] {
      return closed_ || (waiters_.front() == ticket && (!idle_.empty() || open_ < options_.max_connections));
    };
    const bool served = available_.wait_until(lock, deadline, my_turn);
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), ticket));
    // Whoever is now first in line may be able to go.
    available_.notify_all();
    if (closed_) return db_fail(DbFailure::pool_closed());
    if (!served) return db_fail(DbFailure::pool_timed_out());
    if (!idle_.empty()) {
      candidate = std::move(idle_.back().connection);
      idle_.pop_back();
    } else {
      ++open_;  // the slot is ours while the connection is opened outside the lock
    }
  }
  auto ready = ready_connection(std::move(candidate), deadline);
  if (!ready) {
    std::lock_guard lock(mutex_);
    --open_;
    available_.notify_all();
    return db_fail(std::move(ready.error()));
  }
  return PooledConnection(shared_from_this(), std::move(*ready));
}

DbResult<std::unique_ptr<Connection>> ConnectionPool::ready_connection(std::unique_ptr<Connection> candidate,
                                                                       Clock::time_point deadline) {
  const Clock::time_point now = Clock::now();
  if (candidate) {
    const bool too_old = now - candidate->opened_at() >= options_.max_lifetime;
    if (!too_old && (!options_.test_before_acquire || candidate->ping())) return candidate;
    candidate.reset();  // closed; a fresh connection takes its slot
  }
  // The connect time-out keeps the whole acquire near its bound; never below one second.
  auto remaining = std::chrono::ceil<std::chrono::seconds>(deadline - now);
  if (remaining < std::chrono::seconds(1)) remaining = std::chrono::seconds(1);
  return Connection::open(settings_, remaining);
}

void ConnectionPool::give_back(std::unique_ptr<Connection> connection) {
  const Clock::time_point now = Clock::now();
  const bool discard = connection->broken() || now - connection->opened_at() >= options_.max_lifetime;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || discard) {
      --open_;
    } else {
      idle_.push_back({std::move(connection), now});
    }
  }
  available_.notify_all();
  maintenance_.notify_all();
  // A connection not taken back is closed here, outside the lock (closing talks to the server).
}

void ConnectionPool::close() {
  std::deque<Idle> closing;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    open_ -= idle_.size();
    closing.swap(idle_);
  }
  available_.notify_all();
}

bool ConnectionPool::expired(const Idle& idle, Clock::time_point now) const {
  return now - idle.since >= options_.idle_timeout || now - idle.connection->opened_at() >= options_.max_lifetime;
}

std::size_t ConnectionPool::close_expired(Clock::time_point now) {
  std::vector<std::unique_ptr<Connection>> closing;
  {
    std::lock_guard lock(mutex_);
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (expired(*it, now)) {
        closing.push_back(std::move(it->connection));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    open_ -= closing.size();
  }
  if (!closing.empty()) available_.notify_all();
  return closing.size();
}

void ConnectionPool::maintain() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (idle_.empty()) {
      maintenance_.wait(lock);
    } else {
      Clock::time_point next = Clock::time_point::max();
      for (const Idle& idle : idle_) {
        next = std::min({next, idle.since + options_.idle_timeout,
                         idle.connection->opened_at() + options_.max_lifetime});
      }
      maintenance_.wait_until(lock, next);
    }
    if (stopping_) break;
    lock.unlock();
    close_expired(Clock::now());
    lock.lock();
  }
}

std::size_t ConnectionPool::open_connections() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t ConnectionPool::idle_connections() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

std::size_t ConnectionPool::waiting_callers() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace velmora

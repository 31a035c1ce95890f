#include "storage/mysql/connection_pool.h"

#include <algorithm>
#include <system_error>

#include "error/os_error.h"
#include "platform/call_interruption.h"
#include "platform/fork_handlers.h"

namespace velmora {

// Every live pool, so that a child made by fork() can set each one up afresh. Before the fork the
// registry lock and every pool's lock are taken, so that no pool is half-changed in the child.
struct PoolForkHandlers {
  static std::mutex& registry_mutex() {
    static std::mutex mutex;
    return mutex;
  }
  // Never destroyed: pools may still come and go on other threads while exit handlers run.
  static std::unordered_set<ConnectionPool*>& registry() {  // guarded by registry_mutex()
    static std::unordered_set<ConnectionPool*>& pools = *new std::unordered_set<ConnectionPool*>;
    return pools;
  }

  static void install_once() {
    static std::once_flag once;
    std::call_once(once,
                   [] { register_fork_handlers(&before_fork, &in_parent, &in_child, ForkLevel::kAbovePlatform); });
  }

  static void add(ConnectionPool* pool) {
    install_once();
    std::lock_guard lock(registry_mutex());
    registry().insert(pool);
  }
  static void remove(ConnectionPool* pool) {
    std::lock_guard lock(registry_mutex());
    registry().erase(pool);
  }

  static void before_fork() {
    registry_mutex().lock();
    for (ConnectionPool* pool : registry()) pool->state_->mutex.lock();
  }
  static void in_parent() {
    for (ConnectionPool* pool : registry()) pool->state_->mutex.unlock();
    registry_mutex().unlock();
  }
  static void in_child() {
    // Inherited sockets are swapped for /dev/null: the session stays the parent's alone, and any
    // later write to the descriptor by the client fails (not a socket) instead of reaching a file.
    const UniqueFd null_device = open_null_device();
    for (ConnectionPool* pool : registry()) pool->abandon_inherited_state(null_device);
    registry_mutex().unlock();
  }
};

PooledConnection::~PooledConnection() {
  if (pool_ && connection_) pool_->give_back(std::move(connection_));
}

Result<std::shared_ptr<ConnectionPool>> ConnectionPool::create(ConnectionSettings settings, PoolOptions options) {
  std::shared_ptr<ConnectionPool> pool(new ConnectionPool(std::move(settings), options));
  std::lock_guard lock(pool->state_->mutex);
  try {
    pool->start_maintenance();
  } catch (const std::system_error& error) {
    return fail(
        CoreError::Message("failed to start the database connection pool: " + os_error_display(error.code().value())));
  }
  return pool;
}

ConnectionPool::ConnectionPool(ConnectionSettings settings, PoolOptions options)
    : settings_(std::move(settings)), options_(options), state_(std::make_unique<State>()) {
  PoolForkHandlers::add(this);
}

ConnectionPool::~ConnectionPool() {
  PoolForkHandlers::remove(this);
  State& state = *state_;
  {
    std::lock_guard lock(state.mutex);
    state.stopping = true;
  }
  state.maintenance.notify_all();
  if (state.maintenance_thread) state.maintenance_thread->join();
  state.idle.clear();
}

void ConnectionPool::start_maintenance() {
  if (state_->maintenance_thread) return;
  state_->maintenance_thread = std::make_unique<std::thread>([this] { maintain(); });
}

void ConnectionPool::abandon_inherited_state(const UniqueFd& null_device) {
  // The inherited state is left as it is, lock held: its maintenance thread and its waiters do not
  // exist in this process, so nothing may join, wake or wait for them.
  State* inherited = state_.release();
  for (Connection* connection : inherited->lent) retire_inherited_descriptor(connection->socket(), null_device);
  for (Idle& idle : inherited->idle) retire_inherited_descriptor(idle.connection->socket(), null_device);
  state_ = std::make_unique<State>();
  // Idle connections can go now: their sockets are no longer the parent's session.
  std::deque<Idle> closing;
  closing.swap(inherited->idle);
}

DbResult<PooledConnection> ConnectionPool::acquire() {
  const Clock::time_point deadline = Clock::now() + options_.acquire_timeout;
  std::unique_ptr<Connection> candidate;
  State& state = *state_;
  {
    std::unique_lock lock(state.mutex);
    try {
      start_maintenance();  // in a child process it starts with the first use
    } catch (const std::system_error&) {
      // Expired connections are then closed when they are next handed out; try again next time.
    }
    const std::uint64_t ticket = state.next_ticket++;
    state.waiters.push_back(ticket);
    const auto my_turn = [&] {
      return state.waiters.front() == ticket && (!state.idle.empty() || state.open < options_.max_connections);
    };
    const WaitEnd waited = wait_for_turn(lock, deadline, my_turn);
    state.waiters.erase(std::find(state.waiters.begin(), state.waiters.end(), ticket));
    // Whoever is now first in line may be able to go.
    state.available.notify_all();
    if (waited == WaitEnd::TimedOut) return db_fail(DbFailure::pool_timed_out());
    if (waited == WaitEnd::Interrupted) return db_fail(DbFailure::interrupted());
    if (!state.idle.empty()) {
      candidate = std::move(state.idle.back().connection);
      state.idle.pop_back();
      state.lent.insert(candidate.get());
    } else {
      ++state.open;  // the slot is ours while the connection is opened outside the lock
    }
  }
  auto ready = ready_connection(std::move(candidate), deadline);
  if (!ready) {
    std::lock_guard lock(state.mutex);
    --state.open;
    state.available.notify_all();
    return db_fail(std::move(ready.error()));
  }
  return PooledConnection(shared_from_this(), std::move(*ready));
}

template <typename Turn>
ConnectionPool::WaitEnd ConnectionPool::wait_for_turn(std::unique_lock<std::mutex>& lock, Clock::time_point deadline,
                                                      Turn my_turn) {
  CallInterruption* interruption = InterruptionScope::current();
  if (interruption == nullptr) {
    return state_->available.wait_until(lock, deadline, my_turn) ? WaitEnd::Served : WaitEnd::TimedOut;
  }
  for (;;) {
    const Clock::time_point next_question = std::min(deadline, Clock::now() + kInterruptionCheckInterval);
    if (state_->available.wait_until(lock, next_question, my_turn)) return WaitEnd::Served;
    if (Clock::now() >= deadline) return WaitEnd::TimedOut;
    // Asked without the pool's lock: the host may run code of its own (a signal handler) meanwhile.
    lock.unlock();
    const bool interrupted = interruption->interrupted();
    lock.lock();
    if (interrupted) return WaitEnd::Interrupted;
  }
}

void ConnectionPool::track(Connection* connection, bool lent) {
  std::lock_guard lock(state_->mutex);
  if (lent) {
    state_->lent.insert(connection);
  } else {
    state_->lent.erase(connection);
  }
}

DbResult<std::unique_ptr<Connection>> ConnectionPool::ready_connection(std::unique_ptr<Connection> candidate,
                                                                       Clock::time_point deadline) {
  if (candidate) {
    const bool too_old = Clock::now() - candidate->opened_at() >= options_.max_lifetime;
    if (!too_old) {
      if (!options_.test_before_acquire) return candidate;
      auto alive = candidate->ping(deadline);
      if (alive) return candidate;
      track(candidate.get(), false);
      // A server that does not answer in time gets no second try within this acquire.
      if (alive.error().kind() == DbFailure::Kind::PoolTimedOut) return db_fail(std::move(alive.error()));
    } else {
      track(candidate.get(), false);
    }
    candidate.reset();  // closed; a fresh connection takes its slot
  }
  if (Clock::now() >= deadline) return db_fail(DbFailure::pool_timed_out());
  auto fresh = Connection::create();
  if (!fresh) return db_fail(std::move(fresh.error()));
  // Known to the pool while it connects, so that a child made by fork() meanwhile closes its socket.
  track(fresh->get(), true);
  if (auto connected = (*fresh)->connect(settings_, deadline); !connected) {
    track(fresh->get(), false);
    return db_fail(std::move(connected.error()));
  }
  return std::move(*fresh);
}

void ConnectionPool::give_back(std::unique_ptr<Connection> connection) {
  const Clock::time_point now = Clock::now();
  const bool discard = connection->broken() || now - connection->opened_at() >= options_.max_lifetime;
  State& state = *state_;
  {
    std::lock_guard lock(state.mutex);
    // Not lent by this state: inherited from the parent process, its socket already replaced.
    if (state.lent.erase(connection.get()) == 0) return;
    if (discard) {
      --state.open;
    } else {
      state.idle.push_back({std::move(connection), now});
    }
  }
  state.available.notify_all();
  state.maintenance.notify_all();
  // A connection not taken back is closed here, outside the lock (closing talks to the server).
}

bool ConnectionPool::expired(const Idle& idle, Clock::time_point now) const {
  return now - idle.since >= options_.idle_timeout || now - idle.connection->opened_at() >= options_.max_lifetime;
}

std::size_t ConnectionPool::close_expired(Clock::time_point now) {
  std::vector<std::unique_ptr<Connection>> closing;
  State& state = *state_;
  {
    std::lock_guard lock(state.mutex);
    for (auto it = state.idle.begin(); it != state.idle.end();) {
      if (expired(*it, now)) {
        closing.push_back(std::move(it->connection));
        it = state.idle.erase(it);
      } else {
        ++it;
      }
    }
    state.open -= closing.size();
  }
  if (!closing.empty()) state.available.notify_all();
  return closing.size();
}

void ConnectionPool::maintain() {
  State& state = *state_;
  std::unique_lock lock(state.mutex);
  while (!state.stopping) {
    if (state.idle.empty()) {
      state.maintenance.wait(lock);
    } else {
      Clock::time_point next = Clock::time_point::max();
      for (const Idle& idle : state.idle) {
        next =
            std::min({next, idle.since + options_.idle_timeout, idle.connection->opened_at() + options_.max_lifetime});
      }
      state.maintenance.wait_until(lock, next);
    }
    if (state.stopping) break;
    lock.unlock();
    close_expired(Clock::now());
    lock.lock();
  }
}

std::size_t ConnectionPool::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->open;
}

std::size_t ConnectionPool::idle_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle.size();
}

std::size_t ConnectionPool::waiting_callers() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

}  // namespace velmora

#include "platform/deferred_close.h"

#include <pthread.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/fork_handlers.h"

namespace velmora {

namespace {

// After its queue emptied, the closer waits this long for more before it sleeps until woken:
// while writes keep coming it wakes about once per this time, not once per write.
constexpr auto kLinger = std::chrono::milliseconds(5);
// A lingering closer is woken early once this many descriptors wait.
constexpr std::size_t kWakeAt = kDeferredCloseQueue / 2;

enum class CloserState { Closing, Lingering, Sleeping };

// The descriptors waiting to be closed, in storage of their own: the closer never allocates or
// frees memory, so a fork() while it works leaves no allocator lock held in the child (a
// sanitizer's allocator has no fork handlers of its own).
struct FdQueue {
  std::array<ForkPrivateFd, kDeferredCloseQueue> slots;
  std::size_t count = 0;

  bool empty() const { return count == 0; }
  std::size_t size() const { return count; }
  void push_back(ForkPrivateFd fd) { slots[count++] = std::move(fd); }
  ForkPrivateFd* begin() { return slots.data(); }
  ForkPrivateFd* end() { return slots.data() + count; }
  // Moves every waiting descriptor to `into`, which was empty.
  void move_to(FdQueue& into) {
    for (std::size_t i = 0; i < count; ++i) into.slots[i] = std::move(slots[i]);
    into.count = std::exchange(count, 0);
  }
  // Closes them.
  void close_all() {
    for (ForkPrivateFd& fd : *this) fd.reset();
    count = 0;
  }
};

// Never destroyed: the thread may still wait on it while the process's exit handlers run.
struct Closer {
  std::mutex mutex;
  std::condition_variable work;  // descriptors to close, or a flush asked for; guarded by mutex
  std::condition_variable idle;  // the queue emptied and nothing is being closed
  FdQueue queue;
  FdQueue batch;                              // the closer thread's alone, while it closes
  bool running = false;                       // a thread serves the queue in this process
  CloserState state = CloserState::Sleeping;  // also before the thread first runs
  bool flush = false;                         // a caller waits for the queue to be closed
  std::atomic<std::uint64_t> rounds{0};       // batches closed
};

Closer& closer() {
  static Closer& instance = *new Closer;
  return instance;
}

void before_fork() { closer().mutex.lock(); }
void in_parent() { closer().mutex.unlock(); }
void in_child() {
  // The fork-private registry's child handler (a lower level, so it ran first) has closed these
  // descriptors; their numbers are free in the child, so they are only forgotten. The closer
  // thread does not exist here.
  Closer& c = closer();
  for (ForkPrivateFd& fd : c.queue) fd.forget_after_fork();
  for (ForkPrivateFd& fd : c.batch) fd.forget_after_fork();
  c.queue.count = 0;
  c.batch.count = 0;
  c.running = false;
  c.state = CloserState::Sleeping;
  c.flush = false;
  c.mutex.unlock();
}

void serve() {
  Closer& c = closer();
  std::unique_lock lock(c.mutex);
  for (;;) {
    if (c.queue.empty()) {
      c.flush = false;
      c.state = CloserState::Lingering;
      c.idle.notify_all();
      c.work.wait_for(lock, kLinger, [&] { return c.queue.size() >= kWakeAt || c.flush; });
      if (c.queue.empty()) {
        c.state = CloserState::Sleeping;
        c.work.wait(lock, [&] { return !c.queue.empty(); });
      }
    }
    c.state = CloserState::Closing;
    c.queue.move_to(c.batch);
    lock.unlock();
    c.batch.close_all();
    c.rounds.fetch_add(1);
    lock.lock();
  }
}

// Starts the thread if none serves this process. Called with the mutex held.
bool ensure_running(Closer& c) {
  if (c.running) return true;
  // Without its fork handlers a child could inherit the lock held: no thread then, and every
  // descriptor is closed by its caller.
  static const bool registered =
      register_fork_handlers(&before_fork, &in_parent, &in_child, ForkLevel::kPlatform).has_value();
  if (!registered) return false;
  // The thread takes no signal (it starts with all of them blocked): a Ctrl-C must reach a
  // thread of the program, which the interpreter's handler then wakes.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &previous);
  bool started = true;
  try {
    std::thread(serve).detach();
  } catch (const std::system_error&) {
    started = false;
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  c.running = started;
  return started;
}

}  // namespace

void close_later(ForkPrivateFd fd, ForkPrivateFd other) {
  if (!fd.valid()) std::swap(fd, other);
  if (!fd.valid()) return;
  Closer& c = closer();
  {
    std::lock_guard lock(c.mutex);
    if (c.queue.size() + 2 <= kDeferredCloseQueue && ensure_running(c)) {
      c.queue.push_back(std::move(fd));
      if (other.valid()) c.queue.push_back(std::move(other));
      if (c.state == CloserState::Sleeping || (c.state == CloserState::Lingering && c.queue.size() >= kWakeAt)) {
        c.work.notify_one();
      }
      return;
    }
  }
  fd.reset();
  other.reset();
}

std::uint64_t deferred_close_rounds() { return closer().rounds.load(); }

bool wait_for_deferred_closes() {
  Closer& c = closer();
  std::unique_lock lock(c.mutex);
  if (c.queue.empty() && c.state != CloserState::Closing) return false;
  c.flush = true;
  c.work.notify_one();
  c.idle.wait(lock, [&] { return c.queue.empty() && c.state != CloserState::Closing; });
  return true;
}

}  // namespace velmora

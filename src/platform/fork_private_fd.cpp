#include "platform/fork_private_fd.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/fork_handlers.h"

namespace velmora {

namespace {

// Never destroyed: descriptors are opened and closed by calls that may still run while the
// process's exit handlers do.
//
// Opens and closes of many threads run side by side: each only counts itself in `holders` (and
// takes `list_mutex` for the bookkeeping, never across a system call). A fork sets `forking`
// and waits until `holders` is zero, so in the child nobody is half way through an open or a
// close and `list_mutex` is free.
struct Registry {
  std::atomic<unsigned> holders{0};
  std::atomic<bool> forking{false};
  std::mutex fork_mutex;  // one fork at a time between its prepare and parent handlers
  std::mutex list_mutex;
  std::vector<int> fds;  // guarded by list_mutex
};

Registry& registry() {
  static Registry& instance = *new Registry;
  return instance;
}

void before_fork() {
  Registry& r = registry();
  r.fork_mutex.lock();
  r.forking.store(true);
  for (unsigned held = r.holders.load(); held != 0; held = r.holders.load()) r.holders.wait(held);
}

void in_parent() {
  Registry& r = registry();
  r.forking.store(false);
  r.forking.notify_all();
  r.fork_mutex.unlock();
}

void in_child() {
  // Only the forking thread lives on in the child, and no open or close was under way.
  Registry& r = registry();
  for (int fd : r.fds) ::close(fd);
  r.fds.clear();
  r.forking.store(false);
  r.fork_mutex.unlock();
}

// 0 once the handlers are registered, else the error number: then no descriptor is made
// fork-private, since a child would keep it.
int fork_handlers_error() {
  static const int error = [] {
    auto registered = register_fork_handlers(&before_fork, &in_parent, &in_child, ForkLevel::kDescriptors);
    return registered ? 0 : registered.error().code();
  }();
  return error;
}

// Moves a descriptor off the standard stream numbers (only needed when the process runs
// with one of them closed). Called with forks held off.
int above_standard_streams(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int error = errno;
  ::close(fd);
  errno = error;
  return moved;
}

void unregister(int fd) {
  Registry& r = registry();
  std::lock_guard lock(r.list_mutex);
  if (auto found = std::find(r.fds.begin(), r.fds.end(), fd); found != r.fds.end()) {
    *found = r.fds.back();
    r.fds.pop_back();
  }
}

}  // namespace

namespace fork_private_detail {

ForkHold::ForkHold() {
  // Registered before the first hold counts, so that no fork can pass it unseen.
  (void)fork_handlers_error();
  Registry& r = registry();
  for (;;) {
    r.forking.wait(true);
    r.holders.fetch_add(1);
    if (!r.forking.load()) break;
    // A fork began meanwhile: let it pass first.
    r.holders.fetch_sub(1);
    r.holders.notify_all();
  }
}

ForkHold::~ForkHold() {
  Registry& r = registry();
  const int error = errno;
  r.holders.fetch_sub(1);
  if (r.forking.load()) r.holders.notify_all();
  errno = error;
}

int register_opened(int fd) {
  if (const int error = fork_handlers_error(); error != 0 && fd >= 0) {
    ::close(fd);
    errno = error;
    return -1;
  }
  const int moved = above_standard_streams(fd);
  if (moved < 0) return moved;
  Registry& r = registry();
  std::lock_guard lock(r.list_mutex);
  r.fds.push_back(moved);
  return moved;
}

}  // namespace fork_private_detail

void ForkPrivateFd::reset() {
  if (fd_ < 0) return;
  fork_private_detail::ForkHold hold;
  unregister(fd_);
  // Linux releases the descriptor even when close reports EINTR: never retry.
  ::close(std::exchange(fd_, -1));
}

OsResult<void> ForkPrivateFd::close_checked() {
  if (fd_ < 0) return {};
  fork_private_detail::ForkHold hold;
  unregister(fd_);
  if (::close(std::exchange(fd_, -1)) == 0 || errno == EINTR) return {};
  return std::unexpected(IoError::from_errno(errno));
}

OsResult<std::array<ForkPrivateFd, 2>> make_fork_private_pipe() {
  if (const int error = fork_handlers_error(); error != 0) return std::unexpected(IoError::from_errno(error));
  fork_private_detail::ForkHold hold;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(IoError::from_errno(errno));
  const int read_end = above_standard_streams(ends[0]);
  const int read_error = errno;
  const int write_end = above_standard_streams(ends[1]);
  const int write_error = errno;
  if (read_end < 0 || write_end < 0) {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
    return std::unexpected(IoError::from_errno(read_end < 0 ? read_error : write_error));
  }
  return std::array<ForkPrivateFd, 2>{ForkPrivateFd(fork_private_detail::register_opened(read_end)),
                                      ForkPrivateFd(fork_private_detail::register_opened(write_end))};
}

OsResult<ForkPrivateFd> make_fork_private_event() {
  ForkPrivateFd event = ForkPrivateFd::open([] { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); });
  if (!event.valid()) return std::unexpected(IoError::from_errno(errno));
  return event;
}

void signal_event(const ForkPrivateFd& event) {
  const std::uint64_t one = 1;
  // Fails only when the counter is full, and then it is readable already.
  while (::write(event.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

std::size_t fork_private_fd_count() {
  fork_private_detail::ForkHold hold;
  Registry& r = registry();
  std::lock_guard lock(r.list_mutex);
  return r.fds.size();
}

}  // namespace velmora

#include "platform/fork_private_fd.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace velmora {

namespace {

// Never destroyed: descriptors are opened and closed by calls that may still run while the
// process's exit handlers do. The lock is held only for the few system calls that open or
// close a descriptor and the bookkeeping; the fork handlers take it around the fork.
struct Registry {
  std::mutex mutex;
  std::vector<int> fds;  // guarded by mutex
};

Registry& registry() {
  static Registry& instance = *new Registry;
  return instance;
}

void before_fork() { registry().mutex.lock(); }
void in_parent() { registry().mutex.unlock(); }
void in_child() {
  // Only the forking thread lives on in the child, and it holds the lock since before_fork.
  Registry& r = registry();
  for (int fd : r.fds) ::close(fd);
  r.fds.clear();
  r.mutex.unlock();
}

// Holds forks off while descriptors are opened or closed and registered or unregistered.
std::unique_lock<std::mutex> hold_forks_off() {
  static std::once_flag installed;
  std::call_once(installed, [] { ::pthread_atfork(&before_fork, &in_parent, &in_child); });
  return std::unique_lock(registry().mutex);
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

}  // namespace

void ForkPrivateFd::reset() {
  if (fd_ < 0) return;
  auto lock = hold_forks_off();
  std::vector<int>& fds = registry().fds;
  if (auto found = std::find(fds.begin(), fds.end(), fd_); found != fds.end()) {
    *found = fds.back();
    fds.pop_back();
  }
  // Linux releases the descriptor even when close reports EINTR: never retry.
  ::close(std::exchange(fd_, -1));
}

Result<std::array<ForkPrivateFd, 2>> make_fork_private_pipe() {
  auto lock = hold_forks_off();
  std::vector<int>& fds = registry().fds;
  fds.reserve(fds.size() + 2);  // so that nothing below can fail after the pipe exists
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(CoreError::IoFromErrno(errno));
  const int read_end = above_standard_streams(ends[0]);
  const int read_error = errno;
  const int write_end = above_standard_streams(ends[1]);
  const int write_error = errno;
  if (read_end < 0 || write_end < 0) {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
    return fail(CoreError::IoFromErrno(read_end < 0 ? read_error : write_error));
  }
  fds.push_back(read_end);
  fds.push_back(write_end);
  return std::array<ForkPrivateFd, 2>{ForkPrivateFd(read_end), ForkPrivateFd(write_end)};
}

Result<ForkPrivateFd> make_fork_private_event() {
  auto lock = hold_forks_off();
  std::vector<int>& fds = registry().fds;
  fds.reserve(fds.size() + 1);
  const int fd = above_standard_streams(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (fd < 0) return fail(CoreError::IoFromErrno(errno));
  fds.push_back(fd);
  return ForkPrivateFd(fd);
}

Result<ForkPrivateFd> reopen_fork_private(int fd, int flags) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  auto lock = hold_forks_off();
  std::vector<int>& fds = registry().fds;
  fds.reserve(fds.size() + 1);
  int opened;
  do {
    opened = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY);
  } while (opened < 0 && errno == EINTR);
  const int reopened = above_standard_streams(opened);
  if (reopened < 0) return fail(CoreError::IoFromErrno(errno));
  fds.push_back(reopened);
  return ForkPrivateFd(reopened);
}

void signal_event(const ForkPrivateFd& event) {
  const std::uint64_t one = 1;
  // Fails only when the counter is full, and then it is readable already.
  while (::write(event.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

std::size_t fork_private_fd_count() {
  auto lock = hold_forks_off();
  return registry().fds.size();
}

}  // namespace velmora

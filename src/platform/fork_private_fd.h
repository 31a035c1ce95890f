// Descriptors that stay with this process: a child made by fork() closes them at once.
#pragma once

#include <array>
#include <utility>

#include "error/core_error.h"

namespace velmora {

// Sole owner of a descriptor that is known, from the moment it is opened to the moment it is
// closed, to a process-wide registry; a pthread_atfork child handler closes every registered
// descriptor in the child. Close-on-exec alone is not enough for the pipes of a hook run: a
// child made by os.fork() or a fork-start multiprocessing pool would keep the run's pipe ends
// open for its whole life, so that the hook never saw the end of its input and nobody else
// saw the end of its output. Opening and closing hold forks off, so a child never keeps one
// that is not registered, nor closes a number that another thread has reused.
class ForkPrivateFd {
 public:
  ForkPrivateFd() = default;
  ForkPrivateFd(ForkPrivateFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ForkPrivateFd& operator=(ForkPrivateFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ForkPrivateFd(const ForkPrivateFd&) = delete;
  ForkPrivateFd& operator=(const ForkPrivateFd&) = delete;
  ~ForkPrivateFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes and unregisters the descriptor in one step.
  void reset();

 private:
  friend Result<std::array<ForkPrivateFd, 2>> make_fork_private_pipe();
  friend Result<ForkPrivateFd> make_fork_private_event();
  friend Result<ForkPrivateFd> reopen_fork_private(int fd, int flags);
  explicit ForkPrivateFd(int fd) : fd_(fd) {}

  int fd_ = -1;
};

// A pipe, both ends close-on-exec, neither of them 0, 1 or 2 (so mapping them onto the
// standard streams of a new process never clobbers one another): {read end, write end}.
Result<std::array<ForkPrivateFd, 2>> make_fork_private_pipe();

// A non-blocking eventfd: signal_event makes it readable for good, which poll sees.
Result<ForkPrivateFd> make_fork_private_event();
void signal_event(const ForkPrivateFd& event);

// A new open file description of the file that `fd` refers to (through /proc/self/fd), opened
// with `flags` plus O_CLOEXEC and O_NOCTTY. What is bound to the description (a flock) is then
// never shared with a child made by fork(). Fails as the open does (ENOENT without /proc).
Result<ForkPrivateFd> reopen_fork_private(int fd, int flags);

// How many descriptors are registered now (for tests).
std::size_t fork_private_fd_count();

}  // namespace velmora

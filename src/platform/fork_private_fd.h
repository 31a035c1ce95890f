// Descriptors that stay with this process: a child made by fork() closes them at once.
#pragma once

#include <array>
#include <expected>
#include <type_traits>
#include <utility>

#include "error/core_error.h"
#include "platform/os_result.h"
#include "platform/unique_fd.h"

namespace velmora {

namespace fork_private_detail {

// Keeps fork() from passing its prepare handler while alive. Any number of threads may hold
// one at once (it costs two atomic operations); a fork waits until none is held, and new
// ones wait until the fork is done. errno is the same after its end as before it.
class ForkHold {
 public:
  ForkHold();
  ~ForkHold();
  ForkHold(const ForkHold&) = delete;
  ForkHold& operator=(const ForkHold&) = delete;
};

// With forks held off: moves `fd` off the standard stream numbers and registers it. -1 with
// errno kept for a failed open (fd < 0) or a failed move; -1 with the error number, `fd`
// closed, when the fork handlers could not be registered.
int register_opened(int fd);

}  // namespace fork_private_detail

// Sole owner of a descriptor that is known, from the moment it is opened to the moment it is
// closed, to a process-wide registry; a fork child handler (platform/fork_handlers.h) closes every registered
// descriptor in the child. Close-on-exec alone is not enough: a child made by os.fork() or a
// fork-start multiprocessing pool keeps copies of the parent's descriptors for its whole life.
// The pipes of a hook run would then never show their end, and a flock, which belongs to the
// open file description, would stay held by the child: every later call on that file would
// wait for the child's end. Opening and closing hold forks off, so a child never keeps one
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

  // Runs `open` while forks are held off, and owns its result. The descriptor must be
  // close-on-exec. `open` is one of platform's opens, returning OsResult<UniqueFd> (openat_retrying,
  // openat2_beneath): the result is then an OsResult<ForkPrivateFd>, with the open's error, or
  // the error of registering it. Or `open` is a raw call that returns a new descriptor, or -1
  // with errno set (eventfd, accept, ...): the result is then a ForkPrivateFd, invalid with errno
  // set when the open failed (or the fork handlers that keep it from a child could not be
  // registered).
  template <class Open>
  static auto open(Open&& open) {
    fork_private_detail::ForkHold hold;
    if constexpr (std::is_same_v<std::invoke_result_t<Open>, OsResult<UniqueFd>>) {
      OsResult<UniqueFd> opened = std::forward<Open>(open)();
      if (!opened) return OsResult<ForkPrivateFd>(std::unexpected(std::move(opened.error())));
      const int fd = fork_private_detail::register_opened(opened->release());
      if (fd < 0) return OsResult<ForkPrivateFd>(std::unexpected(IoError::from_errno(errno)));
      return OsResult<ForkPrivateFd>(ForkPrivateFd(fd));
    } else {
      return ForkPrivateFd(fork_private_detail::register_opened(std::forward<Open>(open)()));
    }
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes and unregisters the descriptor in one step.
  void reset();
  // As reset, reporting a failed close: for a file that was written, it can mean that the
  // written data is lost (NFS reports write-back errors here). EINTR still closed it.
  OsResult<void> close_checked();
  // In a child made by fork() only (from a fork child handler of a higher level than this
  // file's own): the registry has closed the descriptor already, so it is only forgotten.
  void forget_after_fork() { fd_ = -1; }

 private:
  friend OsResult<std::array<ForkPrivateFd, 2>> make_fork_private_pipe();
  explicit ForkPrivateFd(int fd) : fd_(fd) {}

  int fd_ = -1;
};

// A pipe, both ends close-on-exec, neither of them 0, 1 or 2 (so mapping them onto the
// standard streams of a new process never clobbers one another): {read end, write end}.
OsResult<std::array<ForkPrivateFd, 2>> make_fork_private_pipe();

// A non-blocking eventfd: signal_event makes it readable for good, which poll sees.
OsResult<ForkPrivateFd> make_fork_private_event();
void signal_event(const ForkPrivateFd& event);

// How many descriptors are registered now (for tests).
std::size_t fork_private_fd_count();

}  // namespace velmora

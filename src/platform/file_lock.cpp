#include "platform/file_lock.h"

#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/call_interruption.h"

namespace velmora {

namespace {

using Clock = std::chrono::steady_clock;

int operation_of(LockMode mode) { return mode == LockMode::Shared ? LOCK_SH : LOCK_EX; }

// Between tries of a lock that is held elsewhere: short at first (most holders let go
// quickly), never longer than this, so that a freed lock is taken soon after.
constexpr std::chrono::milliseconds kLongestPause{10};

OsResult<void> wait_for_lock(int fd, int operation) {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

// A blocking flock cannot be woken without a signal of our own, which the host may use for
// something else: the lock is tried without waiting, with pauses in between, and the host is
// asked at every check interval.
OsResult<void> try_for_lock(int fd, LockMode mode, CallInterruption& interruption) {
  auto next_question = Clock::now();
  std::chrono::milliseconds pause{1};
  for (;;) {
    auto taken = try_lock_whole_file(fd, mode);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (*taken) return {};
    const auto now = Clock::now();
    if (now >= next_question) {
      if (interruption.interrupted()) return std::unexpected(IoError::from_errno(EINTR));
      next_question = Clock::now() + kInterruptionCheckInterval;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kLongestPause);
  }
}

}  // namespace

OsResult<void> lock_whole_file(int fd, LockMode mode) {
  CallInterruption* interruption = InterruptionScope::current();
  if (interruption == nullptr) return wait_for_lock(fd, operation_of(mode));
  return try_for_lock(fd, mode, *interruption);
}

OsResult<bool> try_lock_whole_file(int fd, LockMode mode) {
  while (::flock(fd, operation_of(mode) | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  return true;
}

void unlock_whole_file(int fd) {
  // Fails only for a handle that holds no lock.
  while (::flock(fd, LOCK_UN) != 0 && errno == EINTR) {
  }
}

}  // namespace velmora

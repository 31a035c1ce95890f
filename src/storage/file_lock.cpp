/*
 * Takes a waiting whole-file flock, preferably on a description reopened just for it, and maps
 * lock failures into store errors.
 */
#include "storage/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace velmora {

namespace {

// Retries only when a signal interrupts the wait.
Result<void> flock_waiting(int fd, LockMode mode) {
  const int operation = mode == LockMode::Shared ? LOCK_SH : LOCK_EX;
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return fail(map_lock_error(IoError::from_errno(errno)));
  }
  return {};
}

}  // namespace

Result<WholeFileLock> lock_whole_file(int fd, LockMode mode) {
  auto description = reopen_fork_private(fd, O_RDONLY | O_NONBLOCK);
  if (!description) {
    // Without a reopened description the handle itself is locked, so the returned empty lock
    // releases nothing.
    if (auto locked = flock_waiting(fd, mode); !locked) return fail(std::move(locked.error()));
    return WholeFileLock();
  }
  if (auto locked = flock_waiting(description->get(), mode); !locked) return fail(std::move(locked.error()));
  return WholeFileLock(std::move(*description));
}

CoreError map_lock_error(IoError error) {
  if (error.is_would_block()) return CoreError::LockConflict(error.display());
  return CoreError::Io(std::move(error));
}

}  // namespace velmora

#include "storage/file_lock.h"

#include <sys/file.h>

#include <cerrno>

namespace velmora {

Result<void> lock_whole_file(int fd, LockMode mode) {
  const int operation = mode == LockMode::Shared ? LOCK_SH : LOCK_EX;
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return fail(map_lock_error(IoError::from_errno(errno)));
  }
  return {};
}

void unlock_whole_file(int fd) {
  // Fails only for a handle that holds no lock.
  while (::flock(fd, LOCK_UN) != 0 && errno == EINTR) {
  }
}

CoreError map_lock_error(IoError error) {
  if (error.is_would_block()) return CoreError::LockConflict(error.display());
  return CoreError::Io(std::move(error));
}

}  // namespace velmora

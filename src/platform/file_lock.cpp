#include "platform/file_lock.h"

#include <sys/file.h>

#include <cerrno>

namespace velmora {

Result<void> lock_whole_file(int fd, LockMode mode) {
  const int operation = mode == LockMode::Shared ? LOCK_SH : LOCK_EX;
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return fail(CoreError::IoFromErrno(errno));
  }
  return {};
}

void unlock_whole_file(int fd) {
  // Fails only for a handle that holds no lock.
  while (::flock(fd, LOCK_UN) != 0 && errno == EINTR) {
  }
}

}  // namespace velmora

#include "hooks/child_slot.h"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>

namespace velmora {

std::expected<int, IoError> ChildSlot::wait_for_exit() {
  {
    std::lock_guard lock(mutex_);
    if (reaped_) return std::unexpected(IoError::from_errno(ECHILD));
  }
  // WNOWAIT leaves the process a zombie, so its pid cannot be reused while the
  // calling thread may still decide to kill it.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    std::lock_guard lock(mutex_);
    // ECHILD: someone else reaped it (or the host ignores SIGCHLD); either way
    // the pid is no longer ours to signal.
    if (error == ECHILD) reaped_ = true;
    return std::unexpected(IoError::from_errno(error));
  }
  std::lock_guard lock(mutex_);
  if (reaped_) return std::unexpected(IoError::from_errno(ECHILD));
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid_, &status, 0);
  } while (waited < 0 && errno == EINTR);
  const int error = errno;
  reaped_ = true;
  if (waited < 0) return std::unexpected(IoError::from_errno(error));
  return status;
}

void ChildSlot::kill_and_reap() {
  std::lock_guard lock(mutex_);
  if (reaped_) return;
  // The process leads its own group (pgid == pid), which stays ours while the leader is
  // unreaped: the group kill reaches what the hook started; the second kill reaches a hook
  // that has left its group.
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

}  // namespace velmora

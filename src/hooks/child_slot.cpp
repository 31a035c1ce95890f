#include "hooks/child_slot.h"

#include <cerrno>

#include "platform/process.h"

namespace velmora {

std::expected<int, IoError> ChildSlot::wait_for_exit() {
  {
    std::lock_guard lock(mutex_);
    if (reaped_) return std::unexpected(IoError::from_errno(ECHILD));
  }
  // The wait leaves the process a zombie, so its pid cannot be reused while the calling
  // thread may still decide to kill it.
  if (auto ended = wait_for_end_unreaped(pid_); !ended) {
    std::lock_guard lock(mutex_);
    // ECHILD: someone else reaped it (or the host ignores SIGCHLD); either way
    // the pid is no longer ours to signal.
    if (ended.error().code() == ECHILD) {
      reaped_ = true;
      watched_.release();
    }
    return std::unexpected(std::move(ended.error()));
  }
  std::lock_guard lock(mutex_);
  if (reaped_) return std::unexpected(IoError::from_errno(ECHILD));
  watched_.release();
  auto status = reap_process(pid_);
  reaped_ = true;
  return status;
}

void ChildSlot::kill_and_reap() {
  std::lock_guard lock(mutex_);
  if (reaped_) return;
  // The process leads its own group (pgid == pid), which stays ours while the leader is
  // unreaped: the group kill reaches what the hook started; the second kill reaches a hook
  // that has left its group.
  kill_process_and_group(pid_);
  watched_.release();
  (void)reap_process(pid_);
  reaped_ = true;
}

}  // namespace velmora

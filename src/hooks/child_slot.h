// The hook process, shared by the calling thread (which may kill it) and the
// waiter thread (which waits for it).
#pragma once

#include <sys/types.h>

#include <expected>
#include <mutex>

#include "error/core_error.h"
#include "platform/group_watcher.h"

namespace velmora {

// The pid stays ours until the process is reaped, so it is signalled only while
// `reaped_` is false, and it becomes true under the lock in the same step that
// reaps. The lock is never held while the process runs on its own: the waiter
// waits for the end without reaping, then reaps under the lock. The group's
// registration with the watcher (which kills it should this process end first) is
// released in that step too, just before the reap, while the group id is still ours.
class ChildSlot {
 public:
  ChildSlot(pid_t pid, WatchedProcessGroup watched) : pid_(pid), watched_(std::move(watched)) {}
  ChildSlot(const ChildSlot&) = delete;
  ChildSlot& operator=(const ChildSlot&) = delete;
  // Last line of defence: a process never outlives its slot unreaped.
  ~ChildSlot() { kill_and_reap(); }

  pid_t pid() const { return pid_; }

  // Waits for the process to end and reaps it; the raw wait status. Fails with
  // ECHILD when the process was reaped elsewhere (killed by the caller).
  std::expected<int, IoError> wait_for_exit();

  // SIGKILL to the process and its process group, and reap it, unless it has been
  // reaped already. Bounded: a killed process ends at once, whatever still holds its pipes.
  void kill_and_reap();

 private:
  std::mutex mutex_;
  const pid_t pid_;
  WatchedProcessGroup watched_;  // released with the reap
  bool reaped_ = false;
};

}  // namespace velmora

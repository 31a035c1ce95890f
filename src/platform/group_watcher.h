// A process that ends the process groups we start once we end: it outlives us by a moment.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <utility>

#include "platform/os_result.h"

namespace velmora {

// The watcher is one small process per host process, started on first use by a double fork
// (so it is never our child: nothing here or in the host reaps it, and nothing waits for it at
// exit), in a session of its own (no terminal signal and no kill of our group reaches it),
// holding none of our descriptors but its end of a socket whose other end only we hold. It
// keeps a table of registered groups; when that socket reports its end (we exited, were
// killed, or exec'ed: in any way), it kills every registered group with SIGKILL and exits. It
// also kills a group still registered past its deadline plus a short grace, so a group never
// outlives its time limit even while we cannot act (our process stopped, the waiting thread
// stuck). A child made by fork() drops our end at once and starts a watcher of its own when
// it needs one.
//
// The registration of a process group: it stays with the watcher until `release`, which must
// come before the group's leader is reaped (while it is unreaped its pid, and so the group
// id, cannot be reused, and the watcher never kills a group id that is no longer ours).
class WatchedProcessGroup {
 public:
  WatchedProcessGroup() = default;
  WatchedProcessGroup(WatchedProcessGroup&& other) noexcept : pgid_(std::exchange(other.pgid_, -1)) {}
  WatchedProcessGroup& operator=(WatchedProcessGroup&& other) noexcept {
    if (this != &other) {
      release();
      pgid_ = std::exchange(other.pgid_, -1);
    }
    return *this;
  }
  WatchedProcessGroup(const WatchedProcessGroup&) = delete;
  WatchedProcessGroup& operator=(const WatchedProcessGroup&) = delete;
  ~WatchedProcessGroup() { release(); }

  // Registers `pgid`, to be killed when we end or past `deadline`. Starts the watcher when
  // none runs for this process (also when the one we had has gone). The error when no watcher
  // can be started or reached.
  static OsResult<WatchedProcessGroup> watch(pid_t pgid, std::chrono::steady_clock::time_point deadline);

  // Tells the watcher to forget the group (once; nothing for an empty registration).
  void release();

 private:
  explicit WatchedProcessGroup(pid_t pgid) : pgid_(pgid) {}
  pid_t pgid_ = -1;
};

// Starts the watcher now unless one runs for this process: a failure then shows before a
// process is started that would need it. Nothing, or the error.
OsResult<void> start_group_watcher();

// The watcher's pid, or -1 when none runs for this process (for tests).
pid_t group_watcher_pid();

// How long past its deadline the watcher lets a registered group run: the host, which kills
// at the deadline itself, goes first.
inline constexpr std::chrono::milliseconds kGroupWatcherGrace{200};

}  // namespace velmora

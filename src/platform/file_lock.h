// The whole-file lock that every read, write and remove holds on the stored file.
#pragma once

#include "platform/os_result.h"

namespace velmora {

enum class LockMode { Shared, Exclusive };

// A whole-file flock on the file of the handle, waiting for it; it is held until the handle is
// closed. flock belongs to the open file description, so two handles of one process exclude
// each other as two processes do, and a child made by fork() that kept a copy of the
// description would keep the lock for its whole life: the handle must be a ForkPrivateFd, which
// such a child closes at once. A failure is the error of flock.
// On a thread with an interruption in scope (InterruptionScope), a lock held elsewhere is waited
// for asking the interruption at every check interval; when it answers true, the wait ends
// with EINTR and the lock is not taken. Elsewhere the wait blocks until the lock is free.
OsResult<void> lock_whole_file(int fd, LockMode mode);

// The same lock, taken only where nobody else holds it: false (nothing taken) where someone does.
OsResult<bool> try_lock_whole_file(int fd, LockMode mode);

// Lets go of the lock before the handle is closed (by a closer that runs later).
void unlock_whole_file(int fd);

}  // namespace velmora

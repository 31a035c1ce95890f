// The whole-file lock that every read, write and remove holds on the stored file.
#pragma once

#include "error/core_error.h"
#include "platform/fork_private_fd.h"

namespace velmora {

enum class LockMode { Shared, Exclusive };

// A whole-file lock, held until this is destroyed (or the file's handle is closed, when the
// lock had to be taken on the handle itself).
class WholeFileLock {
 public:
  WholeFileLock() = default;
  explicit WholeFileLock(ForkPrivateFd description) : description_(std::move(description)) {}

 private:
  ForkPrivateFd description_;
};

// A whole-file flock on the file of the handle, waiting for it. flock belongs to the open
// file description, so two handles of one process exclude each other as two processes do,
// and a child made by fork() that keeps a copy of the description keeps the lock for its
// whole life (another thread's os.fork() or a fork-start worker pool would hold up every
// later call on the file). So the lock is taken on a description of its own, opened for it,
// which such a child closes at once; only where the file cannot be reopened (no /proc, no
// read permission) is it taken on the handle itself.
Result<WholeFileLock> lock_whole_file(int fd, LockMode mode);

// LockConflict with the error's display text for "would block", Io otherwise.
CoreError map_lock_error(IoError error);

}  // namespace velmora

// The whole-file lock that every read, write and remove holds on the stored file.
#pragma once

#include "error/core_error.h"

namespace velmora {

enum class LockMode { Shared, Exclusive };

// A whole-file flock on the handle, waiting for it. flock belongs to the open file
// description, so two handles of one process exclude each other as two processes do.
Result<void> lock_whole_file(int fd, LockMode mode);

// LockConflict with the error's display text for "would block", Io otherwise.
CoreError map_lock_error(IoError error);

}  // namespace velmora

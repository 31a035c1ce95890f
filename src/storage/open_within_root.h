// Opening a stored file (data file or sidecar) at the place that a walk below the root found.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

#include "error/core_error.h"
#include "platform/beneath.h"
#include "platform/fork_private_fd.h"

namespace velmora {

// An open attempt: the descriptor, or the errno of the open (ENOENT, EISDIR, EEXIST, ...).
struct OpenAttempt {
  // Fork-private: the stored file is locked through it.
  ForkPrivateFd fd;
  int error = 0;
  // Where the file lies when a symbolic link at the walked name was followed to it.
  std::optional<BeneathName> followed;
};

// Opens the name `at` with `flags` (plus O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC: a FIFO or a
// device never blocks the open, and the caller checks the type with fstat before any use).
// A symbolic link there is followed, by walking `relative` again with options.follow_final,
// only while it stays inside the root: PathEscape otherwise. Nothing outside the root is
// opened, even for a moment.
Result<OpenAttempt> open_within_root(BeneathRoot& root, std::string_view relative, const BeneathName& at, int flags,
                                     mode_t mode, WalkOptions options);

// The place that an attempt opened: the followed target, or `at` itself.
inline const BeneathName& opened_at(const OpenAttempt& attempt, const BeneathName& at) {
  return attempt.followed ? *attempt.followed : at;
}

}  // namespace velmora

// Opening a stored file (data file or sidecar) at the place that a walk below the root found.
#pragma once

#include <optional>
#include <string_view>

#include "error/core_error.h"
#include "platform/beneath.h"
#include "platform/fork_private_fd.h"
#include "platform/regular_file.h"

namespace velmora {

// An open attempt: the descriptor, or the error of the open (not found, a directory, ...).
struct OpenAttempt {
  // Fork-private: the stored file is locked through it.
  ForkPrivateFd fd;
  // Meaningful only while `fd` is not valid.
  IoError error = IoError::fixed({});
  // Where the file lies when a symbolic link at the walked name was followed to it.
  std::optional<BeneathName> followed;
};

// Opens the name `at` as it stands (open_existing_at: a FIFO or a device never blocks the open,
// and the caller checks the type before any use). A symbolic link there is followed, by
// walking `relative` again with options.follow_final, only while it stays inside the root:
// PathEscape otherwise. Nothing outside the root is opened, even for a moment.
Result<OpenAttempt> open_within_root(BeneathRoot& root, std::string_view relative, const BeneathName& at, OpenMode mode,
                                     WalkOptions options);

// The place that an attempt opened: the followed target, or `at` itself.
inline const BeneathName& opened_at(const OpenAttempt& attempt, const BeneathName& at) {
  return attempt.followed ? *attempt.followed : at;
}

}  // namespace velmora

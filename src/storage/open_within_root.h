// Opening a file for creation without following a symbolic link out of the root.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "error/core_error.h"
#include "paths/paths.h"
#include "platform/unique_fd.h"

namespace velmora {

// Opens `joined` (which already passed ensure_within_root) with O_CREAT added to `flags`.
// A symbolic link at the last component is followed only while its chain stays inside
// `root` (check_final_link_within_root); the open itself uses O_NOFOLLOW, so a link that
// appears after the check is caught and checked again rather than followed.
// With `created`, tells whether this open created the file (O_EXCL decides, not a guess).
Result<UniqueFd> open_for_create_within_root(const std::filesystem::path& joined, const std::filesystem::path& root,
                                             int flags, mode_t mode, bool* created = nullptr);
Result<UniqueFd> open_for_create_within_root(const std::filesystem::path& joined, OperationRoot& root, int flags,
                                             mode_t mode, bool* created = nullptr);

}  // namespace velmora

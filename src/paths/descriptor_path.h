// Where an open descriptor really lies, held to the root after the open.
#pragma once

#include <filesystem>

#include "error/core_error.h"
#include "paths/paths.h"

namespace velmora {

// The path that the kernel holds for the file open at `fd` (read through /proc/self/fd).
// A file deleted since it was opened shows its last path with " (deleted)" appended.
Result<std::filesystem::path> descriptor_path(int fd);

// Succeeds when the file open at `fd` lies inside the canonical root. The containment test
// of the joined path and the open that follows it are separate steps, so a directory swapped
// for a symbolic link in between leads the open elsewhere; only the descriptor can tell.
// Outside: PathEscape showing `joined`.
Result<void> ensure_descriptor_within_root(int fd, const std::filesystem::path& joined,
                                           const std::filesystem::path& root);
Result<void> ensure_descriptor_within_root(int fd, const std::filesystem::path& joined, OperationRoot& root);

}  // namespace velmora

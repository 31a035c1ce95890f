// Creating a file must not follow a symbolic link out of the root.
#pragma once

#include <filesystem>

#include "error/core_error.h"
#include "paths/paths.h"

namespace velmora {

// Where creating a file at `joined` would land. `joined` must already have passed
// ensure_within_root. When its last component is not a symbolic link, that is `joined`
// itself. When it is one (possibly dangling, which ensure_within_root cannot see through),
// the chain of links is followed and each target held to the root: a chain that leaves
// the root fails with PathEscape showing `joined`, before anything is created.
//
// The caller opens the returned path with O_NOFOLLOW, so that a link planted after this
// check makes the open fail (ELOOP) instead of being followed.
Result<std::filesystem::path> check_final_link_within_root(const std::filesystem::path& joined,
                                                           const std::filesystem::path& root);
Result<std::filesystem::path> check_final_link_within_root(const std::filesystem::path& joined, OperationRoot& root);

}  // namespace velmora

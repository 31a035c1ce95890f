// Extended attributes (a POSIX ACL among them) carried from an old file to its replacement.
#pragma once

#include <expected>

#include "error/core_error.h"

namespace velmora {

// Copies every extended attribute of the open file `from_fd` that this process may read to the
// open file `to_fd` (system.posix_acl_access included). A file system without extended
// attributes has none to copy. A failure: at least one could not be read or set.
std::expected<void, IoError> copy_extended_attributes(int from_fd, int to_fd);

}  // namespace velmora

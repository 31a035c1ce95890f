// Extended attributes (POSIX ACLs included) carried from one open file to another.
#pragma once

#include <expected>

#include "error/core_error.h"
#include "platform/os_result.h"

namespace velmora {

// Gives `to` every extended attribute of `from` with the same value: user.*, security.* and
// trusted.* as far as `from` lists them to this process, and the access ACL
// (system.posix_acl_access). A default ACL belongs to directories and is never copied. Set
// after `to` has its owner and permission bits: changing those bits afterwards would change
// the ACL's mask. An attribute that cannot be read or set fails the copy with that error
// (attributes set before it stay); a file system without extended attributes is no error
// while `from` has none.
OsResult<void> copy_extended_attributes(int from_fd, int to_fd);

}  // namespace velmora

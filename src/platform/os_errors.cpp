/*
 * Maps each question that the upper layers ask of an IoError onto the errno values that answer it,
 * and builds the few errors they report, each from a single errno. Every test compares only
 * `code()`, so an error carrying any other value answers false to all of them.
 */
#include "platform/os_errors.h"

#include <limits.h>

#include <cerrno>

namespace velmora {

bool is_not_directory(const IoError& error) { return error.code() == ENOTDIR; }
bool is_a_directory(const IoError& error) { return error.code() == EISDIR; }
bool is_name_too_long(const IoError& error) { return error.code() == ENAMETOOLONG; }
bool is_link_refused(const IoError& error) { return error.code() == ELOOP; }
bool is_special_file_without_driver(const IoError& error) { return error.code() == ENXIO || error.code() == ENODEV; }
bool is_access_denied(const IoError& error) { return error.code() == EACCES; }
// Unlike is_access_denied, EPERM counts too, so one question covers both ways the system refuses
// an operation to this process.
bool is_not_permitted(const IoError& error) { return error.code() == EACCES || error.code() == EPERM; }
bool is_already_there(const IoError& error) { return error.code() == EEXIST; }
bool is_out_of_resources(const IoError& error) {
  return error.code() == EMFILE || error.code() == ENFILE || error.code() == ENOMEM;
}
bool is_out_of_space(const IoError& error) { return error.code() == ENOSPC || error.code() == EDQUOT; }

IoError not_found_error() { return IoError::from_errno(ENOENT); }
IoError is_a_directory_error() { return IoError::from_errno(EISDIR); }
IoError not_directory_error() { return IoError::from_errno(ENOTDIR); }
IoError name_too_long_error() { return IoError::from_errno(ENAMETOOLONG); }
IoError too_many_links_error() { return IoError::from_errno(ELOOP); }
IoError bad_descriptor_error() { return IoError::from_errno(EBADF); }

const std::size_t kMaxPathLength = PATH_MAX;
const std::size_t kMaxNameLength = NAME_MAX;

}  // namespace velmora

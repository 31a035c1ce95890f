// The operating system's errors by what they mean: the questions that the layers above platform
// ask of an IoError, and the errors that they report in the system's own terms. No layer above
// platform compares or names errno values itself.
#pragma once

#include <cstddef>

#include "error/core_error.h"

namespace velmora {

// ENOTDIR: a component that should be a directory is something else.
bool is_not_directory(const IoError& error);
// EISDIR.
bool is_a_directory(const IoError& error);
// ENAMETOOLONG.
bool is_name_too_long(const IoError& error);
// ELOOP: too many links in one lookup, or a link where none is followed.
bool is_link_refused(const IoError& error);
// ENXIO or ENODEV: a socket, or a device that no driver serves.
bool is_special_file_without_driver(const IoError& error);
// EACCES: the permission bits (or an ACL) refuse the access asked for.
bool is_access_denied(const IoError& error);
// EACCES or EPERM: this process may not do it.
bool is_not_permitted(const IoError& error);
// EEXIST.
bool is_already_there(const IoError& error);
// EMFILE, ENFILE or ENOMEM: the process or the system is out of descriptors or memory.
bool is_out_of_resources(const IoError& error);
// ENOSPC or EDQUOT: the disk or the quota is full.
bool is_out_of_space(const IoError& error);

IoError not_found_error();       // ENOENT
IoError is_a_directory_error();  // EISDIR
IoError not_directory_error();   // ENOTDIR
IoError name_too_long_error();   // ENAMETOOLONG
IoError too_many_links_error();  // ELOOP
IoError bad_descriptor_error();  // EBADF

// The longest path (terminating NUL included) and the longest single name that the kernel takes.
extern const std::size_t kMaxPathLength;
extern const std::size_t kMaxNameLength;

}  // namespace velmora

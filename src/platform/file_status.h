// A file's status (type, mode, owner, size, links, device and inode), by descriptor or by name
// in a directory.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <string>

namespace velmora {

// What the layers above platform hold of a file's status, to hand back to platform's calls.
using FileStatus = struct stat;

// The fstat of the open file `fd`, or the error number.
std::expected<struct stat, int> status_of(int fd);

// The status of `name` in the directory `dir` itself: a symbolic link there is judged as
// itself, never followed. The error number when it cannot be had (ENOENT for a missing name).
std::expected<struct stat, int> status_at(int dir, const std::string& name);

// As status_at, of what a symbolic link at `name` leads to.
std::expected<struct stat, int> status_at_following(int dir, const std::string& name);

}  // namespace velmora

// Opening files: for reading without following a link or waiting on a FIFO, or as a new file;
// and making sure that what was opened is a regular file.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "error/core_error.h"
#include "platform/unique_fd.h"

namespace velmora {

// `name` in the directory `dir` opened read-only, close-on-exec: a symbolic link at `name`
// is not followed (ELOOP) and a FIFO does not block the open. The descriptor, or the error number.
std::expected<UniqueFd, int> open_for_reading_at(int dir, const std::string& name);

// A new empty file at `path` opened for writing, close-on-exec, permission bits 0666 less the
// umask; EEXIST when the name is taken (by anything, a dangling link included). The
// descriptor, or the error number.
std::expected<UniqueFd, int> create_new_file(const std::filesystem::path& path);

// The size of the open file `fd` when it is a regular file; not_regular_file_error() for a
// FIFO, a device or a socket, and the OS error when fstat fails.
std::expected<std::size_t, IoError> regular_file_size(int fd);

}  // namespace velmora

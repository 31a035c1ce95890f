// Opening files: for reading without following a link or waiting on a FIFO, or as a new file;
// and making sure that what was opened is a regular file.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "error/core_error.h"
#include "platform/fork_private_fd.h"
#include "platform/os_result.h"
#include "platform/unique_fd.h"

namespace velmora {

// `name` in the directory `dir` opened read-only, close-on-exec: a symbolic link at `name`
// is not followed (ELOOP) and a FIFO does not block the open.
OsResult<UniqueFd> open_for_reading_at(int dir, const std::string& name);

// A new empty file at `path` opened for writing, close-on-exec, permission bits 0666 less the
// umask; EEXIST when the name is taken (by anything, a dangling link included).
OsResult<UniqueFd> create_new_file(const std::filesystem::path& path);

// How a file is opened: for reading, for writing, or for both.
enum class OpenMode { ReadOnly, WriteOnly, ReadWrite };

// The file that `name` in the directory `dir` is, opened as it stands: a symbolic link at
// `name` is not followed (ELOOP, see is_link_refused), a FIFO or a device never blocks the open
// and no terminal becomes the controlling one; the caller checks the type with status_of before
// any use. Close-on-exec and fork-private: files are locked through it.
OsResult<ForkPrivateFd> open_existing_at(int dir, const std::string& name, OpenMode mode);

// As open_existing_at, for the relative path `path` resolved beneath the directory `root` in
// one lookup (openat2_beneath: EXDEV or ELOOP for a link that leads out, or one that the kernel
// will not follow beneath it).
OsResult<ForkPrivateFd> open_existing_beneath(int root, const std::string& path, OpenMode mode);

// The size of the open file `fd` when it is a regular file; not_regular_file_error() for a
// FIFO, a device or a socket, and the OS error when fstat fails.
OsResult<std::size_t> regular_file_size(int fd);

}  // namespace velmora

// Whole reads and writes through open descriptors, link texts and inode identity: the one
// set of loops that every file-system user of the core shares.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <string>
#include <string_view>

#include "error/core_error.h"
#include "platform/os_result.h"
#include "platform/unique_fd.h"

namespace velmora {

// openat(2) with O_CLOEXEC added (no descriptor of ours reaches a hook), retried on EINTR.
// `dir` may be AT_FDCWD.
OsResult<UniqueFd> openat_retrying(int dir, const char* name, int flags, mode_t mode = 0);

// Writes every byte of `bytes` at the descriptor's position (EINTR and short writes retried).
OsResult<void> write_all(int fd, std::string_view bytes);

// Makes `bytes` the whole content of the open file, in place: written from the start, then the
// file cut to their length. A failure part way leaves a mix of the old and the new bytes.
OsResult<void> overwrite_whole_file(int fd, std::string_view bytes);

// The file's bytes from its current position to its end. `size_hint` is the size that fstat
// gave for a regular file, or 0 (a pipe, a file of /proc). With a size, the buffer holds one
// byte more than it, and a read that returns less than it asked for is the end (as it is for a
// regular file) once the size is reached, so a file read whole takes one read; one that grows
// meanwhile fills the buffer and is read on to its end.
OsResult<std::string> read_all(int fd, std::size_t size_hint);

// The whole content of the open file, read from its start (the position moved there first).
OsResult<std::string> read_from_start(int fd, std::size_t size_hint);

// As read_all, from a descriptor opened for reading: bytes that are not UTF-8 give
// "stream did not contain valid UTF-8".
OsResult<std::string> read_all_utf8(int fd, std::size_t size_hint);

// What an operation reports for a data file or sidecar that is a FIFO, a device or a socket.
inline IoError not_regular_file_error() { return IoError::fixed("not a regular file"); }

// The text of the symbolic link `name` in the directory `dir` (readlinkat), whole.
OsResult<std::string> read_link_at(int dir, const char* name);

}  // namespace velmora

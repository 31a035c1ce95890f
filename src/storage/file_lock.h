// The lock handle of a stored file: opened read-write by every operation, locked whole.
#pragma once

#include <expected>
#include <filesystem>

#include "error/core_error.h"
#include "paths/paths.h"
#include "platform/unique_fd.h"

namespace velmora {

enum class LockMode { Shared, Exclusive };

// Opens the data file read-write for a write. When its metadata cannot be read, first creates
// its parent directories and then creates the file, never following a link at the last
// component out of `root`. An existing file is opened without creating (and created after
// all if it vanishes in between); a directory fails to open. With `created`, tells whether
// this call created the file.
Result<UniqueFd> open_for_lock(const std::filesystem::path& joined, const std::filesystem::path& root,
                               bool* created = nullptr);
Result<UniqueFd> open_for_lock(const std::filesystem::path& joined, OperationRoot& root, bool* created = nullptr);

// Opens an existing data file read-write for a read or a remove, which never create one.
// The error of a file that vanished since it was checked is "not found".
std::expected<UniqueFd, IoError> open_existing_for_lock(const std::filesystem::path& joined);

// A whole-file flock on the handle, waiting for it. flock belongs to the open file
// description, so two handles of one process exclude each other as two processes do.
Result<void> lock_whole_file(int fd, LockMode mode);

// LockConflict with the error's display text for "would block", Io otherwise.
CoreError map_lock_error(IoError error);

}  // namespace velmora

// The store's staging names: `.velmora-` followed by 16 lowercase hexadecimal digits and
// `.tmp`. Each is made fresh at random by the call that uses it (O_EXCL), which holds the file
// there locked for as long as it may need it; no two calls ever share one. A file at such a
// name that nobody holds locked is a leftover of a call that was killed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

#include "error/core_error.h"
#include "platform/file_status.h"
#include "platform/fork_private_fd.h"
#include "platform/os_result.h"

namespace velmora {

// Whether `name` (one component) has the staging form.
bool is_staging_name(std::string_view name);

// A fresh staging name (not yet made).
std::string new_staging_name();

// A new regular file under a fresh staging name in `dir` (O_EXCL, `mode` under the umask),
// locked exclusively without waiting. A name taken meanwhile, a file that someone else locked
// or removed before we held it: dropped, and another name taken. The descriptor is
// fork-private, so a child made by fork() never holds the lock.
struct StagingFile {
  ForkPrivateFd fd;
  std::string name;
  FileStatus made;
};
OsResult<StagingFile> create_staging_file(int dir, mode_t mode);

// Renames `from` to `to` in `dir` only where nothing has that name: false (nothing moved) where
// something has. On failure nothing has moved.
OsResult<bool> rename_without_replacing(int dir, const std::string& from, const std::string& to);

// Renames `name` in `dir` to a fresh staging name, returned; on failure nothing has moved.
OsResult<std::string> move_to_staging_name(int dir, const std::string& name);

// As move_to_staging_name, for a regular file that the caller means to delete or put back:
// the file is then held locked (asked without waiting, once it has left `name`), so that no
// sweep takes it meanwhile. `fd` is invalid where it could not be opened or locked.
OsResult<StagingFile> move_aside_held(int dir, const std::string& name);

// Takes a leftover away from the staging name `name` in `dir`: only a regular file there that
// nobody holds locked (asked without waiting), and only while its name still leads to the file
// that we hold locked ourselves. A directory, a link or anything else is left alone, as is a
// file that cannot be opened to be locked. Failures are ignored.
void sweep_staging_leftover(int dir, const std::string& name);

}  // namespace velmora

namespace velmora {

// Renames the staging name `staging` back to `name` in `dir`, only while nothing has `name`.
OsResult<void> move_back_from_staging_name(int dir, const std::string& staging, const std::string& name);

// Removes the name `name` in `dir` (unlinkat).
OsResult<void> remove_name_at(int dir, const std::string& name);

}  // namespace velmora

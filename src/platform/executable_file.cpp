/*
 * Classifies a path as an execvp search would. stat separates missing from failing. A regular-file
 * test and faccessat then decide whether the file may be run.
 */
#include "platform/executable_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_status.h"
#include "platform/os_errors.h"

namespace velmora {

OsResult<ExecutableCheck> check_executable(const std::filesystem::path& path) {
  auto info = status_of_path(path.native());
  if (!info) {
    switch (info.error().code()) {
      case ENOENT:
      case ENOTDIR:
      case ESTALE:
      case ENODEV:
      case ETIMEDOUT:
        return ExecutableCheck::Missing;
      case EACCES:
        return ExecutableCheck::NotExecutable;
      default:
        return std::unexpected(std::move(info.error()));
    }
  }
  if (!info->is_regular()) return ExecutableCheck::NotExecutable;
  // AT_EACCESS makes the check use the effective user and group IDs, which execve uses, instead of
  // the real ones.
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return ExecutableCheck::NotExecutable;
  return ExecutableCheck::Found;
}

bool longer_than_file_name_limit(std::string_view name) { return name.size() > kMaxNameLength; }

}  // namespace velmora

#include "platform/executable_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velmora {

OsResult<ExecutableCheck> check_executable(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    switch (errno) {
      case ENOENT:
      case ENOTDIR:
      case ESTALE:
      case ENODEV:
      case ETIMEDOUT:
        return ExecutableCheck::Missing;
      case EACCES:
        return ExecutableCheck::NotExecutable;
      default:
        return std::unexpected(IoError::from_errno(errno));
    }
  }
  if (!S_ISREG(info.st_mode)) return ExecutableCheck::NotExecutable;
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return ExecutableCheck::NotExecutable;
  return ExecutableCheck::Found;
}

bool longer_than_file_name_limit(std::string_view name) { return name.size() > NAME_MAX; }

}  // namespace velmora

#include "storage/create_dirs.h"

#include <sys/stat.h>

#include <cerrno>

#include "paths/paths.h"
#include "storage/file_queries.h"

namespace velmora {

Result<void> create_dir_all(const std::filesystem::path& path) {
  // mkdir would create the directory named by the text before the NUL instead.
  if (contains_nul(path)) return fail(CoreError::Io(nul_in_path_error()));
  if (path.empty() || names_directory(path)) return {};
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  if (errno != ENOENT) {
    const int error = errno;
    // Another thread may have created it in between.
    if (names_directory(path)) return {};
    return fail(CoreError::IoFromErrno(error));
  }
  const std::filesystem::path parent = path.parent_path();
  if (parent == path) return fail(CoreError::IoFromErrno(ENOENT));
  if (auto made = create_dir_all(parent); !made) return made;
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  const int error = errno;
  if (names_directory(path)) return {};
  return fail(CoreError::IoFromErrno(error));
}

}  // namespace velmora

#include "storage/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "paths/paths.h"
#include "platform/file_system.h"
#include "storage/open_within_root.h"

namespace velmora {

Result<UniqueFd> open_for_lock(const std::filesystem::path& joined, const std::filesystem::path& root,
                               bool* created) {
  OperationRoot operation_root(root);
  return open_for_lock(joined, operation_root, created);
}

Result<UniqueFd> open_for_lock(const std::filesystem::path& joined, OperationRoot& root, bool* created) {
  if (created != nullptr) *created = false;
  // The kernel would open (or create) the file named by the text before the NUL instead.
  if (contains_nul(joined)) return fail(CoreError::Io(nul_in_path_error()));
  for (;;) {
    struct stat st;
    if (::stat(joined.c_str(), &st) != 0) {
      if (auto made = create_dir_all(joined.parent_path()); !made) return fail(std::move(made.error()));
      return open_for_create_within_root(joined, root, O_RDWR, 0666, created);
    }
    auto existing = open_existing_for_lock(joined);
    if (existing) return std::move(*existing);
    // Removed since the metadata query: create it after all.
    if (!existing.error().is_not_found()) return fail(CoreError::Io(std::move(existing.error())));
  }
}

std::expected<UniqueFd, IoError> open_existing_for_lock(const std::filesystem::path& joined) {
  if (contains_nul(joined)) return std::unexpected(nul_in_path_error());
  for (;;) {
    const int fd = ::open(joined.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
}

Result<void> lock_whole_file(int fd, LockMode mode) {
  const int operation = mode == LockMode::Shared ? LOCK_SH : LOCK_EX;
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return fail(map_lock_error(IoError::from_errno(errno)));
  }
  return {};
}

CoreError map_lock_error(IoError error) {
  if (error.is_would_block()) return CoreError::LockConflict(error.display());
  return CoreError::Io(std::move(error));
}

}  // namespace velmora

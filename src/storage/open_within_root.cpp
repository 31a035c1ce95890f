#include "storage/open_within_root.h"

#include <fcntl.h>

#include <cerrno>

#include "paths/final_link.h"

namespace velmora {

namespace {

// How often a link may appear between the check and the open before we give up.
constexpr int kMaxRechecks = 8;

}  // namespace

Result<UniqueFd> open_for_create_within_root(const std::filesystem::path& joined, const std::filesystem::path& root,
                                             int flags, mode_t mode, bool* created) {
  OperationRoot operation_root(root);
  return open_for_create_within_root(joined, operation_root, flags, mode, created);
}

Result<UniqueFd> open_for_create_within_root(const std::filesystem::path& joined, OperationRoot& root, int flags,
                                             mode_t mode, bool* created) {
  for (int recheck = 0;;) {
    auto target = check_final_link_within_root(joined, root);
    if (!target) return fail(std::move(target.error()));
    // Create exclusively first, so that the caller knows for sure whether the file is its
    // own (and may be removed again); an existing one is then opened without O_CREAT.
    int fd = ::open(target->c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      if (created != nullptr) *created = true;
      return UniqueFd(fd);
    }
    if (errno == EEXIST) {
      fd = ::open(target->c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        if (created != nullptr) *created = false;
        return UniqueFd(fd);
      }
      // Removed again in between: create it after all.
      if (errno == ENOENT && recheck++ < kMaxRechecks) continue;
    }
    if (errno == EINTR) continue;
    if (errno == ELOOP && recheck++ < kMaxRechecks) continue;
    return fail(CoreError::IoFromErrno(errno));
  }
}

}  // namespace velmora

/*
 * Removes or checks a name only after comparing its device and inode with a known status, so a
 * name that now leads to another file is left alone.
 */
#include "platform/file_identity.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace velmora {

bool unlink_if_same_file(const std::filesystem::path& path, const FileStatus& expected) {
  const auto now = status_at(AT_FDCWD, path.native());
  if (!now || !now->same_file(expected)) return false;
  return ::unlink(path.c_str()) == 0;
}

bool name_leads_to(int dir, const std::string& name, int fd) {
  const auto by_name = status_at(dir, name);
  if (!by_name) return false;
  const auto held = status_of(fd);
  return held && by_name->same_file(*held);
}

OsResult<void> unlink_at_if_same(int dir, const std::string& name, const FileStatus& expected) {
  const auto now = status_at(dir, name);
  if (!now || !now->same_file(expected)) return {};
  // ENOENT means the name went away after the check, which counts as done.
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(IoError::from_errno(errno));
  return {};
}

}  // namespace velmora

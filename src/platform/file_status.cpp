/*
 * Fills a FileStatus from one fstat or fstatat call, by descriptor or by name. The by-name forms
 * differ only in whether fstatat follows a final symbolic link.
 */
#include "platform/file_status.h"

#include <fcntl.h>

#include <cerrno>

namespace velmora {

namespace {

OsResult<FileStatus> status_at_with(int dir, const char* name, int flags) {
  struct stat info;
  if (::fstatat(dir, name, &info, flags) != 0) return std::unexpected(IoError::from_errno(errno));
  return FileStatus(info);
}

}  // namespace

OsResult<FileStatus> status_of(int fd) {
  struct stat info;
  if (::fstat(fd, &info) != 0) return std::unexpected(IoError::from_errno(errno));
  return FileStatus(info);
}

OsResult<FileStatus> status_at(int dir, const std::string& name) {
  return status_at_with(dir, name.c_str(), AT_SYMLINK_NOFOLLOW);
}

OsResult<FileStatus> status_at_following(int dir, const std::string& name) {
  return status_at_with(dir, name.c_str(), 0);
}

// With AT_FDCWD a relative path resolves against the current directory, and flags 0 follow links.
OsResult<FileStatus> status_of_path(const std::string& path) { return status_at_with(AT_FDCWD, path.c_str(), 0); }

}  // namespace velmora

#include "platform/file_status.h"

#include <fcntl.h>

#include <cerrno>

namespace velmora {

namespace {

std::expected<struct stat, int> status_at_with(int dir, const std::string& name, int flags) {
  struct stat info;
  if (::fstatat(dir, name.c_str(), &info, flags) != 0) return std::unexpected(errno);
  return info;
}

}  // namespace

std::expected<struct stat, int> status_of(int fd) {
  struct stat info;
  if (::fstat(fd, &info) != 0) return std::unexpected(errno);
  return info;
}

std::expected<struct stat, int> status_at(int dir, const std::string& name) {
  return status_at_with(dir, name, AT_SYMLINK_NOFOLLOW);
}

std::expected<struct stat, int> status_at_following(int dir, const std::string& name) {
  return status_at_with(dir, name, 0);
}

}  // namespace velmora

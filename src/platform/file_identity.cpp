#include "platform/file_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velmora {

namespace {

FileIdentity identity_from(const struct stat& info) { return FileIdentity{info.st_dev, info.st_ino}; }

}  // namespace

std::optional<FileIdentity> identity_of(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  return identity_from(info);
}

bool unlink_if_same_file(const std::filesystem::path& path, const FileIdentity& expected) {
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0) return false;
  if (identity_from(now) != expected) return false;
  return ::unlink(path.c_str()) == 0;
}

bool name_leads_to(int dir, const std::string& name, int fd) {
  struct stat by_name;
  if (::fstatat(dir, name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) != 0) return false;
  const std::optional<FileIdentity> held = identity_of(fd);
  return held && identity_from(by_name) == *held;
}

int unlink_at_if_same(int dir, const std::string& name, const struct stat& expected) {
  struct stat now;
  if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || identity_from(now) != identity_from(expected)) {
    return 0;
  }
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return errno;
  return 0;
}

}  // namespace velmora

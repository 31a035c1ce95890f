#include "platform/file_identity.h"

#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace velmora

#include "platform/file_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd_io.h"
#include "platform/file_status.h"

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
  const auto by_name = status_at(dir, name);
  if (!by_name) return false;
  const auto held = status_of(fd);
  return held && same_inode(*by_name, *held);
}

int unlink_at_if_same(int dir, const std::string& name, const struct stat& expected) {
  const auto now = status_at(dir, name);
  if (!now || !same_inode(*now, expected)) return 0;
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return errno;
  return 0;
}

}  // namespace velmora

#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/fd_io.h"

namespace velmora {

std::expected<UniqueFd, int> open_for_reading_at(int dir, const std::string& name) {
  UniqueFd file(openat_retrying(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  if (!file.valid()) return std::unexpected(errno);
  return file;
}

std::expected<UniqueFd, int> create_new_file(const std::filesystem::path& path) {
  UniqueFd file(openat_retrying(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666));
  if (!file.valid()) return std::unexpected(errno);
  return file;
}

std::expected<std::size_t, IoError> regular_file_size(int fd) {
  struct stat info;
  if (::fstat(fd, &info) != 0) return std::unexpected(IoError::from_errno(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(not_regular_file_error());
  return static_cast<std::size_t>(info.st_size);
}

}  // namespace velmora

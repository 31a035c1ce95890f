/*
 * Opens existing files by name, relative to a directory or confined beneath a root, in one of
 * three access modes, and gives the size of an open regular file. The wrappers pass their flags to
 * openat_retrying or openat2_beneath; those going through ForkPrivateFd::open return fork-private
 * descriptors, the others plain UniqueFd ones.
 */
#include "platform/regular_file.h"

#include <fcntl.h>

#include <cerrno>

#include "platform/beneath.h"
#include "platform/fd_io.h"
#include "platform/file_status.h"

namespace velmora {

namespace {

int access_flags(OpenMode mode) {
  switch (mode) {
    case OpenMode::ReadOnly:
      return O_RDONLY;
    case OpenMode::WriteOnly:
      return O_WRONLY;
    case OpenMode::ReadWrite:
      return O_RDWR;
  }
  // Reached only for a value outside the enumerators, which falls back to read-only.
  return O_RDONLY;
}

// Opened as it stands: no link followed at the name, no wait on a FIFO, no controlling terminal.
constexpr int kAsItStands = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

}  // namespace

OsResult<ForkPrivateFd> open_existing_at(int dir, const std::string& name, OpenMode mode) {
  return ForkPrivateFd::open([&] { return openat_retrying(dir, name.c_str(), access_flags(mode) | kAsItStands); });
}

OsResult<ForkPrivateFd> open_existing_beneath(int root, const std::string& path, OpenMode mode) {
  return ForkPrivateFd::open([&] { return openat2_beneath(root, path.c_str(), access_flags(mode) | kAsItStands, 0); });
}

OsResult<UniqueFd> open_for_reading_at(int dir, const std::string& name) {
  return openat_retrying(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
}

OsResult<UniqueFd> create_new_file(const std::filesystem::path& path) {
  // O_EXCL fails on any existing name, a symbolic link included, and 0666 is trimmed by the umask.
  return openat_retrying(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
}

OsResult<std::size_t> regular_file_size(int fd) {
  auto status = status_of(fd);
  if (!status) return std::unexpected(std::move(status.error()));
  if (!status->is_regular()) return std::unexpected(not_regular_file_error());
  return status->size();
}

}  // namespace velmora

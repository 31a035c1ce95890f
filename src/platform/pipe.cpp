/*
 * Wraps the fork-private pipe pair as named ends and turns fcntl, read and write failures into
 * IoError. read_some and write_some retry only EINTR and return the first count of zero or more,
 * so a short read or write is the caller's to handle.
 */
#include "platform/pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace velmora {

OsResult<Pipe> make_pipe() {
  auto ends = make_fork_private_pipe();
  if (!ends) return std::unexpected(std::move(ends.error()));
  // Index 0 is the read end and 1 the write end, in the order pipe(2) returns them.
  return Pipe{std::move((*ends)[0]), std::move((*ends)[1])};
}

OsResult<void> set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

OsResult<std::size_t> read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(fd, buffer, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
}

OsResult<std::size_t> write_some(int fd, std::string_view bytes) {
  for (;;) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written >= 0) return static_cast<std::size_t>(written);
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
}

}  // namespace velmora

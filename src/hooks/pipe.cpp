#include "hooks/pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace velmora {

namespace {

// Moves a descriptor off the standard stream numbers (only possible when the
// process runs with one of them closed).
Result<UniqueFd> above_standard_streams(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fail(CoreError::IoFromErrno(errno));
  return UniqueFd(moved);
}

}  // namespace

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(CoreError::IoFromErrno(errno));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  auto read_moved = above_standard_streams(std::move(read_end));
  if (!read_moved) return fail(read_moved.error());
  auto write_moved = above_standard_streams(std::move(write_end));
  if (!write_moved) return fail(write_moved.error());
  return Pipe{std::move(*read_moved), std::move(*write_moved)};
}

Result<void> set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail(CoreError::IoFromErrno(errno));
  return {};
}

}  // namespace velmora

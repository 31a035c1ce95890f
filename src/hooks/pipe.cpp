/*
 * Gives a run its pipe from the fork-private pair, element 0 as read end and 1 as write end, and
 * makes descriptors non-blocking.
 */
#include "hooks/pipe.h"

#include <fcntl.h>

#include <cerrno>

namespace velmora {

Result<Pipe> make_pipe() {
  auto ends = make_fork_private_pipe();
  if (!ends) return fail(ends.error());
  return Pipe{std::move((*ends)[0]), std::move((*ends)[1])};
}

Result<void> set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  // F_GETFL reads the current flags first, so adding O_NONBLOCK keeps the others; either call's
  // errno becomes the error.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail(CoreError::IoFromErrno(errno));
  return {};
}

}  // namespace velmora

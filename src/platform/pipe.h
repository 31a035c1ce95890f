// Pipes between us and a process we start, and the single reads and writes on their ends.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/fork_private_fd.h"
#include "platform/os_result.h"

namespace velmora {

struct Pipe {
  ForkPrivateFd read;
  ForkPrivateFd write;
};

// Both ends close-on-exec, so a process started by any thread inherits neither unless it is
// mapped onto a standard stream explicitly, and closed in a child made by fork(), so that no
// other process holds a run's pipe open. Neither end is 0, 1 or 2, so mapping the ends onto
// the standard streams can never clobber one another.
OsResult<Pipe> make_pipe();

// Switches a descriptor to non-blocking mode (affects its open file description).
OsResult<void> set_nonblocking(int fd);

// One read(2) into `buffer`, retried after a signal: the number of bytes read (0 at the end of
// the stream), or the error (EAGAIN included: the caller decides what it means to it).
OsResult<std::size_t> read_some(int fd, char* buffer, std::size_t size);

// One write(2) of `bytes`: the number of bytes written, or the error (as read_some).
OsResult<std::size_t> write_some(int fd, std::string_view bytes);

}  // namespace velmora

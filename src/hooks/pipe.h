// The pipes that connect a hook process.
#pragma once

#include "error/core_error.h"
#include "platform/fork_private_fd.h"

namespace velmora {

struct Pipe {
  ForkPrivateFd read;
  ForkPrivateFd write;
};

// Both ends close-on-exec, so a process started by any thread inherits neither unless it is
// mapped onto a standard stream explicitly, and closed in a child made by fork(), so that no
// other process holds a run's pipe open. Neither end is 0, 1 or 2, so mapping the ends onto
// the standard streams can never clobber one another.
Result<Pipe> make_pipe();

// Switches a descriptor to non-blocking mode (affects its open file description).
Result<void> set_nonblocking(int fd);

}  // namespace velmora

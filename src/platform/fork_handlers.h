// What a process does around fork(): handlers that run in it, and the descriptors a child gives up.
#pragma once

#include "platform/os_result.h"
#include "platform/unique_fd.h"

namespace velmora {

// Where a part's fork handlers run among the others'. Before a fork the prepare handlers run
// from the highest level to the lowest, and within a level from the last registered to the
// first; after it the parent's and the child's run the other way round: lowest level first,
// within a level in the order of registration (as pthread_atfork runs handlers registered in
// that order). So a prepare handler may take locks whose holders go on to wait for a lower
// level (a thread holding a pool's lock may open a fork-private descriptor), and a child
// handler finds the levels below it already set right (fork-private descriptors are closed
// before the deferred closer forgets its queue of them).
enum class ForkLevel {
  kDescriptors,    // the fork-private descriptors: held off last, closed first in the child
  kPlatform,       // platform's other state (the deferred closer, what is known of the process ids)
  kAbovePlatform,  // the state of the layers above platform (connection pools)
};

// Registers `prepare` to run in the parent before every fork(), `in_parent` after it in the
// parent and `in_child` in the child, at `level`; any of them may be null. Handlers stay for
// the life of the process; a fork that is under way when they are registered runs none of
// them. Nothing, or the error when they cannot be registered (the one pthread_atfork
// registration that runs them all failed, or too many have been registered).
OsResult<void> register_fork_handlers(void (*prepare)(), void (*in_parent)(), void (*in_child)(),
                                      ForkLevel level = ForkLevel::kAbovePlatform);

// /dev/null opened for reading and writing, close-on-exec; invalid when it cannot be opened.
UniqueFd open_null_device();

// Makes `fd` a descriptor of `null_device` (close-on-exec), so that whatever it led to stays the
// parent's alone and a later write through it fails instead of reaching a file; closes `fd` when
// that cannot be done.
void retire_inherited_descriptor(int fd, const UniqueFd& null_device);

}  // namespace velmora

// What a process does around fork(): handlers that run in it, and the descriptors a child gives up.
#pragma once

#include "platform/unique_fd.h"

namespace velmora {

// Registers `prepare` to run in the parent before every fork(), `in_parent` after it in the parent
// and `in_child` in the child (pthread_atfork). Returns 0, or the error number when the handlers
// cannot be registered.
int register_fork_handlers(void (*prepare)(), void (*in_parent)(), void (*in_child)());

// /dev/null opened for reading and writing, close-on-exec; invalid when it cannot be opened.
UniqueFd open_null_device();

// Makes `fd` a descriptor of `null_device` (close-on-exec), so that whatever it led to stays the
// parent's alone and a later write through it fails instead of reaching a file; closes `fd` when
// that cannot be done.
void retire_inherited_descriptor(int fd, const UniqueFd& null_device);

}  // namespace velmora

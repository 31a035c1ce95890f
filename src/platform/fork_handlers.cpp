#include "platform/fork_handlers.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace velmora {

int register_fork_handlers(void (*prepare)(), void (*in_parent)(), void (*in_child)()) {
  return pthread_atfork(prepare, in_parent, in_child);
}

UniqueFd open_null_device() { return UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC)); }

void retire_inherited_descriptor(int fd, const UniqueFd& null_device) {
  if (fd < 0) return;
  if (!null_device.valid() || ::dup3(null_device.get(), fd, O_CLOEXEC) < 0) ::close(fd);
}

}  // namespace velmora

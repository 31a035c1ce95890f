/*
 * Blocks signals first, then loops on pause(), so any return just sleeps again.
 */
#include "platform/park_thread.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace velmora {

void park_this_thread() {
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) ::pause();
}

}  // namespace velmora

// Closing the last descriptors of replaced files off the caller's path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/fork_private_fd.h"

namespace velmora {

// Hands `fd` (and `other`) to a closer thread, which closes it soon. Closing the last descriptor of a file
// that no name leads to any more frees its blocks, which some file systems do in the closing
// task, waiting for the disk (ext4 without a journal, mounted with `discard`, waits for a
// synchronous discard). The caller must hold no lock through it. When the closer's queue is
// full (or the thread cannot be started) it is closed here and now. The queue never reaches a
// child made by fork(): its descriptors are fork-private, and the child starts with an empty
// queue.
void close_later(ForkPrivateFd fd, ForkPrivateFd other = {});

// Waits until every descriptor handed over so far is closed, and says whether any was still
// waiting: a write that ran out of space tries once more after the replaced files are freed.
bool wait_for_deferred_closes();

// How many batches of handed-over descriptors the closer has closed so far: a caller that saw
// it change knows that space may have been freed meanwhile.
std::uint64_t deferred_close_rounds();

// How many descriptors a full queue holds.
inline constexpr std::size_t kDeferredCloseQueue = 64;

}  // namespace velmora

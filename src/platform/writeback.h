// Asking the kernel to start writing a file's data to its disk, without waiting for it.
#pragma once

namespace velmora {

// Starts writeback of every dirty page of `fd` (sync_file_range with SYNC_FILE_RANGE_WRITE) and
// returns at once. A file that is about to take a name gets its blocks allocated and queued
// first, so that a journal commit of the name after a power loss finds the data written, not
// an empty or cut file. Errors are ignored (a pipe or a file system without the call): the
// name is given all the same.
void start_writeback(int fd);

}  // namespace velmora

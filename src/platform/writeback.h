// Starting the write of a file's dirty pages to the disk, without waiting for it.
#pragma once

namespace velmora {

// Starts writeback of the whole file (sync_file_range with SYNC_FILE_RANGE_WRITE) and returns
// at once; errors are ignored. Called on a new file before it takes a name, so that the blocks
// of its text are allocated before the rename (or exchange, or link) reaches the journal: a
// power loss then leaves the old text or the new one, never an empty file.
void start_writeback(int fd);

}  // namespace velmora

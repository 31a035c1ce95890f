/*
 * Starts the kernel writing back the whole file's dirty pages; offset 0 with length 0 reaches the
 * end of the file.
 */
#include "platform/writeback.h"

#include <fcntl.h>

namespace velmora {

void start_writeback(int fd) { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

}  // namespace velmora

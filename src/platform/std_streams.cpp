#include "platform/std_streams.h"

#include <unistd.h>

#include "platform/fd_io.h"

namespace velmora {

// Nothing is reported: there is nowhere left to report a failure to write these.
void write_stdout(std::string_view text) { (void)write_all(STDOUT_FILENO, text); }
void write_stderr(std::string_view text) { (void)write_all(STDERR_FILENO, text); }

}  // namespace velmora

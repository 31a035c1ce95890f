// Direct writes to the process's standard streams, bypassing Python's sys.stdout/sys.stderr.
#pragma once

#include <string_view>

namespace velmora {

// One write(2) of the whole text (retried for partial writes); failures are ignored.
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

}  // namespace velmora

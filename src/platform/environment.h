// The process environment, read once into a value of our own.
#pragma once

#include <string>
#include <vector>

namespace velmora {

// A copy of the process environment as it is now ("NAME=value" entries). Reads `environ`,
// which other threads may replace at any moment (Python's os.environ reallocates it): the
// caller makes sure that nothing changes the environment meanwhile (the extension module
// calls this with the interpreter lock held). Hook runs use such a copy, never `environ`.
std::vector<std::string> capture_process_environment();

}  // namespace velmora

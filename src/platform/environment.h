// The process environment, read once into a value of our own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// A copy of the process environment as it is now ("NAME=value" entries). Reads `environ`,
// which other threads may replace at any moment (Python's os.environ reallocates it): the
// caller makes sure that nothing changes the environment meanwhile (the extension module
// calls this with the interpreter lock held). Hook runs use such a copy, never `environ`.
std::vector<std::string> capture_process_environment();

// True when the entry "NAME=value" is one of the variable `name`.
bool entry_names_variable(std::string_view entry, std::string_view name);

// The value of `name` in a list of "NAME=value" entries (the first entry of that name, as
// getenv finds it); absent when there is none.
std::optional<std::string_view> variable_in(const std::vector<std::string>& entries, std::string_view name);

}  // namespace velmora

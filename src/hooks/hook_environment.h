// The environment a hook process starts with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// The calling process's environment as it is now, with WS_HOOK and WS_PATH set
// to the given values (replacing any variables of the same names). Entries are
// "NAME=value".
std::vector<std::string> hook_environment(std::string_view hook_name, std::string_view path);

}  // namespace velmora

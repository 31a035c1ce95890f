// The environment a hook process starts with, made from a copy of ours (platform/environment.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// `base` with WS_HOOK and WS_PATH set to the given values (replacing any entries of the
// same names).
std::vector<std::string> hook_environment(const std::vector<std::string>& base, std::string_view hook_name,
                                          std::string_view path);

}  // namespace velmora

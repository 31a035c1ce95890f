// The environment a hook process starts with, made from a copy of ours (platform/environment.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// `base` with WS_HOOK and WS_PATH set to the given values (replacing any entries of the
// same names).
std::vector<std::string> hook_environment(const std::vector<std::string>& base, std::string_view hook_name,
                                          std::string_view path);

// The value of `name` in a list of "NAME=value" entries (the first entry of that name, as
// getenv finds it); absent when there is none.
std::optional<std::string_view> find_variable(const std::vector<std::string>& entries, std::string_view name);

}  // namespace velmora

/*
 * Builds a hook's environment from a captured copy of ours. Every entry is kept except those
 * naming WS_HOOK or WS_PATH, and these two are then appended with the hook name and the caller's
 * path.
 */
#include "hooks/hook_environment.h"

#include "platform/environment.h"

namespace velmora {

std::vector<std::string> hook_environment(const std::vector<std::string>& base, std::string_view hook_name,
                                          std::string_view path) {
  std::vector<std::string> entries;
  entries.reserve(base.size() + 2);
  for (const std::string& entry : base) {
    if (entry_names_variable(entry, "WS_HOOK") || entry_names_variable(entry, "WS_PATH")) continue;
    entries.push_back(entry);
  }
  entries.push_back("WS_HOOK=" + std::string(hook_name));
  entries.push_back("WS_PATH=" + std::string(path));
  return entries;
}

}  // namespace velmora

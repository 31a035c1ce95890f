#include "hooks/hook_environment.h"

#include <unistd.h>

namespace velmora {

namespace {

bool names_variable(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

}  // namespace

std::vector<std::string> hook_environment(std::string_view hook_name, std::string_view path) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (names_variable(text, "WS_HOOK") || names_variable(text, "WS_PATH")) continue;
    entries.emplace_back(text);
  }
  entries.push_back("WS_HOOK=" + std::string(hook_name));
  entries.push_back("WS_PATH=" + std::string(path));
  return entries;
}

}  // namespace velmora

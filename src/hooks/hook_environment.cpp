#include "hooks/hook_environment.h"

namespace velmora {

namespace {

bool names_variable(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

}  // namespace

std::vector<std::string> hook_environment(const std::vector<std::string>& base, std::string_view hook_name,
                                          std::string_view path) {
  std::vector<std::string> entries;
  entries.reserve(base.size() + 2);
  for (const std::string& entry : base) {
    if (names_variable(entry, "WS_HOOK") || names_variable(entry, "WS_PATH")) continue;
    entries.push_back(entry);
  }
  entries.push_back("WS_HOOK=" + std::string(hook_name));
  entries.push_back("WS_PATH=" + std::string(path));
  return entries;
}

std::optional<std::string_view> find_variable(const std::vector<std::string>& entries, std::string_view name) {
  for (const std::string& entry : entries) {
    if (names_variable(entry, name)) return std::string_view(entry).substr(name.size() + 1);
  }
  return std::nullopt;
}

}  // namespace velmora

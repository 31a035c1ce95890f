/*
 * Copies the process environment into owned strings, then looks variables up in such a copy by
 * exact name without touching environ again.
 */
#include "platform/environment.h"

#include <unistd.h>

namespace velmora {

std::vector<std::string> capture_process_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

bool entry_names_variable(std::string_view entry, std::string_view name) {
  // The size test keeps entry[name.size()] in range: for name "TZ", "TZ=UTC" matches, while
  // "TZX=1" and "TZ" do not.
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

std::optional<std::string_view> variable_in(const std::vector<std::string>& entries, std::string_view name) {
  for (const std::string& entry : entries) {
    if (entry_names_variable(entry, name)) return std::string_view(entry).substr(name.size() + 1);
  }
  return std::nullopt;
}

}  // namespace velmora

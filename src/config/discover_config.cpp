/*
 * Picks the configuration file to load. A VELMORA_CONFIG value that is valid UTF-8 decides alone:
 * if it names no regular file the search fails, with no fallback to the working directory. A
 * non-UTF-8 value is treated as unset, and only then is config.yaml in the current directory
 * tried.
 */
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "util/text.h"

namespace velmora {

Result<Config> discover_config() {
  // A value that is not valid UTF-8 counts as unset.
  const std::vector<std::string> environment = capture_process_environment();
  const std::optional<std::string_view> named = variable_in(environment, "VELMORA_CONFIG");
  if (named && is_valid_utf8(*named)) {
    const std::filesystem::path path(*named);
    if (names_regular_file(path)) return load_config(path);
    return fail(CoreError::Message("VELMORA_CONFIG points to non-existent file: " + std::string(*named)));
  }
  auto cwd = current_directory();
  if (!cwd) return fail(CoreError::Io(std::move(cwd.error())));
  const std::filesystem::path candidate = *cwd / "config.yaml";
  if (names_regular_file(candidate)) return load_config(candidate);
  return fail(CoreError::Message("config not found: set VELMORA_CONFIG or place config.yaml in cwd (" +
                                 path_display(candidate) + ")"));
}

}  // namespace velmora

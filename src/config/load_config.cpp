/*
 * Loads one configuration file in a fixed order: read it as UTF-8 text, parse it into raw records,
 * validate the backend relative to the file's directory, then validate any hooks. The first
 * failure is returned. Read and parse errors are prefixed with the file's path, while validation
 * errors pass through unchanged.
 */
#include "config/config.h"
#include "config/raw_config.h"
#include "config/validate.h"
#include "platform/file_system.h"
#include "platform/std_streams.h"
#include "util/text.h"

namespace velmora {

namespace {

constexpr std::string_view kNoReadHookWarning =
    "warning: hooks.read is not configured; read operations will see physical content while writes may be "
    "transformed\n";
constexpr std::string_view kNoWriteHookWarning =
    "warning: hooks.write is not configured; write operations will store logical content while reads may be "
    "transformed\n";

// Read before write; at least one must be configured. Warns when only one is.
Result<HooksConfig> validate_hooks(RawHooks raw) {
  HooksConfig hooks;
  if (raw.read) {
    auto read = validate_hook_command(std::move(*raw.read), "hooks.read");
    if (!read) return fail(std::move(read.error()));
    hooks.read = std::move(*read);
  }
  if (raw.write) {
    auto write = validate_hook_command(std::move(*raw.write), "hooks.write");
    if (!write) return fail(std::move(write.error()));
    hooks.write = std::move(*write);
  }
  // A hooks block holding neither command is an error. One command alone is accepted with a
  // warning on stderr, and with both present nothing is printed.
  if (!hooks.read && !hooks.write) {
    return fail(CoreError::Message("hooks block is present but neither hooks.read nor hooks.write is configured"));
  }
  if (!hooks.read) {
    write_stderr(kNoReadHookWarning);
  } else if (!hooks.write) {
    write_stderr(kNoWriteHookWarning);
  }
  return hooks;
}

}  // namespace

Result<Config> load_config(const std::filesystem::path& path) {
  auto text = read_utf8_file(path);
  if (!text) {
    return fail(CoreError::Message("failed to read config " + path_display(path) + ": " + text.error().display()));
  }
  auto raw = read_raw_config(*text);
  // The parse error is already the complete message text, so it is appended as it stands.
  if (!raw) return fail(CoreError::Message("failed to parse config " + path_display(path) + ": " + raw.error()));

  // A bare file name has an empty parent: relative directories then resolve
  // against the current directory, where that file lies.
  const std::filesystem::path base_dir = path.has_relative_path() ? path.parent_path() : std::filesystem::path(".");
  auto backend = validate_backend(std::move(raw->backend), base_dir, path);
  if (!backend) return fail(std::move(backend.error()));

  std::optional<HooksConfig> hooks;
  // Hooks are checked only after the backend, so when both are wrong the backend's error is the
  // one reported.
  if (raw->hooks) {
    auto validated = validate_hooks(std::move(*raw->hooks));
    if (!validated) return fail(std::move(validated.error()));
    hooks = std::move(*validated);
  }
  // config_path keeps the path exactly as it was passed in, not canonicalised.
  return Config{path, std::move(*backend), std::move(hooks)};
}

}  // namespace velmora

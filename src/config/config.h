// The validated configuration of a workspace, and how it is loaded and found.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "error/core_error.h"

namespace velmora {

struct FileBackendConfig {
  std::filesystem::path workspace_dir;  // canonical
  std::string metadata_suffix;
};

struct MysqlBackendConfig {
  std::string host;
  std::uint16_t port = 3306;
  std::string user;
  std::string password;
  std::string database;
};

using BackendConfig = std::variant<FileBackendConfig, MysqlBackendConfig>;

// How long a hook may run when its command sets no timeout_ms.
inline constexpr std::uint64_t kDefaultHookTimeoutMs = 30000;

struct HookCommand {
  std::vector<std::string> argv;  // at least one element
  std::uint64_t timeout_ms = kDefaultHookTimeoutMs;
};

struct HooksConfig {
  std::optional<HookCommand> read;
  std::optional<HookCommand> write;
};

struct Config {
  std::filesystem::path config_path;  // exactly as given or found
  BackendConfig backend;
  std::optional<HooksConfig> hooks;
};

Result<Config> load_config(const std::filesystem::path& path);
// The config named by VELMORA_CONFIG, else config.yaml in the working directory. Reads a copy
// of the process environment (capture_process_environment), so the caller keeps the
// environment unchanged meanwhile (the extension module calls it with the interpreter lock held).
Result<Config> discover_config();

}  // namespace velmora

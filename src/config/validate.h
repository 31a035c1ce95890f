// Checks that turn raw records into the validated configuration.
#pragma once

#include <filesystem>
#include <string_view>

#include "config/config.h"
#include "config/raw_config.h"
#include "error/core_error.h"

namespace velmora {

// A relative workspace_dir is joined to `base_dir` as written (not normalised),
// then canonicalised; the directory must exist and accept a new file.
Result<BackendConfig> validate_file_backend(RawFileBackend raw, const std::filesystem::path& base_dir,
                                            const std::filesystem::path& config_path);

// Never connects: only the record's own values are checked.
Result<BackendConfig> validate_mysql_backend(RawMysqlBackend raw);

// The record that the file names, checked by validate_file_backend or validate_mysql_backend,
// whether it stands under a `backend` key or at the top level.
Result<BackendConfig> validate_backend(RawBackend raw, const std::filesystem::path& base_dir,
                                       const std::filesystem::path& config_path);

// `label` ("hooks.read" or "hooks.write") starts the messages.
Result<HookCommand> validate_hook_command(RawHookCommand raw, std::string_view label);

}  // namespace velmora

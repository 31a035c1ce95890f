// Runs one hook command over one text: content on stdin, the transformed text from stdout.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "config/config.h"
#include "error/core_error.h"

namespace velmora {

struct HookContext {
  std::string_view hook_name;         // "read" or "write"
  std::string_view path;              // the caller's path, unchanged
  std::filesystem::path working_dir;  // where the process runs
};

// Every failure is a Message.
Result<std::string> run_hook(const HookCommand& command, std::string_view input, const HookContext& context);

}  // namespace velmora

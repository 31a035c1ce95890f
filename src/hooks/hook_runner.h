// Runs one hook command over one text: content on stdin, the transformed text from stdout.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "error/core_error.h"

namespace velmora {

struct HookContext {
  std::string_view hook_name;         // "read" or "write"
  std::string_view path;              // the caller's path, unchanged
  std::filesystem::path working_dir;  // where the process runs
  // Taken from the process beforehand (see hook_launch.h): a run reads nothing of the
  // process environment itself.
  const std::vector<std::string>& environment;  // the caller's environment, without WS_HOOK/WS_PATH
  const Result<std::string>& program;           // argv[0] as find_program found it
};

// Every failure is a Message. The process runs in a process group of its own, with exactly
// the three standard streams open; a time-out or a failed input kills the whole group.
Result<std::string> run_hook(const HookCommand& command, std::string_view input, const HookContext& context);

}  // namespace velmora

// Runs one hook command over one text: content on stdin, the transformed text from stdout.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "error/core_error.h"
#include "platform/call_interruption.h"

namespace velmora {

struct HookContext {
  std::string_view hook_name;         // "read" or "write"
  std::string_view path;              // the caller's path, unchanged
  std::filesystem::path working_dir;  // where the process runs
  // Taken from the process beforehand (see hook_launch.h): a run reads nothing of the
  // process environment itself.
  const std::vector<std::string>& environment;  // the caller's environment, without WS_HOOK/WS_PATH
  const Result<std::string>& program;           // argv[0] as find_program found it
  CallInterruption* interruption = nullptr;     // asked while the run waits on the process
};

// The error of a run that its interruption ended; the host reports its own reason instead.
inline constexpr const char* kHookInterruptedMessage = "hook command interrupted";

// Every failure is a Message. The process runs in a process group of its own, with exactly
// the three standard streams open; a time-out, a failed input or an interruption kills the
// whole group. The run ends within the time-out whatever other processes hold: its pipes are
// closed in children made by fork(), and giving up wakes the waiter thread explicitly.
Result<std::string> run_hook(const HookCommand& command, std::string_view input, const HookContext& context);

}  // namespace velmora

// Starting a hook process with its three standard streams piped to us.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "error/core_error.h"
#include "hooks/pipe.h"

namespace velmora {

// A started process and our ends of its pipes (all close-on-exec, non-blocking).
// The process itself is not owned here: the caller puts `pid` into a ChildSlot.
struct HookProcess {
  pid_t pid = -1;
  UniqueFd stdin_write;
  UniqueFd stdout_read;
  UniqueFd stderr_read;
};

// Starts argv[0] (a bare name is looked up on PATH) with the other elements as
// arguments, in `working_dir`, with exactly `environment`. Every failure,
// including a program that cannot be executed, is kind Io with the OS error.
Result<HookProcess> spawn_hook_process(const std::vector<std::string>& argv, const std::filesystem::path& working_dir,
                                       const std::vector<std::string>& environment);

}  // namespace velmora

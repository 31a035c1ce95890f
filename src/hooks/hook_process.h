// Starting a hook process with its three standard streams piped to us.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "error/core_error.h"
#include "platform/group_watcher.h"
#include "platform/pipe.h"

namespace velmora {

// A started process, its group's registration with the watcher, and our ends of its pipes
// (all close-on-exec, non-blocking). The process itself is not owned here: the caller puts
// `pid` and `watched` into a ChildSlot.
struct HookProcess {
  pid_t pid = -1;
  WatchedProcessGroup watched;
  ForkPrivateFd stdin_write;
  ForkPrivateFd stdout_read;
  ForkPrivateFd stderr_read;
};

// Starts `program` (found beforehand, see find_program; a relative one is taken from
// `working_dir`) with `argv` as its argument vector, in `working_dir`, with exactly
// `environment` and exactly three descriptors (the pipes as stdin, stdout and stderr), as
// the leader of a new session and process group, without a controlling terminal. The group
// is registered with the watcher, which kills it should this process end while it runs, or
// should it run past `deadline` (and a short grace). Every failure, including a program that
// cannot be executed or a watcher that cannot be started, is kind Io with the OS error.
Result<HookProcess> spawn_hook_process(const std::string& program, const std::vector<std::string>& argv,
                                       const std::filesystem::path& working_dir,
                                       const std::vector<std::string>& environment,
                                       std::chrono::steady_clock::time_point deadline);

}  // namespace velmora

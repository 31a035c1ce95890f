// What the hooks of one call take from the calling process, prepared before the call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "error/core_error.h"
#include "platform/call_interruption.h"

namespace velmora {

// The process environment and the programs of the configured hooks, taken at one moment
// where reading the process environment is safe (the extension module: with the
// interpreter lock held, before it lets go of it). Hook runs use this and never read the
// environment themselves, so another thread that changes it cannot pull it from under them.
struct HookLaunch {
  std::vector<std::string> environment;             // "NAME=value", without WS_HOOK/WS_PATH added
  std::optional<Result<std::string>> read_program;  // present when a read hook is configured
  std::optional<Result<std::string>> write_program;
  // Asked while a hook of the call runs; none: the run waits for its end or its time-out.
  CallInterruption* interruption = nullptr;
};

// The hooks that one call may run: a read runs the read hook, a write the write hook and,
// with a range, the read hook too (it splices into the text that a read would return).
struct HooksRun {
  bool read = true;
  bool write = true;
};

// Reads the process environment now and finds the program of each configured hook that
// `runs` names on its PATH, relative entries taken from `working_dir` (the search queries the
// file system, so a call looks up only what it may run). A program that cannot be found is
// kept as its error, reported only when that hook is about to run.
HookLaunch prepare_hook_launch(const std::optional<HookCommand>& read_hook,
                               const std::optional<HookCommand>& write_hook, const std::filesystem::path& working_dir,
                               HooksRun runs = {});

}  // namespace velmora

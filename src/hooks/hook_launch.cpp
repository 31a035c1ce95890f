/*
 * Prepares, before a call, the environment snapshot and the resolved programs for the read and
 * write hooks that the call may run. program_of resolves a hook's argv[0] through find_program
 * against the captured environment, and yields nothing when no hook is configured.
 */
#include "hooks/hook_launch.h"

#include "hooks/hook_environment.h"
#include "hooks/program_search.h"
#include "platform/environment.h"

namespace velmora {

namespace {

std::optional<Result<std::string>> program_of(const std::optional<HookCommand>& hook,
                                              const std::vector<std::string>& environment,
                                              const std::filesystem::path& working_dir) {
  if (!hook) return std::nullopt;
  // Configuration validation guarantees a non-empty argument vector.
  return find_program(hook->argv.empty() ? std::string_view() : std::string_view(hook->argv.front()), environment,
                      working_dir);
}

}  // namespace

HookLaunch prepare_hook_launch(const std::optional<HookCommand>& read_hook,
                               const std::optional<HookCommand>& write_hook, const std::filesystem::path& working_dir,
                               HooksRun runs) {
  HookLaunch launch;
  launch.environment = capture_process_environment();
  // A hook left out of runs keeps its program unset even when it is configured, so no search is
  // done for it.
  if (runs.read) launch.read_program = program_of(read_hook, launch.environment, working_dir);
  if (runs.write) launch.write_program = program_of(write_hook, launch.environment, working_dir);
  return launch;
}

}  // namespace velmora

#include "hooks/hook_process.h"

#include <cerrno>
#include <string_view>

#include "platform/process.h"

namespace velmora {

namespace {

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// C strings cannot carry a NUL: such a text cannot reach the process.
bool any_has_nul(const std::vector<std::string>& texts) {
  for (const auto& text : texts) {
    if (has_nul(text)) return true;
  }
  return false;
}

}  // namespace

Result<HookProcess> spawn_hook_process(const std::string& program, const std::vector<std::string>& argv,
                                       const std::filesystem::path& working_dir,
                                       const std::vector<std::string>& environment,
                                       std::chrono::steady_clock::time_point deadline) {
  if (argv.empty() || has_nul(program) || any_has_nul(argv) || any_has_nul(environment) ||
      has_nul(working_dir.native())) {
    return fail(CoreError::IoFromErrno(EINVAL));
  }

  auto input = make_pipe();
  if (!input) return fail(CoreError::Io(std::move(input.error())));
  auto output = make_pipe();
  if (!output) return fail(CoreError::Io(std::move(output.error())));
  auto errors = make_pipe();
  if (!errors) return fail(CoreError::Io(std::move(errors.error())));
  // Only our ends become non-blocking: each end is its own open file description.
  for (int fd : {input->write.get(), output->read.get(), errors->read.get()}) {
    if (auto made = set_nonblocking(fd); !made) return fail(CoreError::Io(std::move(made.error())));
  }

  // Before the start: a process that could outlive us is never started.
  if (auto started = start_group_watcher(); !started) return fail(CoreError::Io(std::move(started.error())));
  const SpawnRequest request{
      program, argv, working_dir, environment, input->read.get(), output->write.get(), errors->write.get()};
  auto pid = spawn_process(request);
  if (!pid) return fail(CoreError::Io(std::move(pid.error())));
  auto watched = WatchedProcessGroup::watch(*pid, deadline);
  if (!watched) {
    kill_process_and_group(*pid);
    (void)reap_process(*pid);
    return fail(CoreError::Io(std::move(watched.error())));
  }
  // The child's ends close here with `input.read`, `output.write` and `errors.write`.
  return HookProcess{*pid, std::move(*watched), std::move(input->write), std::move(output->read),
                     std::move(errors->read)};
}

}  // namespace velmora

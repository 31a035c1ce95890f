#include "storage/hooked_backend.h"

#include "hooks/hook_runner.h"
#include "hooks/program_search.h"

namespace velmora {

HookedBackend::HookedBackend(std::filesystem::path working_dir, std::optional<HookCommand> read_hook,
                             std::optional<HookCommand> write_hook, Backend inner)
    : working_dir_(std::move(working_dir)),
      read_(std::move(read_hook)),
      write_(std::move(write_hook)),
      inner_(std::move(inner)) {}

HookLaunch HookedBackend::prepare_launch(HooksRun runs) const {
  return prepare_hook_launch(read_, write_, working_dir_, runs);
}

Result<std::string> HookedBackend::run(const HookCommand& hook, const std::optional<Result<std::string>>& program,
                                       std::string_view text, std::string_view hook_name, std::string_view path,
                                       const HookLaunch& launch) const {
  if (program) {
    return run_hook(hook, text,
                    HookContext{hook_name, path, working_dir_, launch.environment, *program, launch.interruption});
  }
  // A launch prepared without this hook: search its captured environment now.
  const Result<std::string> found = find_program(
      hook.argv.empty() ? std::string_view() : std::string_view(hook.argv.front()), launch.environment, working_dir_);
  return run_hook(hook, text,
                  HookContext{hook_name, path, working_dir_, launch.environment, found, launch.interruption});
}

Result<std::string> HookedBackend::read(std::string_view path, const std::optional<std::vector<LineRange>>& ranges,
                                        bool skip_hooks, const HookLaunch* launch, Utf8Check check) const {
  if (skip_hooks) return inner_.read(path, ranges, true, nullptr, check);
  auto stored = inner_.read(path, std::nullopt, true);
  if (!stored) return stored;
  Result<std::string> logical = std::move(stored);
  if (read_) {
    std::optional<HookLaunch> prepared_here;
    if (launch == nullptr) launch = &prepared_here.emplace(prepare_launch());
    logical = run(*read_, launch->read_program, *logical, "read", path, *launch);
  }
  if (!logical || !ranges) return logical;
  return extract_ranges(*logical, *ranges);
}

Result<void> HookedBackend::write(std::string_view path, const std::optional<LineRange>& range,
                                  std::string_view content, std::string_view created_by, std::string_view desc,
                                  bool skip_hooks, const HookLaunch* launch) const {
  if (skip_hooks) return inner_.write(path, range, content, created_by, desc, true);
  std::optional<HookLaunch> prepared_here;
  if (launch == nullptr) launch = &prepared_here.emplace(prepare_launch());
  if (!range) {
    if (!write_) return inner_.write(path, std::nullopt, content, created_by, desc, true);
    auto to_store = run(*write_, launch->write_program, content, "write", path, *launch);
    if (!to_store) return fail(to_store.error());
    return inner_.write(path, std::nullopt, *to_store, created_by, desc, true);
  }
  // Ranges count lines of the logical text, so splice into what a read would return.
  // A file that does not exist yet reads back as the empty text. The read and the final
  // write are two calls of the store, each under its own lock, with the hooks run between
  // them and no lock held: a write to the same file that lands in between is lost, replaced
  // by the text spliced from what was read before it.
  auto stored = inner_.read(path, std::nullopt, true);
  if (!stored && stored.error().kind() != ErrorKind::NotFound) return fail(stored.error());
  Result<std::string> current = stored ? std::move(stored) : Result<std::string>(std::string());
  if (read_) current = run(*read_, launch->read_program, *current, "read", path, *launch);
  if (!current) return fail(current.error());
  Result<std::string> to_store = splice_range(std::string_view(*current), *range, content);
  if (write_) to_store = run(*write_, launch->write_program, *to_store, "write", path, *launch);
  if (!to_store) return fail(to_store.error());
  return inner_.write(path, std::nullopt, *to_store, created_by, desc, true);
}

std::filesystem::path hook_working_dir(const std::filesystem::path& config_path) {
  auto parent = config_path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace velmora

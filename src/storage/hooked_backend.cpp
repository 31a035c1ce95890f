#include "storage/hooked_backend.h"

#include "hooks/hook_runner.h"

namespace velmora {

HookedBackend::HookedBackend(std::filesystem::path working_dir, std::optional<HookCommand> read_hook,
                             std::optional<HookCommand> write_hook, Backend inner)
    : working_dir_(std::move(working_dir)),
      read_(std::move(read_hook)),
      write_(std::move(write_hook)),
      inner_(std::move(inner)) {}

namespace {

// Runs `hook` over `text` when it is configured; without it the text passes unchanged.
Result<std::string> transform(const std::optional<HookCommand>& hook, std::string text, std::string_view hook_name,
                              std::string_view path, const std::filesystem::path& working_dir) {
  if (!hook) return text;
  return run_hook(*hook, text, HookContext{hook_name, path, working_dir});
}

}  // namespace

Result<std::string> HookedBackend::read(std::string_view path, const std::optional<std::vector<LineRange>>& ranges,
                                        bool skip_hooks) const {
  if (skip_hooks) return inner_.read(path, ranges, true);
  auto stored = inner_.read(path, std::nullopt, true);
  if (!stored) return stored;
  auto logical = transform(read_, std::move(*stored), "read", path, working_dir_);
  if (!logical || !ranges) return logical;
  return extract_ranges(*logical, *ranges);
}

Result<void> HookedBackend::write(std::string_view path, const std::optional<LineRange>& range,
                                  std::string_view content, std::string_view created_by, std::string_view desc,
                                  bool skip_hooks) const {
  if (skip_hooks) return inner_.write(path, range, content, created_by, desc, true);
  if (!range) {
    if (!write_) return inner_.write(path, std::nullopt, content, created_by, desc, true);
    auto to_store = run_hook(*write_, content, HookContext{"write", path, working_dir_});
    if (!to_store) return fail(to_store.error());
    return inner_.write(path, std::nullopt, *to_store, created_by, desc, true);
  }
  // Ranges count lines of the logical text, so splice into what a read would return.
  // A file that does not exist yet reads back as the empty text.
  auto stored = inner_.read(path, std::nullopt, true);
  if (!stored && stored.error().kind() != ErrorKind::NotFound) return fail(stored.error());
  auto current = transform(read_, stored ? std::move(*stored) : std::string(), "read", path, working_dir_);
  if (!current) return fail(current.error());
  auto to_store =
      transform(write_, splice_range(std::string_view(*current), *range, content), "write", path, working_dir_);
  if (!to_store) return fail(to_store.error());
  return inner_.write(path, std::nullopt, *to_store, created_by, desc, true);
}

std::filesystem::path hook_working_dir(const std::filesystem::path& config_path) {
  auto parent = config_path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace velmora

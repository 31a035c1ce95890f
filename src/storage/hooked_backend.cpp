// Placeholder until the hook layer lands: keeps the core linkable.
#include "storage/hooked_backend.h"

namespace velmora {

HookedBackend::HookedBackend(std::filesystem::path working_dir, std::optional<HookCommand> read_hook,
                             std::optional<HookCommand> write_hook, Backend inner)
    : working_dir_(std::move(working_dir)),
      read_(std::move(read_hook)),
      write_(std::move(write_hook)),
      inner_(std::move(inner)) {}

Result<std::string> HookedBackend::read(std::string_view path, const std::optional<std::vector<LineRange>>& ranges,
                                        bool) const {
  return inner_.read(path, ranges, true);
}

Result<void> HookedBackend::write(std::string_view path, const std::optional<LineRange>& range,
                                  std::string_view content, std::string_view created_by, std::string_view desc,
                                  bool) const {
  return inner_.write(path, range, content, created_by, desc, true);
}

std::filesystem::path hook_working_dir(const std::filesystem::path& config_path) {
  auto parent = config_path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace velmora

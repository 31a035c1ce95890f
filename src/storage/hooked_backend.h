// The hook layer: read and write hooks between the caller's logical text and the stored text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "error/core_error.h"
#include "ranges/line_range.h"
#include "storage/backend.h"

namespace velmora {

class HookedBackend {
 public:
  HookedBackend(std::filesystem::path working_dir, std::optional<HookCommand> read_hook,
                std::optional<HookCommand> write_hook, Backend inner);

  Result<std::string> read(std::string_view path, const std::optional<std::vector<LineRange>>& ranges,
                           bool skip_hooks) const;
  Result<void> write(std::string_view path, const std::optional<LineRange>& range, std::string_view content,
                     std::string_view created_by, std::string_view desc, bool skip_hooks) const;

  const Backend& inner() const { return inner_; }

 private:
  std::filesystem::path working_dir_;
  std::optional<HookCommand> read_;
  std::optional<HookCommand> write_;
  Backend inner_;
};

// The parent directory of config_path, or "." when it has none.
std::filesystem::path hook_working_dir(const std::filesystem::path& config_path);

}  // namespace velmora

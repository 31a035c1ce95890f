// The hook layer: read and write hooks between the caller's logical text and the stored text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "error/core_error.h"
#include "hooks/hook_launch.h"
#include "ranges/line_range.h"
#include "storage/backend.h"

namespace velmora {

class HookedBackend {
 public:
  HookedBackend(std::filesystem::path working_dir, std::optional<HookCommand> read_hook,
                std::optional<HookCommand> write_hook, Backend inner);

  // The process environment and the hook programs for one call (see hook_launch.h).
  HookLaunch prepare_launch(HooksRun runs = {}) const;

  // `launch` comes from prepare_launch before the call; without one, a call that runs a
  // hook prepares it itself, reading the process environment at that moment (only for
  // callers that nothing else can change the environment under).
  // `check` applies to a read that skips the hooks; a hook only ever sees checked text.
  Result<std::string> read(std::string_view path, const std::optional<std::vector<LineRange>>& ranges, bool skip_hooks,
                           const HookLaunch* launch = nullptr, Utf8Check check = Utf8Check::InRead) const;
  Result<void> write(std::string_view path, const std::optional<LineRange>& range, std::string_view content,
                     std::string_view created_by, std::string_view desc, bool skip_hooks,
                     const HookLaunch* launch = nullptr) const;

  const Backend& inner() const { return inner_; }

 private:
  // Runs `hook` over `text` with the program that `launch` found for it.
  Result<std::string> run(const HookCommand& hook, const std::optional<Result<std::string>>& program,
                          std::string_view text, std::string_view hook_name, std::string_view path,
                          const HookLaunch& launch) const;

  std::filesystem::path working_dir_;
  std::optional<HookCommand> read_;
  std::optional<HookCommand> write_;
  Backend inner_;
};

// The parent directory of config_path, or "." when it has none.
std::filesystem::path hook_working_dir(const std::filesystem::path& config_path);

}  // namespace velmora

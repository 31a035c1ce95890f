// The opened store behind a Workspace, and how it is opened from a configuration.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.h"
#include "error/core_error.h"
#include "hooks/hook_launch.h"
#include "metadata/file_metadata.h"
#include "ranges/line_range.h"
#include "storage/file_store.h"
#include "storage/utf8_check.h"

namespace velmora {

class MysqlStore;
class HookedBackend;

class Backend {
 public:
  struct File {
    FileStore store;
  };
  struct Mysql {
    std::unique_ptr<MysqlStore> store;
  };
  struct ScopedMysql {
    std::unique_ptr<MysqlStore> store;
    std::string prefix;
  };
  struct Hooked {
    std::unique_ptr<HookedBackend> hooked;
  };
  using Variant = std::variant<File, Mysql, ScopedMysql, Hooked>;

  explicit Backend(Variant variant);
  Backend(Backend&&) noexcept;
  Backend& operator=(Backend&&) noexcept;
  ~Backend();

  // For a hooked backend, what its hooks take from the process for one call (see
  // hook_launch.h), for the hooks that `runs` names; absent for the others. Reads the process
  // environment.
  std::optional<HookLaunch> prepare_hooks(HooksRun runs = {}) const;

  // Operations only read the backend (no lock is taken here) and may run on many threads at
  // once; the stores order them among themselves (a whole-file lock per call, row locks).
  // `hooks` comes from prepare_hooks (see HookedBackend for a call without it).
  Result<FileListing> list(const std::optional<std::string_view>& scope) const;
  // `check` as for FileStore::read: with ByCaller the text may not be UTF-8, and the caller
  // reports stored_text_not_utf8() when its own decode fails.
  Result<std::string> read(std::string_view path, const std::optional<std::vector<LineRange>>& ranges, bool skip_hooks,
                           const HookLaunch* hooks = nullptr, Utf8Check check = Utf8Check::InRead) const;
  Result<void> write(std::string_view path, const std::optional<LineRange>& range, std::string_view content,
                     std::string_view created_by, std::string_view desc, bool skip_hooks,
                     const HookLaunch* hooks = nullptr) const;
  Result<void> remove(std::string_view path) const;

  const Variant& variant() const { return variant_; }

 private:
  Variant variant_;
};

Result<Backend> open_backend(const Config& config, std::optional<std::string> scope_prefix);

}  // namespace velmora

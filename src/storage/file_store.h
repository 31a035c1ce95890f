// The file backend: plain files under a root, each with a YAML metadata sidecar.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/core_error.h"
#include "metadata/file_metadata.h"
#include "platform/beneath.h"
#include "platform/unique_fd.h"
#include "ranges/line_range.h"
#include "storage/utf8_check.h"

namespace velmora {

class FileStore {
 public:
  FileStore(std::filesystem::path root, std::string metadata_suffix)
      : root_(std::move(root)), metadata_suffix_(std::move(metadata_suffix)) {}

  // A store rooted at the directory `scope` below `workspace_dir`. Every operation reaches
  // its root beneath `workspace_dir`, so a scope directory replaced by a link that leads out
  // fails with PathEscape instead of moving the store there.
  static FileStore scoped(const std::filesystem::path& workspace_dir, std::string scope, std::string metadata_suffix);

  Result<FileListing> list(const std::optional<std::string_view>& scope) const;
  // With Utf8Check::ByCaller a whole read may return bytes that are not UTF-8.
  Result<std::string> read(std::string_view path, const std::optional<std::vector<LineRange>>& ranges,
                           Utf8Check check = Utf8Check::InRead) const;
  Result<void> write(std::string_view path, const std::optional<LineRange>& range, std::string_view content,
                     std::string_view created_by, std::string_view desc) const;
  Result<void> remove(std::string_view path) const;

  const std::filesystem::path& root() const { return root_; }
  const std::string& metadata_suffix() const { return metadata_suffix_; }

  // Opens the root for one operation: canonical anew every time, nothing kept between calls.
  Result<BeneathRoot> open_root() const;
  // The options of a walk to `relative`, whose escape shows the joined path.
  WalkOptions walk_options(std::string_view relative, WalkParents parents, bool follow_final) const;

 private:
  // A stored file's name as read and remove find it: the open root and the walk to the name's
  // directory. A sidecar's name, or a path whose directory is missing, is NotFound.
  struct StoredName {
    std::string normalized;
    BeneathRoot root;
    WalkOptions options;
    WalkOutcome walked;
  };
  Result<StoredName> find_stored_name(std::string_view path) const;
  // The same for a normalised path below a root already open.
  Result<StoredName> find_stored_name(std::string normalized, BeneathRoot root) const;
  std::filesystem::path root_;
  std::string metadata_suffix_;
  std::filesystem::path workspace_dir_;  // empty unless scoped
  std::string scope_;
};

}  // namespace velmora

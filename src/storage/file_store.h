// The file backend: plain files under a root, each with a YAML metadata sidecar.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/core_error.h"
#include "metadata/file_metadata.h"
#include "ranges/line_range.h"

namespace velmora {

class FileStore {
 public:
  FileStore(std::filesystem::path root, std::string metadata_suffix)
      : root_(std::move(root)), metadata_suffix_(std::move(metadata_suffix)) {}

  Result<FileListing> list(const std::optional<std::string_view>& scope) const;
  Result<std::string> read(std::string_view path, const std::optional<std::vector<LineRange>>& ranges) const;
  Result<void> write(std::string_view path, const std::optional<LineRange>& range, std::string_view content,
                     std::string_view created_by, std::string_view desc) const;
  Result<void> remove(std::string_view path) const;

  const std::filesystem::path& root() const { return root_; }
  const std::string& metadata_suffix() const { return metadata_suffix_; }

 private:
  std::filesystem::path root_;
  std::string metadata_suffix_;
};

}  // namespace velmora

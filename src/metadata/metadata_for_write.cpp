// Where a stored file's sidecar lies, and the record that a write stores in it.
#include <sys/stat.h>

#include "metadata/sidecar.h"
#include "paths/paths.h"

namespace velmora {

Result<std::filesystem::path> sidecar_path(const std::filesystem::path& root, std::string_view metadata_suffix,
                                           std::string_view relative) {
  OperationRoot operation_root(root);
  return sidecar_path(operation_root, metadata_suffix, relative);
}

Result<std::filesystem::path> sidecar_path(OperationRoot& root, std::string_view metadata_suffix,
                                           std::string_view relative) {
  std::string name;
  name.reserve(relative.size() + metadata_suffix.size());
  name.append(relative).append(metadata_suffix);
  auto resolved = resolve_existing(name, root);
  if (!resolved) return fail(std::move(resolved.error()));
  return std::move(resolved->joined);
}

Result<FileMetadata> metadata_for_write(const std::filesystem::path& root, std::string_view metadata_suffix,
                                        std::string_view relative, std::string_view new_content,
                                        std::string_view created_by, std::string_view desc) {
  auto path = sidecar_path(root, metadata_suffix, relative);
  if (!path) return fail(std::move(path.error()));
  return metadata_for_write(*path, relative, new_content, created_by, desc);
}

FileMetadata metadata_for_write(const std::filesystem::path& sidecar, std::string_view relative,
                                std::string_view new_content, std::string_view created_by, std::string_view desc) {
  // One clock reading serves both times, so a first write has created_at == updated_at.
  const DateTime now = now_local();
  FileMetadata record;
  record.created_by = created_by;
  record.created_at = now;
  struct stat info {};
  if (::stat(sidecar.c_str(), &info) == 0) {
    // A sidecar that no longer reads (damaged, half written) starts a fresh record.
    if (auto previous = read_sidecar(sidecar)) {
      record.created_by = std::move(previous->created_by);
      record.created_at = previous->created_at;
    }
  }
  record.relative_path = relative;
  record.desc = desc;
  record.updated_at = now;
  record.size_bytes = new_content.size();
  record.sha256 = sha256_hex(new_content);
  return record;
}

}  // namespace velmora

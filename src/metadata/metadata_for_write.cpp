#include "metadata/metadata_for_write.h"

#include "metadata/sha256.h"
#include "metadata/sidecar_file.h"
#include "platform/clock.h"

namespace velmora {

FileMetadata metadata_for_write(int dir, const std::string& name, const std::filesystem::path& dir_shown,
                                std::string_view relative, std::string_view new_content, std::string_view created_by,
                                std::string_view desc) {
  // A sidecar that is missing or no longer reads (damaged, half written, not a regular
  // file) starts a fresh record.
  auto previous = read_sidecar(dir, name, dir_shown);
  return metadata_for_write(previous ? &*previous : nullptr, relative, new_content, created_by, desc);
}

FileMetadata metadata_for_write(const FileMetadata* previous, std::string_view relative, std::string_view new_content,
                                std::string_view created_by, std::string_view desc) {
  // One clock reading serves both times, so a first write has created_at == updated_at.
  const DateTime now = now_local();
  FileMetadata record;
  record.created_by = created_by;
  record.created_at = now;
  if (previous != nullptr) {
    record.created_by = previous->created_by;
    record.created_at = previous->created_at;
  }
  record.relative_path = relative;
  record.desc = desc;
  record.updated_at = now;
  record.size_bytes = new_content.size();
  record.sha256 = sha256_hex(new_content);
  return record;
}

}  // namespace velmora

/*
 * Builds the record a write stores: creation fields from the previous record when given, path,
 * desc, size and digest from this write.
 */
#include "metadata/metadata_for_write.h"

#include "metadata/sha256.h"
#include "platform/clock.h"

namespace velmora {

FileMetadata metadata_for_write(const FileMetadata* previous, std::string_view relative, std::string_view new_content,
                                std::string_view created_by, std::string_view desc) {
  // One clock reading serves both times, so a first write has created_at == updated_at.
  const DateTime now = now_local();
  FileMetadata record;
  record.created_by = created_by;
  record.created_at = now;
  // A previous record overrides the caller's created_by and created_at, so a rewrite keeps the
  // original author and time.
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

// Sidecar files on disk: written whole, read whole.
#include "metadata/sidecar.h"
#include "platform/file_system.h"
#include "platform/text.h"

namespace velmora {

Result<void> write_sidecar(const FileMetadata& metadata, const std::filesystem::path& path) {
  auto text = serialize_metadata(metadata);
  if (!text) return fail(std::move(text.error()));
  if (auto written = replace_whole_file(path, *text); !written) return fail(CoreError::Io(std::move(written.error())));
  return {};
}

Result<FileMetadata> read_sidecar(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) {
    if (bytes.error().is_not_found()) return fail(CoreError::NotFound(path_display(path)));
    return fail(CoreError::Io(std::move(bytes.error())));
  }
  if (!is_valid_utf8(*bytes)) return fail(CoreError::Io(IoError::invalid_utf8()));
  auto metadata = deserialize_metadata(*bytes);
  if (!metadata) return fail(CoreError::Message("invalid metadata " + path_display(path) + ": " + metadata.error()));
  return std::move(*metadata);
}

}  // namespace velmora

// A record's sidecar text, and the record of a sidecar's text: our own layout takes the fast
// road both ways; the rest, and every error, goes through YAML.
#include "metadata/sidecar.h"

#include "metadata/sidecar_layout.h"
#include "metadata/sidecar_yaml.h"

namespace velmora {

Result<std::string> serialize_metadata(const FileMetadata& metadata) {
  if (auto text = write_sidecar_layout(metadata)) return std::move(*text);
  auto text = emit_sidecar_yaml(metadata);
  if (!text) return fail(CoreError::Message("failed to serialize metadata: " + text.error()));
  return std::move(*text);
}

std::expected<FileMetadata, std::string> deserialize_metadata(std::string_view yaml_text) {
  if (auto record = read_sidecar_layout(yaml_text)) return std::move(*record);
  return read_sidecar_yaml(yaml_text);
}

}  // namespace velmora

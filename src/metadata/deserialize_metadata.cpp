// The record of a sidecar's text: our own layout takes the fast road; any other
// YAML, and every error, the general reader's.
#include "metadata/sidecar.h"
#include "metadata/sidecar_readers.h"

namespace velmora {

std::expected<FileMetadata, std::string> deserialize_metadata(std::string_view yaml_text) {
  if (auto record = read_sidecar_layout(yaml_text)) return std::move(*record);
  return read_sidecar_yaml(yaml_text);
}

}  // namespace velmora

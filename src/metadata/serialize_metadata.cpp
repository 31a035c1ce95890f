// The sidecar's text of a record: the layout writer for the common case, libyaml's
// emitter for the rest.
#include "metadata/sidecar.h"
#include "metadata/sidecar_readers.h"

namespace velmora {

Result<std::string> serialize_metadata(const FileMetadata& metadata) {
  if (auto text = write_sidecar_layout(metadata)) return std::move(*text);
  auto text = emit_sidecar_yaml(metadata);
  if (!text) return fail(CoreError::Message("failed to serialize metadata: " + text.error()));
  return std::move(*text);
}

}  // namespace velmora
